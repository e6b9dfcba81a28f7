// Pcall.join(): waiting for the children, reading their records, and
// handing back their values or the first failure.
#include <poll.h>

#include <unordered_set>

#include "fanout/pcall.hpp"
#include "fanout/record.hpp"
#include "fanout/timing.hpp"
#include "fanout/unit_text.hpp"
#include "support/gil.hpp"
#include "support/imports.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

constexpr const char* join_doc =
    "Block until the timeout is reached or all children have finished their\n"
    "job, then collect and set the results. A child that raised during\n"
    "execution has the same exception thrown here, in the parent (the lowest\n"
    "index first), with a note naming the child and its unit of work; a child\n"
    "that ended without reporting a result is a RuntimeError, unless this Pcall\n"
    "itself terminated or killed it. A second note gives a line for each other\n"
    "child that failed or ended without reporting (at most 20). If join() gives\n"
    "up (time limit, an exception), the children still running are stopped and\n"
    "collected; the time limit's TimeoutError has a note naming the children\n"
    "still running, those whose failure was read and those that had ended with\n"
    "no result read.\n\n"
    "Threads that join one call at the same time end alike: each sets results\n"
    "from all the records read, or raises the same exception. A join() that\n"
    "begins after results were set reads only what has come since. The time\n"
    "limit drops the records already read: a later join() does not report\n"
    "them. Another exception (Ctrl-C, a signal handler's) keeps them, and the\n"
    "record being read, for the next join().";

// `raise obj`, for an exception instance or class.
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

// template.format(**kwargs)
ref format(const module_state& st, const char* text, PyObject* kwargs) {
    ref tmpl = check(PyUnicode_FromString(text));
    ref method = attr(tmpl.get(), st.names[s_format]);
    ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(method.get(), empty.get(), kwargs));
}

// Asks the children in order, and stops at the first one alive.
bool any_alive(PyObject* self, const module_state& st) {
    bool alive = false;
    for_each_child(self, st, [&](PyObject* p) {
        alive = truth(call_method(p, st.names[s_is_alive]).get());
        return !alive;
    });
    return alive;
}

bool past_time_limit(native_function& f, PyObject* self) {
    const module_state& st = state(f);
    ref timeout = attr(self, st.names[s_timeout]);
    if (!truth(timeout.get())) return false;
    ref now = call_method(global(f.owner, st.names[s_time]).get(), st.names[s_time]);
    try {
        ref limit = check(PyNumber_Add(timeout.get(), attr(self, st.names[s_starttime]).get()));
        return check(PyObject_RichCompareBool(now.get(), limit.get(), Py_GT)) != 0;
    } catch (const python_error&) {
        add_note_to_raised([&] {
            return check(PyUnicode_FromFormat(
                "while checking the time limit: timeout = %R (a number of seconds, or None)",
                timeout.get()));
        });
        throw;
    }
}

// One join() of the call: the state it reads into, and its round.
struct joiner {
    native_function& f;
    PyObject* self;
    const module_state& st;
    collection_state& c;
    std::uint64_t round;

    bool round_over() const noexcept { return c.round != round; }
};

// Resets a flag of the call's state on the way out, whatever the way.
struct flag_guard {
    bool& flag;
    ~flag_guard() { flag = false; }
};

// Gives the GIL away for a millisecond while another thread of the call
// ends a step that is short.
void pause_briefly() {
    without_gil("join.pause", []() noexcept { ::poll(nullptr, 0, 1); });
    if (PyErr_CheckSignals() < 0) throw python_error{};
}

// Ends the current round with its outcome; the records read so far go with
// it, so a later join() starts from none.
void end_round(collection_state& c, bool failed, ref value) {
    ref records = check(PyDict_New());
    ref unindexed = check(PyList_New(0));
    c.outcomes.push_back({c.round, c.joining, failed, std::move(value)});
    c.joining = 0;
    ++c.round;
    std::swap(c.records, records);
    std::swap(c.unindexed, unindexed);
    c.repeated_index.reset();
}

