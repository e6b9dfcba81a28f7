// Pcall: starting, waiting for and controlling the children.
#include "fanout/pcall.hpp"
#include <optional>

#include "fanout/queue_reader.hpp"
#include "support/imports.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

constexpr const char* pcall_doc =
    "Class method for short-cut calling of Pcall: constructs the parallel call\n"
    "with the given arguments, wraps start() and join(), blocks, and returns the\n"
    "results of the parallel calls in the order in which they were called.";
constexpr const char* pids_doc = "The pids of all children, once they are all started.";
constexpr const char* start_doc = "Start all child worker processes.";
constexpr const char* join_doc =
    "Block until the timeout is reached or all children have finished their\n"
    "job, then collect and set the results. A child that raised during\n"
    "execution has the same exception thrown here, in the parent (the lowest\n"
    "index first); a child that ended without reporting a result is a\n"
    "RuntimeError, unless this Pcall itself terminated or killed it.";
constexpr const char* terminate_doc =
    "Terminate all child processes. This may take a split second to take effect.";
constexpr const char* kill_doc =
    "Kill all child processes with SIGKILL. A child whose exit status has\n"
    "already been collected is skipped: its pid may name another process now.";
constexpr const char* livings_doc = "All child processes that are currently alive.";

// Bookkeeping that outlives one join(): which children have reported a
// record, and whether this Pcall itself has stopped a child (terminated or
// signalled one), which excuses the children's missing records.
constexpr const char* reported_attr = "_reported_indexes";
constexpr const char* stopped_attr = "_stopped_children";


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
ref format(const char* text, PyObject* kwargs) {
    ref tmpl = check(PyUnicode_FromString(text));
    ref method = check(PyObject_GetAttrString(tmpl.get(), "format"));
    ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(method.get(), empty.get(), kwargs));
}

ref processes_of(PyObject* self, const State& st) { return attr(self, st.names[s__processes]); }

void mark_stopped(PyObject* self) { check(PyObject_SetAttrString(self, stopped_attr, Py_True)); }

// for p in self._processes: body(p)
template <class Body>
void for_each_child(PyObject* self, const State& st, Body&& body) {
    ref iterator = check(PyObject_GetIter(processes_of(self, st).get()));
    while (ref child = ref::steal(PyIter_Next(iterator.get()))) body(child.get());
    if (PyErr_Occurred()) throw python_error{};
}

ref pcall(Function& f, Arguments& a) {
    const State& st = state(f);
    ref parallels = check(PyObject_Call(a[0], a.varargs(), a.varkw()));
    ref ignored = call_method(parallels.get(), st.names[s_start]);
    ignored = call_method(parallels.get(), st.names[s_join]);
    return attr(parallels.get(), st.names[s_results]);
}

ref pids(Function& f, Arguments& a) {
    const State& st = state(f);
    ref list = check(PyList_New(0));
    for_each_child(a[0], st, [&](PyObject* p) {
        check(PyList_Append(list.get(), attr(p, st.names[s_pid]).get()));
    });
    return check(PyList_AsTuple(list.get()));
}

ref livings(Function& f, Arguments& a) {
    const State& st = state(f);
    ref list = check(PyList_New(0));
    for_each_child(a[0], st, [&](PyObject* p) {
        if (truth(call_method(p, st.names[s_is_alive]).get())) check(PyList_Append(list.get(), p));
    });
    return check(PyList_AsTuple(list.get()));
}

ref terminate(Function& f, Arguments& a) {
    const State& st = state(f);
    for_each_child(a[0], st, [&](PyObject* p) {
        ref ignored = call_method(p, st.names[s_terminate]);
        mark_stopped(a[0]);
    });
    return ref::borrow(Py_None);
}

