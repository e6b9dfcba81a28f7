#include "fanout/failure_notes.hpp"

#include <unordered_set>

#include "fanout/pcall.hpp"
#include "fanout/record.hpp"
#include "fanout/unit_text.hpp"
#include "support/imports.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

// The most lines a list of a note shows; the rest are counted in one more,
// "... and N more".
constexpr Py_ssize_t max_list_lines = 20;

// The first line of `text`, and "..." when more followed: one line for each
// entry of a list.
ref one_line(ref text) {
    PyObject* t = text.get();
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t k = 0, n = PyUnicode_GET_LENGTH(t); k < n; ++k) {
        if (!Py_UNICODE_ISLINEBREAK(PyUnicode_READ(kind, data, k))) continue;
        ref head = check(PyUnicode_Substring(t, 0, k));
        return check(PyUnicode_FromFormat("%U...", head.get()));
    }
    return text;
}

// The lines of a list in a note, each made on its own: one that cannot be
// made (a str() that raises, say) is left out and the others stay. Past
// max_list_lines the lines are only counted.
class note_lines {
public:
    note_lines() : lines_(check(PyList_New(0))) {}

    // Adds "  " + make() (its first line), unless make() gives none.
    template <class MakeLine>
    void add(MakeLine&& make) {
        if (shown_ == max_list_lines) {
            ++more_;
            return;
        }
        try {
            ref line = std::forward<MakeLine>(make)();
            if (!line) return;
            ref indented = check(PyUnicode_FromFormat("  %U", one_line(std::move(line)).get()));
            check(PyList_Append(lines_.get(), indented.get()));
            ++shown_;
        } catch (const python_error&) {
            drop_ordinary_error();
        }
    }
    // Appends these lines after `heading` to `note`, when there are any.
    void append_to(ref& note, const char* heading) const {
        if (shown_ == 0) return;
        ref newline = check(PyUnicode_FromString("\n"));
        ref body = check(PyUnicode_Join(newline.get(), lines_.get()));
        if (more_ > 0)
            body = check(PyUnicode_FromFormat("%U\n  ... and %zd more", body.get(), more_));
        ref section =
            note ? check(PyUnicode_FromFormat("%U\n%s\n%U", note.get(), heading, body.get()))
                 : check(PyUnicode_FromFormat("%s\n%U", heading, body.get()));
        note = std::move(section);
    }

private:
    ref lines_;
    Py_ssize_t shown_ = 0;
    Py_ssize_t more_ = 0;
};

// "process-N: " and what a failure record says: the value's type and the
// first line of its str(), or "step failed" (without the step framework,
// which only the failure that is raised may import).
ref failure_line(PyObject* index, failure_kind kind, PyObject* value) {
    if (kind == failure_kind::step_failed)
        return check(PyUnicode_FromFormat("process-%S: step failed", index));
    ref text = check(PyObject_Str(value));
    ref type = check(PyType_GetFullyQualifiedName(Py_TYPE(value)));
    ref lines = check(PyUnicode_Splitlines(text.get(), 0));
    PyObject* first = PyList_GET_SIZE(lines.get()) ? PyList_GET_ITEM(lines.get(), 0) : nullptr;
    if (first == nullptr || PyUnicode_GET_LENGTH(first) == 0)
        return check(PyUnicode_FromFormat("process-%S: %U", index, type.get()));
    return check(PyUnicode_FromFormat("process-%S: %U: %U", index, type.get(), first));
}

// The time limit's line on a record cut off by a writer that is no child
// still running (a target's fork, a child that died): it holds the write
// lock the children still running may wait for, and no rule frees it while
// they run. None when the record names a child still running: its writer,
// stopped with it. A record too short (or too odd) to name a child says so.
ref write_lock_line(const module_state& st, PyObject* living, const cut_record& cut) {
    static constexpr const char* lead =
        "Children still running may be waiting for the queue's write lock: a record";
    const queue_reader::progress& p = cut.progress;
    if (!cut.index) {
        if (!p.header_whole)
            return check(PyUnicode_FromFormat(
                "%s was cut off after %d bytes of its header by a writer that its bytes do not "
                "name.",
                lead, p.header_got));
        return check(PyUnicode_FromFormat(
            "%s was cut off after %zd of %zd bytes by a writer that its bytes do not name.", lead,
            p.payload_got, p.payload_size));
    }
    ref wanted = check(PyLong_FromLongLong(*cut.index));
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(living); k < n; ++k) {
        ref own = attr(PyList_GET_ITEM(living, k), st.names[s__index]);
        if (check(PyObject_RichCompareBool(own.get(), wanted.get(), Py_EQ))) return ref{};
    }
    return check(PyUnicode_FromFormat(
        "%s for process-%lld was cut off after %zd of %zd bytes by a writer that is no running "
        "child of this call.",
        lead, static_cast<long long>(*cut.index), p.payload_got, p.payload_size));
}

