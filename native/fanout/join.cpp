// Pcall.join(): waiting for the children, reading their records, and
// handing back their values or the first failure.
#include <optional>
#include <vector>

#include "fanout/drain.hpp"
#include "fanout/failure_notes.hpp"
#include "fanout/pcall.hpp"
#include "fanout/round.hpp"
#include "fanout/timing.hpp"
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

// Asks the children in order, and stops at the first one alive.
bool any_alive(PyObject* self, const module_state& st) {
    bool alive = false;
    for_each_child(self, st, [&](PyObject* p) {
        alive = truth(call_method(p, st.names[s_is_alive]).get());
        return !alive;
    });
    return alive;
}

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

// The time limit's outcome: the living children logged and asked to
// terminate, and a TimeoutError with a note on every child. The records read
// so far are still in the state here; the round drops them when it ends.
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
        return time_limit_note(st, j.self, j.c, living.get(), lines.get(), cut ? &*cut : nullptr);
    });
    // What `livings` gave may be all that holds a child: let go of it before
    // the raise, so no finalizer runs while it unwinds.
    living.reset();
    raise_object(error.get());
}

void end_at_time_limit(joiner& j) {
    decide(j, [](joiner& in) -> ref { time_limit(in); });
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
                                         st.names[s_TrelmoStepFailedSignal]);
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
    decide(j, checked_results);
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