ref kill(Function& f, Arguments& a) {
    const State& st = state(f);
    for_each_child(a[0], st, [&](PyObject* p) {
        // A collected child's pid may already belong to another process.
        if (attr(p, st.names[s_exitcode]).get() != Py_None) return;
        ref os_kill = attr(global(f.owner, st.names[s_os]).get(), st.names[s_kill]);
        ref pid = attr(p, st.names[s_pid]);
        ref sigkill = attr(global(f.owner, st.names[s_signal]).get(), st.names[s_SIGKILL]);
        PyObject* args[] = {pid.get(), sigkill.get()};
        ref ignored = check(PyObject_Vectorcall(os_kill.get(), args, 2, nullptr));
        mark_stopped(a[0]);
    });
    return ref::borrow(Py_None);
}

// with managed_handlers.tasklog.consolidate_next_forked_logfile(): body()
template <class Body>
void with_forked_logfile(Function& f, Body&& body) {
    const State& st = state(f);
    ref handlers = global(f.owner, st.names[s_managed_handlers]);
    ref tasklog = attr(handlers.get(), st.names[s_tasklog]);
    ref manager = call_method(tasklog.get(), st.names[s_consolidate_next_forked_logfile]);

    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
    PyObject* enter_found = nullptr;
    PyObject* exit_found = nullptr;
    check(PyObject_GetOptionalAttr(type, st.names[s___enter__], &enter_found));
    ref enter = ref::steal(enter_found);
    if (enter) check(PyObject_GetOptionalAttr(type, st.names[s___exit__], &exit_found));
    ref exit = ref::steal(exit_found);
    if (!enter || !exit)
        raise_format(PyExc_TypeError, "'%s' object does not support the context manager protocol%s",
                     Py_TYPE(manager.get())->tp_name, enter ? " (missed __exit__ method)" : "");
    PyObject* self_arg = manager.get();
    ref entered = check(PyObject_Vectorcall(enter.get(), &self_arg, 1, nullptr));

    try {
        body();
    } catch (const python_error&) {
        ref exc = ref::steal(PyErr_GetRaisedException());
        ref suppressed;
        {
            handling clause(exc.get());
            ref exc_type = ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
            ref tb = ref::steal(PyException_GetTraceback(exc.get()));
            PyObject* args[] = {manager.get(), exc_type.get(), exc.get(),
                                tb ? tb.get() : Py_None};
            suppressed = check(PyObject_Vectorcall(exit.get(), args, 4, nullptr));
        }
        if (truth(suppressed.get())) return;
        PyErr_SetRaisedException(exc.release());
        throw;
    }
    PyObject* args[] = {manager.get(), Py_None, Py_None, Py_None};
    ref ignored = check(PyObject_Vectorcall(exit.get(), args, 4, nullptr));
}

// The parent never writes to the result queue. Once the children hold their
// copies, closing its own write end lets a read see the end of file when the
// last writer is gone, instead of waiting for ever on a record whose writer
// died half-way through it.
void close_parent_writer(PyObject* self, const State& st) {
    ref queue = attr(self, st.names[s__queue]);
    PyObject* writer = nullptr;
    check(PyObject_GetOptionalAttr(queue.get(), st.names[s__writer], &writer));
    if (ref owned = ref::steal(writer)) ref ignored = call_method(owned.get(), st.names[s_close]);
}

ref start(Function& f, Arguments& a) {
    const State& st = state(f);
    PyObject* self = a[0];
    ref time = global(f.owner, st.names[s_time]);
    check(PyObject_SetAttr(self, st.names[s_starttime], call_method(time.get(), st.names[s_time]).get()));
    with_forked_logfile(f, [&] {
        for_each_child(self, st, [&](PyObject* p) { ref ignored = call_method(p, st.names[s_start]); });
    });
    close_parent_writer(self, st);
    return ref::borrow(Py_None);
}

bool any_alive(PyObject* self, const State& st) {
    ref iterator = check(PyObject_GetIter(processes_of(self, st).get()));
    while (ref child = ref::steal(PyIter_Next(iterator.get())))
        if (truth(call_method(child.get(), st.names[s_is_alive]).get())) return true;
    if (PyErr_Occurred()) throw python_error{};
    return false;
}

// What join() read from the queue: the records, and the first error met
// reading one (kept as the cause of a missing-result error).
struct Drained {
    ref records = check(PyList_New(0));
    ref problem;