// The message of a child's unit of work, as its failure log gives it.
ref work_note(const module_state& st, PyObject* child) {
    return unit_block(child, st, "Raised in child", "");
}

// Why `child` could not report, as it left it in `reasons`: the reason's
// line and the child's traceback text; none when it left nothing.
struct left_reason {
    ref line;
    ref traceback;
};

left_reason reason_of(const module_state& st, const reason_channel* reasons, PyObject* child) {
    if (reasons == nullptr) return {};
    ref index = attr(child, st.names[s__index]);
    ref pid = attr(child, st.names[s_pid]);
    if (!PyLong_Check(index.get()) || !PyLong_Check(pid.get())) return {};
    const Py_ssize_t i = PyLong_AsSsize_t(index.get());
    const long p = PyLong_AsLong(pid.get());
    if ((i < 0 || p <= 0) && PyErr_Occurred()) throw python_error{};
    if (i < 0 || p <= 0) return {};
    const auto why = reasons->read(static_cast<std::size_t>(i), static_cast<pid_t>(p));
    if (!why) return {};
    auto decode = [](std::string_view text) {
        return check(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    };
    return {decode(why->line), decode(why->traceback)};
}

// One line for each other failure, in index order, at most max_list_lines
// and then how many more; none when there is no other.
ref other_failures_note(const module_state& st, const other_failures& o) {
    note_lines lines;
    const Py_ssize_t n_records = PyList_GET_SIZE(o.records);
    const Py_ssize_t n_missing = PyList_GET_SIZE(o.missing);
    Py_ssize_t k = 0, m = 0;
    while (k < n_records || m < n_missing) {
        PyObject* record = k < n_records ? PyList_GET_ITEM(o.records, k) : nullptr;
        PyObject* child = m < n_missing ? PyList_GET_ITEM(o.missing, m) : nullptr;
        ref child_index = child ? attr(child, st.names[s__index]) : ref{};
        auto [index, success, value] = record ? unpack<3>(record) : std::array<ref, 3>{};
        const bool missing_first =
            child && (!record ||
                      check(PyObject_RichCompareBool(child_index.get(), index.get(), Py_LT)) != 0);
        if (missing_first) {
            if (m++ == o.raised_missing) continue;
            lines.add([&] {
                ref code = attr(child, st.names[s_exitcode]);
                ref text = check(PyUnicode_FromFormat(
                    "process-%S: ended with exit code %S without reporting a result",
                    child_index.get(), code.get()));
                left_reason why;
                try {
                    why = reason_of(st, o.reasons, child);
                } catch (const python_error&) {
                    drop_ordinary_error();  // the line without its reason
                }
                if (!why.line) return text;
                return check(PyUnicode_FromFormat("%U; %U", text.get(), why.line.get()));
            });
            continue;
        }
        if (k++ == o.raised_record) continue;
        failure_kind kind = failure_kind::none;
        try {
            kind = kind_of(success.get());
        } catch (const python_error&) {
            drop_ordinary_error();  // a flag that cannot say: no line
        }
        if (kind == failure_kind::none) continue;
        lines.add([&] { return failure_line(index.get(), kind, value.get()); });
    }
    ref note;
    lines.append_to(note, "Other failures:");
    return note;
}

// The reason `child` left for `error`, the failure raised for it: a note
// with its line, and the child's traceback text as the cause. What cannot
// be made is left out.
void add_reason(PyObject* module, const module_state& st, PyObject* error, PyObject* child,
                const reason_channel* reasons) {
    left_reason why;
    try {
        why = reason_of(st, reasons, child);
    } catch (const python_error&) {
        drop_ordinary_error();
        return;
    }
    if (!why.line) return;
    add_note(error, [&] { return std::move(why.line); });
    try {
        ref remote =
            import_from(PyModule_GetDict(module), "exceptions", st.names[s_RemoteTraceback], 1);
        ref cause = check(PyObject_CallOneArg(remote.get(), why.traceback.get()));
        PyException_SetCause(error, cause.release());
    } catch (const python_error&) {
        drop_ordinary_error();
    }
}

}  // namespace

[[noreturn]] void raise_object(PyObject* obj) {
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
    } else if (PyExceptionClass_Check(obj)) {
        PyErr_SetNone(obj);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw python_error{};
}