// Ends the round with what `body` gives back (the results) or raises (the
// failure), unless another join of the round ends it first. One join
// decides at a time, so a failure's notes are added once.
template <class Body>
void decide(joiner& j, Body&& body) {
    // The decision runs Python code (a note's str(), add_note): a join() made
    // from there would wait on its own thread for ever.
    if (j.c.deciding && j.c.decider == PyThread_get_thread_ident())
        raise(PyExc_RuntimeError,
              "Pcall.join() called while this thread's join() of the same call checks its "
              "records");
    while (j.c.deciding && !j.round_over()) pause_briefly();
    if (j.round_over()) return;
    j.c.deciding = true;
    j.c.decider = PyThread_get_thread_ident();
    const flag_guard deciding{j.c.deciding};
    ref value;
    bool failed = false;
    try {
        value = std::forward<Body>(body)();
    } catch (const python_error&) {
        value = ref::steal(PyErr_GetRaisedException());
        failed = true;
    }
    end_round(j.c, failed, std::move(value));
}

// This join's round has ended: sets `results` from its outcome, or raises
// its failure (the one object for every join of the round).
void take_outcome(joiner& j) {
    for (const auto& o : j.c.outcomes) {
        if (o.round != j.round) continue;
        if (o.failed) {
            PyErr_SetRaisedException(Py_NewRef(o.value.get()));
            throw python_error{};
        }
        set_attr(j.self, j.st.names[s_results], o.value.get());
        return;
    }
    raise(PyExc_SystemError, "Pcall.join: the outcome of its round is gone");
}

// A join() leaves its round; an ended round's outcome is let go once no
// join of it is left to take it.
void leave(collection_state& c, std::uint64_t round) {
    if (round == c.round) {
        --c.joining;
        return;
    }
    for (auto it = c.outcomes.begin(); it != c.outcomes.end(); ++it) {
        if (it->round != round) continue;
        if (--it->joining > 0) return;
        const ref value = std::move(it->value);
        c.outcomes.erase(it);
        return;
    }
}

// Adds the note that `make` gives; an empty one means there is nothing to
// say. A note that cannot be made is left out.
template <class Make>
void add_note_if_any(PyObject* exc, Make&& make) {
    ref note;
    try {
        note = std::forward<Make>(make)();
    } catch (const python_error&) {
        drop_ordinary_error();
        return;
    }
    if (note) add_note(exc, [&] { return std::move(note); });
}

// The lines of a note, each made on its own: one that cannot be made (a
// str() that raises, say) is left out and the others stay.
class note_lines {
public:
    note_lines() : lines_(check(PyList_New(0))) {}

    // Adds "  " + make(), unless make() gives none; false when no line was
    // added.
    template <class MakeLine>
    bool add(MakeLine&& make) {
        try {
            ref line = std::forward<MakeLine>(make)();
            if (!line) return false;
            ref indented = check(PyUnicode_FromFormat("  %U", line.get()));
            check(PyList_Append(lines_.get(), indented.get()));
            return true;
        } catch (const python_error&) {
            drop_ordinary_error();
            return false;
        }
    }
    // Appends these lines after `heading` to `note`, when there are any.
    void append_to(ref& note, const char* heading) const {
        if (PyList_GET_SIZE(lines_.get()) == 0) return;
        ref newline = check(PyUnicode_FromString("\n"));
        ref body = check(PyUnicode_Join(newline.get(), lines_.get()));
        ref section =
            note ? check(PyUnicode_FromFormat("%U\n%s\n%U", note.get(), heading, body.get()))
                 : check(PyUnicode_FromFormat("%s\n%U", heading, body.get()));
        note = std::move(section);
    }

private:
    ref lines_;
};

enum class failure_kind { none, step_failed, raised };