    void note(ref error) {
        if (!problem) problem = std::move(error);
    }
};

// Notes an error met reading the queue. Returns whether reading may go on:
// a record that arrived whole but cannot be rebuilt here is skipped, so the
// records behind it are still read; a broken stream (OSError) ends the drain.
bool note_read_error(Drained& drained) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw python_error{};
    const bool stream_broken = PyErr_ExceptionMatches(PyExc_OSError);
    drained.note(ref::steal(PyErr_GetRaisedException()));
    return !stream_broken;
}

// A queue that is not the standard one: its own empty() and get().
void drain_by_get(PyObject* queue, const State& st, Drained& drained) {
    while (!truth(call_method(queue, st.names[s_empty]).get())) {
        ref record = ref::steal(PyObject_CallMethodNoArgs(queue, st.names[s_get]));
        if (record) {
            check(PyList_Append(drained.records.get(), record.get()));
            continue;
        }
        if (PyErr_ExceptionMatches(PyExc_EOFError)) {
            PyErr_Clear();
            return;
        }
        if (!note_read_error(drained)) return;
    }
}

struct time_limit_reached {};
struct clock_failed {};

[[noreturn]] void time_limit(Function& f, PyObject* self);
bool past_time_limit(Function& f, PyObject* self);

// Reads every record waiting on the queue. An end of file ends the stream: no
// child holds the pipe open any more, and a record cut short by its writer's
// death is lost with it. While the rest of a record is slow to come the time
// limit is still watched, so a writer that died inside its record cannot
// hold join() past it.
void drain(Function& f, PyObject* self, const State& st, Drained& drained) {
    ref queue = attr(self, st.names[s__queue]);
    std::optional<QueueReader> reader;
    try {
        reader = QueueReader::of(queue.get());
    } catch (const python_error&) {
        note_read_error(drained);
        return;
    }
    if (!reader) return drain_by_get(queue.get(), st, drained);

    auto stalled = [&] {
        bool past;
        try {
            past = past_time_limit(f, self);
        } catch (const python_error&) {
            throw clock_failed{};
        }
        if (past) throw time_limit_reached{};
    };
    for (;;) {
        ref record;
        try {
            switch (reader->next(record, stalled)) {
                case QueueReader::Next::record:
                    check(PyList_Append(drained.records.get(), record.get()));
                    continue;
                case QueueReader::Next::none_waiting:
                case QueueReader::Next::end_of_stream:
                    return;
            }
        } catch (const time_limit_reached&) {
            time_limit(f, self);
        } catch (const clock_failed&) {
            throw python_error{};
        } catch (const python_error&) {
            if (!note_read_error(drained)) return;
        }
    }
}

[[noreturn]] void time_limit(Function& f, PyObject* self) {
    const State& st = state(f);
    ref lines = check(PyList_New(0));
    ref living = attr(self, st.names[s_livings]);
    ref iterator = check(PyObject_GetIter(living.get()));
    while (ref p = ref::steal(PyIter_Next(iterator.get()))) {
        ref kwargs = check(Py_BuildValue("{sO}", "p", p.get()));
        ref line = format("    PID-{p.pid}: target={p._work.target}, args={p._work.args}, "
                          "kwargs={p._work.kwargs}",
                          kwargs.get());
        check(PyList_Append(lines.get(), line.get()));
    }
    if (PyErr_Occurred()) throw python_error{};

    ref ignored = call_method(self, st.names[s_terminate]);

    ref newline = check(PyUnicode_FromString("\n"));
    ref joined = check(PyUnicode_Join(newline.get(), lines.get()));
    ref timeout = attr(self, st.names[s_timeout]);
    ref kwargs = check(Py_BuildValue("{sOsO}", "timeout", timeout.get(), "extended_msg", joined.get()));
    ref message = format("The following processes are still running after {timeout} seconds:\n"
                         "{extended_msg}\n",
                         kwargs.get());
    ref logger = global(f.owner, st.names[s_logger]);
    ignored = check(PyObject_CallMethodOneArg(logger.get(), st.names[s_error], message.get()));
    raise(PyExc_TimeoutError, "Not all child processes finished running.");
}

