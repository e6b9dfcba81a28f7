// Pcall.join(): waiting for the children, reading their records, and
// handing back their values or the first failure.
#include <poll.h>

#include <cstdint>
#include <optional>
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
    "itself terminated or killed it; when its record could not be pickled or\n"
    "sent, a note says why, with the child's traceback text as the cause. A\n"
    "second note gives a line for each other child that failed or ended\n"
    "without reporting (at most 20). If join() gives up (time limit, an\n"
    "exception), the children still running are stopped and collected; the\n"
    "time limit's TimeoutError has a note naming the children still running,\n"
    "those whose failure was read and those that had ended with no result\n"
    "read (at most 20 of each), and a record cut off by a writer that is no\n"
    "running child. No line of a note is longer than 200 characters.\n\n"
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
    check_signals();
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
    for (std::size_t k = 0; k < c.outcomes.size(); ++k) {
        if (c.outcomes[k].round != round) continue;
        if (--c.outcomes[k].joining > 0) return;
        c.outcomes.erase(k);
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

enum class failure_kind { none, step_failed, raised };

// How a record's flag reads: record_flag::step_terminated is a step that
// failed, any false value an exception, and the rest a result.
failure_kind kind_of(PyObject* success) {
    ref step_terminated = check(PyLong_FromLong(static_cast<long>(record_flag::step_terminated)));
    if (check(PyObject_RichCompareBool(success, step_terminated.get(), Py_EQ)))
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

// A record the reader was inside when the time limit came: how far it had
// come, and the child it names, when enough of it had come to tell.
struct cut_record {
    queue_reader::progress progress;
    std::optional<std::int64_t> index;
};

std::optional<cut_record> record_in_progress(const collection_state& c) {
    if (!c.reader || !(*c.reader).inside_record()) return std::nullopt;
    const queue_reader& reader = *c.reader;
    return cut_record{reader.record_progress(), reader.partial_index()};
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

// The note on the time limit's TimeoutError: the children of the snapshot
// with their log lines, then those whose failure record was read, then
// those that had ended with no record read (each list at most
// max_list_lines), and a record cut off by a writer that is no running
// child. Nothing more is read from the queue.
ref time_limit_note(joiner& j, PyObject* living, PyObject* log_lines, const cut_record* cut) {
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

// The time limit's outcome: the living children logged and asked to
// terminate, and a TimeoutError with a note on every child. The records read
// so far are still in the state here; the round drops them when it ends.
// The pids of the started children in `children`, a list.
std::vector<pid_t> pids_of(const module_state& st, PyObject* children) {
    std::vector<pid_t> pids;
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(children); k < n; ++k) {
        ref pid = attr(PyList_GET_ITEM(children, k), st.names[s_pid]);
        if (!PyLong_Check(pid.get())) continue;
        const long value = PyLong_AsLong(pid.get());
        if (value == -1 && PyErr_Occurred()) throw python_error{};
        if (value > 0) pids.push_back(static_cast<pid_t>(value));
    }
    return pids;
}

[[noreturn]] void time_limit(joiner& j) {
    const module_state& st = j.st;
    // Before any Python code runs: another join may read on meanwhile.
    const std::optional<cut_record> cut = record_in_progress(j.c);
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

    hold_descendants(j.c, pids_of(st, living.get()));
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
    add_note_if_any(error.get(), [&] {
        return time_limit_note(j, living.get(), lines.get(), cut ? &*cut : nullptr);
    });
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

// How a drain ended: it read what it could for now, the round ended
// meanwhile (its outcome is there to take), or the time limit has passed
// while it waited (the join decides what follows).
enum class drain_end { read, round_over, time_limit };

drain_end read_or_over(const joiner& j) {
    return j.round_over() ? drain_end::round_over : drain_end::read;
}

// A queue that is not the standard one: its own empty() and get(), one
// thread of the call at a time.
drain_end drain_by_get(joiner& j, PyObject* queue, drain_kind which) {
    while (j.c.foreign_drain) {
        if (which == drain_kind::in_the_loop) return read_or_over(j);
        if (past_time_limit(j.f, j.self)) return drain_end::time_limit;
        pause_briefly();
    }
    if (j.round_over()) return drain_end::round_over;
    j.c.foreign_drain = true;
    const flag_guard draining{j.c.foreign_drain};
    while (!truth(call_method(queue, j.st.names[s_empty]).get()))
        keep(j.c, call_method(queue, j.st.names[s_get]));
    return read_or_over(j);
}

// lock.acquire(True, poll_slice_seconds)
bool acquire_briefly(PyObject* lock, const module_state& st) {
    ref slice_seconds = check(PyFloat_FromDouble(poll_slice_seconds));
    PyObject* args[] = {lock, Py_True, slice_seconds.get()};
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
        if (queue_reader made = queue_reader::of(queue))
            c.reader = shared_reader::make(std::move(made));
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
drain_end drain_by_reader(joiner& j, PyObject* queue, queue_reader& reader, drain_kind which) {
    ref rlock = attr(queue, j.st.names[s__rlock]);
    for (;;) {
        if (j.round_over()) return drain_end::round_over;
        // Another thread of this process is reading a record.
        if (!acquire_briefly(rlock.get(), j.st)) {
            if (which == drain_kind::in_the_loop) return drain_end::read;
            if (past_time_limit(j.f, j.self)) return drain_end::time_limit;
            continue;
        }
        const locked_read got = read_under_lock(j, queue, reader, rlock.get());
        switch (got.step) {
            case queue_reader::read_step::record: continue;
            case queue_reader::read_step::nothing_waiting:
            case queue_reader::read_step::end_of_stream: return read_or_over(j);
            case queue_reader::read_step::stalled:
            case queue_reader::read_step::in_progress:
                if (!got.dropped && past_time_limit(j.f, j.self)) return drain_end::time_limit;
                continue;
        }
    }
}

// Reads the records waiting on the queue into the call's state. One whose
// writer is gone is dropped, and the write lock that the writer still holds
// is released for the siblings. A drain that waits (for the reader lock, for
// the rest of a record) watches the time limit, and stops when it has passed.
drain_end drain(joiner& j, drain_kind which) {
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
// `missing` (in index order, with no record, and what they left in
// `reasons`), the raised one skipped.
struct other_failures {
    PyObject* records;
    PyObject* missing;
    Py_ssize_t raised_record = -1;
    Py_ssize_t raised_missing = -1;
    const reason_channel* reasons = nullptr;
};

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
        ref remote = import_from(PyModule_GetDict(module), "exceptions", "RemoteTraceback", 1);
        ref cause = check(PyObject_CallOneArg(remote.get(), why.traceback.get()));
        PyException_SetCause(error, cause.release());
    } catch (const python_error&) {
        drop_ordinary_error();
    }
}

// A child that ended without a record is a failure at its index.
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
        raise_missing(f.owner, st, PyList_GET_ITEM(missing.get(), next_missing),
                      {records, missing.get(), -1, next_missing, &c.reasons});
    };

    const Py_ssize_t n = PyList_GET_SIZE(records);
    for (Py_ssize_t k = 0; k < n; ++k) {
        auto [index, success, result] = unpack<3>(PyList_GET_ITEM(records, k));
        if (missing_before(index.get())) fail_missing();
        PyObject* child = PyDict_GetItemWithError(children.get(), index.get());  // borrowed
        if (child == nullptr && PyErr_Occurred()) throw python_error{};
        const other_failures others{records, missing.get(), k, -1, &c.reasons};
        switch (kind_of(success.get())) {
            case failure_kind::none: break;
            case failure_kind::raised: raise_failure(st, result.get(), child, others);
            case failure_kind::step_failed: {
                ref signal = import_from(PyModule_GetDict(f.owner), "ombrel.trelmo.signals",
                                         "TrelmoStepFailedSignal");
                ref raised = check(PyObject_CallOneArg(signal.get(), result.get()));
                raise_failure(st, raised.get(), child, others);
            }
        }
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

// Drains the queue; true when the round has ended, with the time limit
// when the drain stopped there.
bool drained_to_the_end(joiner& j, drain_kind which) {
    switch (drain(j, which)) {
        case drain_end::read: return false;
        case drain_end::round_over: return true;
        case drain_end::time_limit: end_at_time_limit(j); return true;
    }
    return false;
}

void join_children(joiner& j) {
    const module_state& st = j.st;
    ref slice_seconds = check(PyFloat_FromDouble(poll_slice_seconds));

    while (any_alive(j.self, st)) {
        if (drained_to_the_end(j, drain_kind::in_the_loop)) return take_outcome(j);
        take_child_logs(j.self, st);
        ref ignored = check(PyObject_CallMethodOneArg(global(j.f.owner, st.names[s_time]).get(),
                                                      st.names[s_sleep], slice_seconds.get()));
        if (j.round_over()) return take_outcome(j);
        if (past_time_limit(j.f, j.self)) {
            end_at_time_limit(j);
            return take_outcome(j);
        }
    }
    // Every child has ended: all that they logged has been sent.
    take_child_logs(j.self, st);
    if (j.round_over()) return take_outcome(j);
    ref time = global(j.f.owner, st.names[s_time]);
    set_attr(j.self, st.names[s_stoptime], call_method(time.get(), st.names[s_time]).get());
    if (drained_to_the_end(j, drain_kind::last)) return take_outcome(j);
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
        // A child's copy of the call (a target joining its own call, child 0
        // too, whose process object calls itself alive): nothing is read,
        // closed or signalled, and the clean-up does nothing here.
        if (c.started_elsewhere()) raise(PyExc_AssertionError, "can only test a child process");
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

void take_child_logs(PyObject* self, const module_state& st) {
    // A hook that joins a call (or raises and is tried again by a clean-up
    // inside it) is not called again from inside itself.
    static thread_local bool inside [[gnu::tls_model("initial-exec")]] = false;
    if (inside || st.module == nullptr) return;  // or the module is being torn down
    ref hook = global(st.module, st.names[s__child_log_hook]);
    if (hook.get() == Py_None) return;
    inside = true;
    struct leave_hook {
        ~leave_hook() { inside = false; }
    } on_the_way_out;
    ref ignored = check(PyObject_CallOneArg(hook.get(), self));
}

const function_def join_def{"join", "Pcall.join", join_doc, parameter_list{{"self"}}, bound<join>};

}  // namespace ombrel::fanout