// How a record's flag reads: 2 is a step that failed, any false value an
// exception, and the rest a result.
failure_kind kind_of(PyObject* success) {
    ref two = check(PyLong_FromLong(2));
    if (check(PyObject_RichCompareBool(success, two.get(), Py_EQ)))
        return failure_kind::step_failed;
    return truth(success) ? failure_kind::none : failure_kind::raised;
}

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

// The note on the time limit's TimeoutError: the children of the snapshot
// with their log lines, then those whose failure record was read, then
// those that ended with no record read. Nothing more is read from the queue.
ref time_limit_note(joiner& j, PyObject* living, PyObject* log_lines) {
    const module_state& st = j.st;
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
    for_each_child(j.self, st, [&](PyObject* p) {
        ref index = attr(p, st.names[s__index]);
        PyObject* found = nullptr;
        if (check(PyDict_GetItemRef(j.c.records.get(), index.get(), &found))) {
            const ref record = ref::steal(found);
            failed.add([&] {
                auto [i, success, value] = unpack<3>(record.get());
                const failure_kind kind = kind_of(success.get());
                if (kind == failure_kind::none) return ref{};  // a result
                return failure_line(index.get(), kind, value.get());
            });
        } else if (!alive.contains(p) && !check(PySet_Contains(j.c.reported.get(), index.get()))) {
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
    return note;
}

// The time limit's outcome: the living children logged and asked to
// terminate, and a TimeoutError with a note on every child. The records read
// so far are still in the state here; the round drops them when it ends.
[[noreturn]] void time_limit(joiner& j) {
    const module_state& st = j.st;
    ref lines = check(PyList_New(0));
    ref living = check(PyList_New(0));  // the children the lines are for
    for_each(attr(j.self, st.names[s_livings]).get(), [&](PyObject* p) {
        ref kwargs = check(Py_BuildValue("{sO}", "p", p));
        ref line = format(st,
                          "    PID-{p.pid}: target={p._work.target}, args={p._work.args}, "
                          "kwargs={p._work.kwargs}",
                          kwargs.get());
        check(PyList_Append(lines.get(), line.get()));
        check(PyList_Append(living.get(), p));
    });

    ref ignored = call_method(j.self, st.names[s_terminate]);
    j.c.terminate_sent = true;

    ref newline = check(PyUnicode_FromString("\n"));
    ref joined = check(PyUnicode_Join(newline.get(), lines.get()));
    ref timeout = attr(j.self, st.names[s_timeout]);
    ref kwargs =
        check(Py_BuildValue("{sOsO}", "timeout", timeout.get(), "extended_msg", joined.get()));
    ref message = format(st,
                         "The following processes are still running after {timeout} seconds:\n"
                         "{extended_msg}\n",
                         kwargs.get());
    ref logger = global(j.f.owner, st.names[s_logger]);
    ignored = check(PyObject_CallMethodOneArg(logger.get(), st.names[s_error], message.get()));
    ref error = check(PyObject_CallFunction(PyExc_TimeoutError, "s",
                                            "Not all child processes finished running."));
    add_note_if_any(error.get(), [&] { return time_limit_note(j, living.get(), lines.get()); });
    // What `livings` gave may be all that holds a child: let go of it before
    // the raise, so no finalizer runs while it unwinds.
    living.reset();
    raise_object(error.get());
}

void end_at_time_limit(joiner& j) {
    decide(j, [&]() -> ref { time_limit(j); });
}

// Files a record in the call's state and notes its index as reported.
void keep(collection_state& c, ref record) {
    // A tuple or a list names its child first; anything else is checked
    // (and refused) with the others.
    PyObject* r = record.get();
    ref index;
    if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) > 0) index = ref::borrow(PyTuple_GET_ITEM(r, 0));
    if (PyList_Check(r) && PyList_GET_SIZE(r) > 0) index = ref::borrow(PyList_GET_ITEM(r, 0));
    if (!index) {
        check(PyList_Append(c.unindexed.get(), r));
        return;
    }
    if (check(PySet_Contains(c.reported.get(), index.get()))) {
        if (!c.repeated_index) c.repeated_index = std::move(index);
        return;
    }
    check(PyDict_SetItem(c.records.get(), index.get(), r));
    check(PySet_Add(c.reported.get(), index.get()));
}

enum class drain_kind { in_the_loop, last };

// The time limit, for a drain that waits: true when it has passed (the
// round has ended with it).
bool ended_at_time_limit(joiner& j) {
    if (!past_time_limit(j.f, j.self)) return false;
    end_at_time_limit(j);
    return true;
}

// A queue that is not the standard one: its own empty() and get(), one
// thread of the call at a time.
bool drain_by_get(joiner& j, PyObject* queue, drain_kind which) {
    while (j.c.foreign_drain) {
        if (which == drain_kind::in_the_loop) return j.round_over();
        if (ended_at_time_limit(j)) return true;
        pause_briefly();
    }
    if (j.round_over()) return true;
    j.c.foreign_drain = true;
    const flag_guard draining{j.c.foreign_drain};
    while (!truth(call_method(queue, j.st.names[s_empty]).get()))
        keep(j.c, call_method(queue, j.st.names[s_get]));
    return j.round_over();
}

// lock.acquire(True, poll_slice_seconds)
bool acquire_briefly(PyObject* lock, const module_state& st) {
    ref quarter = check(PyFloat_FromDouble(poll_slice_seconds));
    PyObject* args[] = {lock, Py_True, quarter.get()};
    ref got = check(PyObject_VectorcallMethod(st.names[s_acquire], args, 3, nullptr));
    return truth(got.get());
}

// Whether the writer of the record in progress can send no more of it. A
// record that names a child yet to report is that child's. Any other (only
// its header read, no child's index, or a reported child's: a grandchild's)
// comes from a writer that cannot be watched, taken for gone once every
// child yet to report has ended; `second` is set when it names a reported
// child.
bool partial_writer_gone(joiner& j, const queue_reader& reader, bool& second) {
    const auto index = reader.partial_index();
    ref wanted;
    if (index) wanted = check(PyLong_FromLongLong(*index));
    enum { not_named, named_alive, named_ended } named = not_named;
    bool unreported_alive = false;
    second = false;
    for_each_child(j.self, j.st, [&](PyObject* p) {
        ref own = attr(p, j.st.names[s__index]);
        const bool is_named =
            wanted && check(PyObject_RichCompareBool(own.get(), wanted.get(), Py_EQ)) != 0;
        if (check(PySet_Contains(j.c.reported.get(), own.get()))) {
            second = second || is_named;
            return;
        }
        const bool alive = truth(call_method(p, j.st.names[s_is_alive]).get());
        if (is_named) named = alive ? named_alive : named_ended;
        unreported_alive = unreported_alive || alive;
    });
    if (named != not_named) {
        second = false;
        return named == named_ended;
    }
    return !unreported_alive;
}

// The reader of `queue`, the call's `_queue`: chosen again when `_queue`
// has been rebound since the last choice; empty for a foreign queue.
shared_reader reader_for(collection_state& c, PyObject* queue) {
    if (c.queue.get() != queue) {
        c.reader.reset();
        // Unchosen until the choice is made: of() may fail.
        const ref previous = std::move(c.queue);
        if (auto made = queue_reader::of(queue)) c.reader = shared_reader::make(std::move(*made));
        c.queue = ref::borrow(queue);
    }
    return c.reader;
}

// Called with the reader lock held, when the record in progress has stalled:
// if its writer is gone (decided under the lock, so no other reader is
// half-way through the record; once the writer is gone, a byte that is not
// waiting now never comes), drops the record and releases the write lock
// that the writer still holds, for the siblings. True when dropped.
bool recover_dead_writer(joiner& j, PyObject* queue, queue_reader& reader) {
    bool second = false;
    if (!partial_writer_gone(j, reader, second) || reader.bytes_waiting()) return false;
    const auto index = reader.partial_index();
    reader.clear_record();
    if (second && !j.c.repeated_index) j.c.repeated_index = check(PyLong_FromLongLong(*index));
    ref wlock = attr(queue, j.st.names[s__wlock]);
    // The dead writer holds it, unless it never took it: a free lock is
    // taken first, so the release below gives it back as it was.
    if (wlock.get() != Py_None) {
        PyObject* args[] = {wlock.get(), Py_False};
        ref ignored = check(PyObject_VectorcallMethod(j.st.names[s_acquire], args, 2, nullptr));
        ignored = call_method(wlock.get(), j.st.names[s_release]);
    }
    return true;
}

// One step of the reader, under the reader lock (taken by the caller,
// released here whatever happens): a whole record is filed, a stalled one
// whose writer is gone dropped.
struct locked_read {
    queue_reader::read_step step;
    bool dropped;
};
locked_read read_under_lock(joiner& j, PyObject* queue, queue_reader& reader, PyObject* rlock) {
    auto release_rlock = [&] { ref ignored = call_method(rlock, j.st.names[s_release]); };
    locked_read got{};
    try {
        ref record;
        got.step = reader.next(record);
        if (got.step == queue_reader::read_step::record) keep(j.c, std::move(record));
        if (got.step == queue_reader::read_step::stalled)
            got.dropped = recover_dead_writer(j, queue, reader);
    } catch (const python_error&) {
        finally_after_error(release_rlock);
    }
    release_rlock();
    return got;
}

// The standard queue's records, each read under the queue's reader lock, as
// get() does. A record that is slow to come keeps the reader waiting a
// poll slice at a time while the time limit is watched.
bool drain_by_reader(joiner& j, PyObject* queue, queue_reader& reader, drain_kind which) {
    ref rlock = attr(queue, j.st.names[s__rlock]);
    for (;;) {
        if (j.round_over()) return true;
        // Another thread of this process is reading a record.
        if (!acquire_briefly(rlock.get(), j.st)) {
            if (which == drain_kind::in_the_loop) return false;
            if (ended_at_time_limit(j)) return true;
            continue;
        }
        const locked_read got = read_under_lock(j, queue, reader, rlock.get());
        switch (got.step) {
            case queue_reader::read_step::record: continue;
            case queue_reader::read_step::nothing_waiting:
            case queue_reader::read_step::end_of_stream: return j.round_over();
            case queue_reader::read_step::stalled:
            case queue_reader::read_step::in_progress:
                if (!got.dropped && ended_at_time_limit(j)) return true;
                continue;
        }
    }
}

// Reads the records waiting on the queue into the call's state. One whose
// writer is gone is dropped, and the write lock that the writer still holds
// is released for the siblings. True when the round has ended meanwhile.
bool drain(joiner& j, drain_kind which) {
    ref queue = attr(j.self, j.st.names[s__queue]);
    const shared_reader in_use = reader_for(j.c, queue.get());
    if (!in_use) return drain_by_get(j, queue.get(), which);
    return drain_by_reader(j, queue.get(), *in_use, which);
}

// The message of a child's unit of work, as its failure log gives it.
ref work_note(const module_state& st, PyObject* child) {
    return unit_block(child, st, "Raised in child", "");
}

// The children that failed besides the one raised, for its second note:
// the failure records among `records` (in index order) and the children in
// `missing` (in index order, with no record), the raised one skipped.
struct other_failures {
    PyObject* records;
    PyObject* missing;
    Py_ssize_t raised_record = -1;
    Py_ssize_t raised_missing = -1;
};

constexpr Py_ssize_t max_other_failures = 20;

// One line for each other failure, in index order, at most
// `max_other_failures` and then how many more; none when there is no other.
ref other_failures_note(const module_state& st, const other_failures& o) {
    note_lines lines;
    Py_ssize_t shown = 0, more = 0;
    auto line = [&](auto&& make) {
        if (shown == max_other_failures)
            ++more;
        else if (lines.add(make))
            ++shown;
    };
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
            line([&] {
                ref code = attr(child, st.names[s_exitcode]);
                return check(PyUnicode_FromFormat(
                    "process-%S: ended with exit code %S without reporting a result",
                    child_index.get(), code.get()));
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
        line([&] { return failure_line(index.get(), kind, value.get()); });
    }
    if (more > 0) lines.add([&] { return check(PyUnicode_FromFormat("... and %zd more", more)); });
    ref note;
    lines.append_to(note, "Other failures:");
    return note;
}

// `raise failure`, with a note naming the child and one on the other
// failures; a note that cannot be made or added is left out.
[[noreturn]] void raise_failure(const module_state& st, PyObject* failure, PyObject* child,
                                const other_failures& others) {
    if (PyExceptionInstance_Check(failure)) {
        if (child != nullptr) add_note(failure, [&] { return work_note(st, child); });
        add_note_if_any(failure, [&] { return other_failures_note(st, others); });
    }
    raise_object(failure);
}

// A child that ended without a record is a failure at its index.
[[noreturn]] void raise_missing(const module_state& st, PyObject* child,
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
    add_note_if_any(error.get(), [&] { return other_failures_note(st, others); });
    raise_object(error.get());
}

// Checks the records read in index order; the first failure decides. Every
// record must belong to a child of the call, once; children that never
// reported count as failures at their index, unless the call stopped them
// itself. Gives back the results, in index order.
ref checked_results(joiner& j) {
    native_function& f = j.f;
    PyObject* self = j.self;
    const module_state& st = j.st;
    collection_state& c = j.c;

    ref children = check(PyDict_New());  // _index -> child
    ref in_order = check(PyList_New(0));
    for_each_child(self, st, [&](PyObject* p) {
        check(PyDict_SetItem(children.get(), attr(p, st.names[s__index]).get(), p));
        check(PyList_Append(in_order.get(), p));
    });
    if (c.repeated_index)
        raise_format(PyExc_RuntimeError,
                     "Child process-%S reported more than one result (did its target fork a "
                     "process that returned?)",
                     c.repeated_index.get());
    ref sorted = check(PyDict_Values(c.records.get()));
    check(PyList_SetSlice(sorted.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, c.unindexed.get()));
    PyObject* records = sorted.get();
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(records); k < n; ++k) {
        auto [index, success, result] = unpack<3>(PyList_GET_ITEM(records, k));
        if (!check(PyDict_Contains(children.get(), index.get())))
            raise_format(PyExc_RuntimeError,
                         "A result record for index %R belongs to no child of this call",
                         index.get());
        check(PySet_Add(c.reported.get(), index.get()));
    }
    check(PyList_Sort(records));

    ref missing = check(PyList_New(0));  // children, in index order
    if (!c.stopped) {
        for (Py_ssize_t k = 0, n = PyList_GET_SIZE(in_order.get()); k < n; ++k) {
            PyObject* p = PyList_GET_ITEM(in_order.get(), k);
            if (!check(PySet_Contains(c.reported.get(), attr(p, st.names[s__index]).get())))
                check(PyList_Append(missing.get(), p));
        }
    }
    Py_ssize_t next_missing = 0;
    const Py_ssize_t n_missing = PyList_GET_SIZE(missing.get());
    auto missing_before = [&](PyObject* index) {
        if (next_missing == n_missing) return false;
        ref m = attr(PyList_GET_ITEM(missing.get(), next_missing), st.names[s__index]);
        return index == nullptr || check(PyObject_RichCompareBool(m.get(), index, Py_LT)) != 0;
    };
    auto fail_missing = [&] {
        raise_missing(st, PyList_GET_ITEM(missing.get(), next_missing),
                      {records, missing.get(), -1, next_missing});
    };

    ref two = check(PyLong_FromLong(static_cast<long>(record_flag::step_terminated)));
    const Py_ssize_t n = PyList_GET_SIZE(records);
    for (Py_ssize_t k = 0; k < n; ++k) {
        auto [index, success, result] = unpack<3>(PyList_GET_ITEM(records, k));
        if (missing_before(index.get())) fail_missing();
        PyObject* child = PyDict_GetItemWithError(children.get(), index.get());  // borrowed
        if (child == nullptr && PyErr_Occurred()) throw python_error{};
        const other_failures others{records, missing.get(), k, -1};
        if (check(PyObject_RichCompareBool(success.get(), two.get(), Py_EQ))) {
            ref signal = import_from(PyModule_GetDict(f.owner), "ombrel.trelmo.signals",
                                     "TrelmoStepFailedSignal");
            ref raised = check(PyObject_CallOneArg(signal.get(), result.get()));
            raise_failure(st, raised.get(), child, others);
        }
        if (!truth(success.get())) raise_failure(st, result.get(), child, others);
    }
    if (missing_before(nullptr)) fail_missing();

    ref results = check(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        ref value = check(PySequence_GetItem(PyList_GET_ITEM(records, k), -1));
        PyTuple_SET_ITEM(results.get(), k, value.release());
    }
    return results;
}

// An exception leaving one join() of several (a signal handler's, say)
// ends their round with it: the clean-up that follows stops the children
// the others wait for, and they must not then return results short of them.
// Alone, a join keeps the records read for the next one.
void share_with_the_round(collection_state& c, std::uint64_t round) {
    if (c.round != round || c.joining < 2 || c.deciding) return;
    ref raised = ref::steal(PyErr_GetRaisedException());
    try {
        end_round(c, true, ref::borrow(raised.get()));
    } catch (const python_error&) {
        PyErr_Clear();  // the round goes on; this join's exception stays its own
    }
    PyErr_SetRaisedException(raised.release());
}

void join_children(joiner& j) {
    const module_state& st = j.st;
    ref quarter = check(PyFloat_FromDouble(poll_slice_seconds));

    while (any_alive(j.self, st)) {
        if (drain(j, drain_kind::in_the_loop)) return take_outcome(j);
        ref ignored = check(PyObject_CallMethodOneArg(global(j.f.owner, st.names[s_time]).get(),
                                                      st.names[s_sleep], quarter.get()));
        if (j.round_over()) return take_outcome(j);
        if (past_time_limit(j.f, j.self)) {
            end_at_time_limit(j);
            return take_outcome(j);
        }
    }
    if (j.round_over()) return take_outcome(j);
    ref time = global(j.f.owner, st.names[s_time]);
    set_attr(j.self, st.names[s_stoptime], call_method(time.get(), st.names[s_time]).get());
    if (drain(j, drain_kind::last)) return take_outcome(j);
    for_each_child(j.self, st,
                   [&](PyObject* p) { ref ignored = call_method(p, st.names[s_join]); });
    decide(j, [&] { return checked_results(j); });
    take_outcome(j);
}

ref join(native_function& f, const bound_parameters<1>& a) {
    auto [self] = a;
    const module_state& st = state(f);
    try {
        // Held in a plain local, not a std::optional: dropping the capsule
        // may run Python code, never in the optional's noexcept reset.
        const collection_handle handle = collection_of(self, st);
        collection_state& c = *handle;
        // The thread ended inside (at interpreter exit) leaves no child running.
        const at_thread_end kill_left([&] { kill_left_children(c.forks); });
        const std::uint64_t round = c.round;
        ++c.joining;
        joiner j{f, self, st, c, round};
        try {
            join_children(j);
        } catch (const python_error&) {
            share_with_the_round(c, round);
            leave(c, round);
            throw;
        }
        leave(c, round);
    } catch (const python_error&) {
        stop_and_reap(self, st);
        throw;
    }
    return ref::borrow(Py_None);
}

}  // namespace

const function_def join_def{"join", "Pcall.join", join_doc, parameter_list{{"self"}}, bound<join>};

}  // namespace ombrel::fanout