bool past_time_limit(Function& f, PyObject* self) {
    const State& st = state(f);
    if (!truth(attr(self, st.names[s_timeout]).get())) return false;
    ref now = call_method(global(f.owner, st.names[s_time]).get(), st.names[s_time]);
    ref limit = check(PyNumber_Add(attr(self, st.names[s_timeout]).get(),
                                   attr(self, st.names[s_starttime]).get()));
    return check(PyObject_RichCompareBool(now.get(), limit.get(), Py_GT)) != 0;
}

// i, success, result = record
struct Record {
    ref index, success, result;
};
Record unpack(PyObject* record) {
    ref iterator = check(PyObject_GetIter(record));
    ref items[3];
    for (int k = 0; k < 3; ++k) {
        items[k] = ref::steal(PyIter_Next(iterator.get()));
        if (!items[k]) {
            if (PyErr_Occurred()) throw python_error{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", k);
        }
    }
    if (ref extra = ref::steal(PyIter_Next(iterator.get())))
        raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (PyErr_Occurred()) throw python_error{};
    return Record{std::move(items[0]), std::move(items[1]), std::move(items[2])};
}

// The set of indexes whose records any join() of this Pcall has read.
ref reported_indexes(PyObject* self) {
    PyObject* found = nullptr;
    if (check(PyObject_GetOptionalAttrString(self, reported_attr, &found))) return ref::steal(found);
    ref set = check(PySet_New(nullptr));
    check(PyObject_SetAttrString(self, reported_attr, set.get()));
    return set;
}

bool stopped_by_caller(PyObject* self) {
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttrString(self, stopped_attr, &found));
    ref flag = ref::steal(found);
    return flag && truth(flag.get());
}

// A child that ended without a record is a failure at its index.
[[noreturn]] void raise_missing(Function& f, PyObject* child, PyObject* cause) {
    const State& st = state(f);
    ref work = attr(child, st.names[s__work]);
    ref kwargs = check(Py_BuildValue(
        "{sOsOsOsOsO}", "index", attr(child, st.names[s__index]).get(), "exitcode",
        attr(child, st.names[s_exitcode]).get(), "target", attr(work.get(), st.names[s_target]).get(),
        "args", attr(work.get(), st.names[s_args]).get(), "kwargs",
        attr(work.get(), st.names[s_kwargs]).get()));
    ref message = format("Child process-{index} ended with exit code {exitcode} without reporting a "
                         "result: target={target}, args={args}, kwargs={kwargs}",
                         kwargs.get());
    ref error = check(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
    if (cause != nullptr) PyException_SetCause(error.get(), Py_NewRef(cause));
    PyErr_SetObject(PyExc_RuntimeError, error.get());
    throw python_error{};
}

// Checks the records in index order; the first failure decides. Children
// that never reported count as failures at their index, unless this Pcall
// stopped them itself.
void check_records(Function& f, PyObject* self, PyObject* records, PyObject* problem) {
    const State& st = state(f);
    ref reported = reported_indexes(self);
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(records); k < n; ++k) {
        Record r = unpack(PyList_GET_ITEM(records, k));
        check(PySet_Add(reported.get(), r.index.get()));
    }

    ref missing = check(PyList_New(0));  // children, in index order
    if (!stopped_by_caller(self)) {
        Py_ssize_t position = 0;
        for_each_child(self, st, [&](PyObject* p) {
            ref index = check(PyLong_FromSsize_t(position++));
            if (!check(PySet_Contains(reported.get(), index.get())))
                check(PyList_Append(missing.get(), p));
        });
    }

    Py_ssize_t next_missing = 0;
    const Py_ssize_t n_missing = PyList_GET_SIZE(missing.get());
    auto missing_before = [&](PyObject* index) {
        if (next_missing == n_missing) return false;
        ref m = attr(PyList_GET_ITEM(missing.get(), next_missing), st.names[s__index]);
        return index == nullptr || check(PyObject_RichCompareBool(m.get(), index, Py_LT)) != 0;
    };

    ref two = check(PyLong_FromLong(2));
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(records); k < n; ++k) {
        Record r = unpack(PyList_GET_ITEM(records, k));
        if (missing_before(r.index.get())) raise_missing(f, PyList_GET_ITEM(missing.get(), next_missing), problem);
        if (check(PyObject_RichCompareBool(r.success.get(), two.get(), Py_EQ))) {
            ref signal = import_from(PyModule_GetDict(f.owner), "ombrel.trelmo.signals",
                                     "TrelmoStepFailedSignal");
            raise_object(check(PyObject_CallOneArg(signal.get(), r.result.get())).get());
        }
        if (!truth(r.success.get())) raise_object(r.result.get());
    }
    if (missing_before(nullptr)) raise_missing(f, PyList_GET_ITEM(missing.get(), next_missing), problem);
}