ref format(const module_state& st, const char* text, PyObject* kwargs) {
    ref tmpl = check(PyUnicode_FromString(text));
    ref method = attr(tmpl.get(), st.names[s_format]);
    ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(method.get(), empty.get(), kwargs));
}

failure_kind kind_of(PyObject* success) {
    ref step_terminated = check(PyLong_FromLong(static_cast<long>(record_flag::step_terminated)));
    if (check(PyObject_RichCompareBool(success, step_terminated.get(), Py_EQ)))
        return failure_kind::step_failed;
    return truth(success) ? failure_kind::none : failure_kind::raised;
}

std::optional<cut_record> record_in_progress(const collection_state& c) {
    if (!c.reader || !(*c.reader).inside_record()) return std::nullopt;
    const queue_reader& reader = *c.reader;
    return cut_record{reader.record_progress(), reader.partial_index()};
}

ref time_limit_note(const module_state& st, PyObject* self, const collection_state& c,
                    PyObject* living, PyObject* log_lines, const cut_record* cut) {
    note_lines running, failed, ended;
    std::unordered_set<PyObject*> alive;
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(living); k < n; ++k) {
        PyObject* p = PyList_GET_ITEM(living, k);
        alive.insert(p);
        running.add([&] {
            ref index = attr(p, st.names[s__index]);
            PyObject* line = PyList_GET_ITEM(log_lines, k);
            // The log line without its four spaces of indent.
            ref text = check(PyUnicode_Substring(line, 4, PyUnicode_GET_LENGTH(line)));
            return check(PyUnicode_FromFormat("process-%S %U", index.get(), text.get()));
        });
    }
    for_each_child(self, st, [&](PyObject* p) {
        ref index = attr(p, st.names[s__index]);
        PyObject* found = nullptr;
        if (check(PyDict_GetItemRef(c.records.get(), index.get(), &found))) {
            const ref record = ref::steal(found);
            // Only a failure has a line (and counts past the last shown).
            failure_kind kind = failure_kind::none;
            ref value;
            try {
                auto [i, success, v] = unpack<3>(record.get());
                kind = kind_of(success.get());
                value = std::move(v);
            } catch (const python_error&) {
                drop_ordinary_error();  // a record that cannot say: no line
            }
            if (kind != failure_kind::none)
                failed.add([&] { return failure_line(index.get(), kind, value.get()); });
        } else if (!alive.contains(p) && !check(PySet_Contains(c.reported.get(), index.get()))) {
            ended.add([&] {
                ref code = attr(p, st.names[s_exitcode]);
                return check(
                    PyUnicode_FromFormat("process-%S: exit code %S", index.get(), code.get()));
            });
        }
    });
    ref note;
    running.append_to(note, "Children still running at the time limit:");
    failed.append_to(note, "Children that had failed:");
    ended.append_to(note, "Children that had ended with no record read:");
    if (cut != nullptr && PyList_GET_SIZE(living) > 0) {
        ref line;
        try {
            line = write_lock_line(st, living, *cut);
        } catch (const python_error&) {
            drop_ordinary_error();
        }
        if (line)
            note = note ? check(PyUnicode_FromFormat("%U\n%U", note.get(), line.get()))
                        : std::move(line);
    }
    return note;
}

[[noreturn]] void raise_failure(const module_state& st, PyObject* failure, PyObject* child,
                                const other_failures& others) {
    if (PyExceptionInstance_Check(failure)) {
        if (child != nullptr) add_note(failure, [&] { return work_note(st, child); });
        add_note_if_any(failure, [&] { return other_failures_note(st, others); });
    }
    raise_object(failure);
}

[[noreturn]] void raise_missing(PyObject* module, const module_state& st, PyObject* child,
                                const other_failures& others) {
    const unit_description unit = describe_unit(child, st);
    ref exitcode = attr(child, st.names[s_exitcode]);
    ref kwargs = check(Py_BuildValue("{sOsOsOsOsO}", "index", unit.index.get(), "exitcode",
                                     exitcode.get(), "target", unit.target.get(), "args",
                                     unit.args.get(), "kwargs", unit.kwargs.get()));
    ref message =
        format(st,
               "Child process-{index} ended with exit code {exitcode} without reporting a "
               "result: target={target}, args={args}, kwargs={kwargs}",
               kwargs.get());
    ref error = check(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
    add_reason(module, st, error.get(), child, others.reasons);
    add_note_if_any(error.get(), [&] { return other_failures_note(st, others); });
    raise_object(error.get());
}

}  // namespace ombrel::fanout