ref join(Function& f, Arguments& a) {
    const State& st = state(f);
    PyObject* self = a[0];
    Drained drained;
    ref quarter = check(PyFloat_FromDouble(0.25));

    while (any_alive(self, st)) {
        drain(f, self, st, drained);
        ref ignored = check(PyObject_CallMethodOneArg(global(f.owner, st.names[s_time]).get(),
                                                      st.names[s_sleep], quarter.get()));
        if (past_time_limit(f, self)) time_limit(f, self);
    }
    ref time = global(f.owner, st.names[s_time]);
    check(PyObject_SetAttr(self, st.names[s_stoptime], call_method(time.get(), st.names[s_time]).get()));
    drain(f, self, st, drained);
    for_each_child(self, st, [&](PyObject* p) { ref ignored = call_method(p, st.names[s_join]); });

    PyObject* records = drained.records.get();
    check(PyList_Sort(records));
    check_records(f, self, records, drained.problem.get());

    const Py_ssize_t n = PyList_GET_SIZE(records);
    ref results = check(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        ref value = check(PySequence_GetItem(PyList_GET_ITEM(records, k), -1));
        PyTuple_SET_ITEM(results.get(), k, value.release());
    }
    check(PyObject_SetAttr(self, st.names[s_results], results.get()));
    return ref::borrow(Py_None);
}

const FunctionDef pcall_def{"pcall", "Pcall.pcall", pcall_doc, Params{{"cls"}, "args", {}, "kwargs"},
                            bound<pcall>};
const FunctionDef pids_def{"pids", "Pcall.pids", pids_doc, Params{{"self"}}, bound<pids>};
const FunctionDef start_def{"start", "Pcall.start", start_doc, Params{{"self"}}, bound<start>};
const FunctionDef join_def{"join", "Pcall.join", join_doc, Params{{"self"}}, bound<join>};
const FunctionDef terminate_def{"terminate", "Pcall.terminate", terminate_doc, Params{{"self"}},
                                bound<terminate>};
const FunctionDef kill_def{"kill", "Pcall.kill", kill_doc, Params{{"self"}}, bound<kill>};
const FunctionDef livings_def{"livings", "Pcall.livings", livings_doc, Params{{"self"}},
                              bound<livings>};

}  // namespace

void add_run_members_before_init(ClassBody& body, PyObject* module) {
    body.add("pcall", as_classmethod(make_function(state(module).function_type, module, pcall_def)));
}

void add_run_members_after_init(ClassBody& body, PyObject* module) {
    PyTypeObject* ftype = state(module).function_type;
    body.add("pids", as_property(make_function(ftype, module, pids_def)));
    body.add("start", make_function(ftype, module, start_def));
    body.add("join", make_function(ftype, module, join_def));
    body.add("terminate", make_function(ftype, module, terminate_def));
    body.add("kill", make_function(ftype, module, kill_def));
    body.add("livings", as_property(make_function(ftype, module, livings_def)));
}

}  // namespace ombrel::fanout
