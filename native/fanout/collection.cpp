// Pcall.join(): waiting for the children, reading their records, and
// handing back their values or the first failure.
#include "fanout/pcall.hpp"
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
    "itself terminated or killed it. If join() gives up (time limit, an\n"
    "exception), the children still running are stopped and collected.";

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

[[noreturn]] void time_limit(native_function& f, PyObject* self) {
    const module_state& st = state(f);
    ref lines = check(PyList_New(0));
    for_each(attr(self, st.names[s_livings]).get(), [&](PyObject* p) {
        ref kwargs = check(Py_BuildValue("{sO}", "p", p));
        ref line = format(st,
                          "    PID-{p.pid}: target={p._work.target}, args={p._work.args}, "
                          "kwargs={p._work.kwargs}",
                          kwargs.get());
        check(PyList_Append(lines.get(), line.get()));
    });

    ref ignored = call_method(self, st.names[s_terminate]);
    collection_of(self, st)->terminate_sent = true;

    ref newline = check(PyUnicode_FromString("\n"));
    ref joined = check(PyUnicode_Join(newline.get(), lines.get()));
    ref timeout = attr(self, st.names[s_timeout]);
    ref kwargs =
        check(Py_BuildValue("{sOsO}", "timeout", timeout.get(), "extended_msg", joined.get()));
    ref message = format(st,
                         "The following processes are still running after {timeout} seconds:\n"
                         "{extended_msg}\n",
                         kwargs.get());
    ref logger = global(f.owner, st.names[s_logger]);
    ignored = check(PyObject_CallMethodOneArg(logger.get(), st.names[s_error], message.get()));
    raise(PyExc_TimeoutError, "Not all child processes finished running.");
}

// What one join() read: its records, and the first index read twice.
struct drained_records {
    ref records = check(PyList_New(0));
    ref repeated_index;
};

// Keeps a record and notes its index as reported (by any join of the call).
void keep(collection_state& c, drained_records& drained, ref record) {
    check(PyList_Append(drained.records.get(), record.get()));
    if (!PyTuple_Check(record.get()) || PyTuple_GET_SIZE(record.get()) == 0) return;
    PyObject* index = PyTuple_GET_ITEM(record.get(), 0);
    if (check(PySet_Contains(c.reported.get(), index))) {
        if (!drained.repeated_index) drained.repeated_index = ref::borrow(index);
        return;
    }
    check(PySet_Add(c.reported.get(), index));
}

// A queue that is not the standard one: its own empty() and get().
void drain_by_get(PyObject* queue, const module_state& st, collection_state& c,
                  drained_records& drained) {
    while (!truth(call_method(queue, st.names[s_empty]).get()))
        keep(c, drained, call_method(queue, st.names[s_get]));
}

// lock.acquire(True, 0.25)
bool acquire_briefly(PyObject* lock, const module_state& st) {
    ref quarter = check(PyFloat_FromDouble(0.25));
    PyObject* args[] = {lock, Py_True, quarter.get()};
    ref got = check(PyObject_VectorcallMethod(st.names[s_acquire], args, 3, nullptr));
    return truth(got.get());
}

// Whether the writer of the record in progress has ended: the record names
// it by its first item, the child's index.
bool writer_ended(PyObject* self, const module_state& st, const queue_reader& reader) {
    const auto index = reader.partial_index();
    if (!index) return false;
    ref wanted = check(PyLong_FromLongLong(*index));
    bool ended = false;
    for_each_child(self, st, [&](PyObject* p) {
        if (ended) return;
        ref own = attr(p, st.names[s__index]);
        if (check(PyObject_RichCompareBool(own.get(), wanted.get(), Py_EQ)))
            ended = !truth(call_method(p, st.names[s_is_alive]).get());
    });
    return ended;
}

enum class drain_kind { in_the_loop, last };

// Reads the records waiting on the queue, each under the queue's reader
// lock, as get() does. A record that is slow to come keeps the reader
// waiting a quarter second at a time while the time limit is watched; one
// whose writer has ended is dropped, and the write lock that the dead
// writer still holds is released for its siblings.
void drain(native_function& f, PyObject* self, const module_state& st, drained_records& drained,
           drain_kind which) {
    ref queue = attr(self, st.names[s__queue]);
    const collection_handle handle = collection_of(self, st);
    collection_state& c = *handle;
    if (!c.reader_checked || c.queue.get() != queue.get()) {
        c.reader.reset();
        c.reader_checked = false;
        if (auto made = queue_reader::of(queue.get()))
            c.reader = shared_reader::make(std::move(*made));
        c.queue = ref::borrow(queue.get());
        c.reader_checked = true;
    }
    if (!c.reader) return drain_by_get(queue.get(), st, c, drained);
    const shared_reader in_use = c.reader;
    queue_reader& reader = *in_use;

    ref rlock = attr(queue.get(), st.names[s__rlock]);
    for (;;) {
        // Another thread of this process is reading a record.
        if (!acquire_briefly(rlock.get(), st)) {
            if (which == drain_kind::in_the_loop) return;
            if (past_time_limit(f, self)) time_limit(f, self);
            continue;
        }
        auto release_rlock = [&] { ref ignored = call_method(rlock.get(), st.names[s_release]); };
        queue_reader::read_step step;
        ref record;
        try {
            step = reader.next(record);
            // A record whose writer has ended can get no more bytes. Decided
            // under the reader lock, so no other reader is half-way through it.
            if (step == queue_reader::read_step::stalled && writer_ended(self, st, reader) &&
                !reader.bytes_waiting()) {
                reader.drop_partial();
                ref wlock = attr(queue.get(), st.names[s__wlock]);
                if (wlock.get() != Py_None)
                    ref ignored = call_method(wlock.get(), st.names[s_release]);
            }
        } catch (const python_error&) {
            finally_after_error(release_rlock);
        }
        release_rlock();
        switch (step) {
            case queue_reader::read_step::record: keep(c, drained, std::move(record)); continue;
            case queue_reader::read_step::nothing_waiting:
            case queue_reader::read_step::end_of_stream: return;
            case queue_reader::read_step::stalled:
                if (past_time_limit(f, self)) time_limit(f, self);
                continue;
        }
    }
}

// The message of a child's unit of work, as its failure log gives it.
ref work_note(const module_state& st, PyObject* child) {
    ref index = attr(child, st.names[s__index]);
    ref work = attr(child, st.names[s__work]);
    ref target = attr(work.get(), st.names[s_target]);
    ref args = attr(work.get(), st.names[s_args]);
    ref kwargs = attr(work.get(), st.names[s_kwargs]);
    return check(PyUnicode_FromFormat(
        "Raised in child process-%S:\n  target = %S\n  args = %S\n  kwargs = %S", index.get(),
        target.get(), args.get(), kwargs.get()));
}

// `raise failure`, with a note naming the child; a note that cannot be
// made or added is left out.
[[noreturn]] void raise_failure(const module_state& st, PyObject* failure, PyObject* child) {
    if (PyExceptionInstance_Check(failure) && child != nullptr)
        add_note(failure, [&] { return work_note(st, child); });
    raise_object(failure);
}

// A child that ended without a record is a failure at its index.
[[noreturn]] void raise_missing(const module_state& st, PyObject* child) {
    ref work = attr(child, st.names[s__work]);
    ref kwargs = check(Py_BuildValue("{sOsOsOsOsO}", "index", attr(child, st.names[s__index]).get(),
                                     "exitcode", attr(child, st.names[s_exitcode]).get(), "target",
                                     attr(work.get(), st.names[s_target]).get(), "args",
                                     attr(work.get(), st.names[s_args]).get(), "kwargs",
                                     attr(work.get(), st.names[s_kwargs]).get()));
    ref message =
        format(st,
               "Child process-{index} ended with exit code {exitcode} without reporting a "
               "result: target={target}, args={args}, kwargs={kwargs}",
               kwargs.get());
    raise_object(check(PyObject_CallOneArg(PyExc_RuntimeError, message.get())).get());
}

// Checks the records in index order; the first failure decides. Every
// record must belong to a child of the call, once; children that never
// reported count as failures at their index, unless the call stopped them
// itself.
void check_records(native_function& f, PyObject* self, drained_records& drained,
                   collection_state& c) {
    const module_state& st = state(f);
    PyObject* records = drained.records.get();

    ref children = check(PyDict_New());  // _index -> child
    ref in_order = check(PyList_New(0));
    for_each_child(self, st, [&](PyObject* p) {
        check(PyDict_SetItem(children.get(), attr(p, st.names[s__index]).get(), p));
        check(PyList_Append(in_order.get(), p));
    });
    if (drained.repeated_index)
        raise_format(PyExc_RuntimeError,
                     "Child process-%S reported more than one result (did its target fork a "
                     "process that returned?)",
                     drained.repeated_index.get());
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(records); k < n; ++k) {
        auto [index, success, result] = unpack<3>(PyList_GET_ITEM(records, k));
        if (!check(PyDict_Contains(children.get(), index.get())))
            raise_format(PyExc_RuntimeError,
                         "A result record for index %R belongs to no child of this call",
                         index.get());
        // Reported, even if the state it was noted in has been replaced since.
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

    ref two = check(PyLong_FromLong(2));
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(records); k < n; ++k) {
        auto [index, success, result] = unpack<3>(PyList_GET_ITEM(records, k));
        if (missing_before(index.get()))
            raise_missing(st, PyList_GET_ITEM(missing.get(), next_missing));
        PyObject* child = PyDict_GetItemWithError(children.get(), index.get());  // borrowed
        if (child == nullptr && PyErr_Occurred()) throw python_error{};
        if (check(PyObject_RichCompareBool(success.get(), two.get(), Py_EQ))) {
            ref signal = import_from(PyModule_GetDict(f.owner), "ombrel.trelmo.signals",
                                     "TrelmoStepFailedSignal");
            ref raised = check(PyObject_CallOneArg(signal.get(), result.get()));
            raise_failure(st, raised.get(), child);
        }
        if (!truth(success.get())) raise_failure(st, result.get(), child);
    }
    if (missing_before(nullptr)) raise_missing(st, PyList_GET_ITEM(missing.get(), next_missing));
}

void join_children(native_function& f, PyObject* self) {
    const module_state& st = state(f);
    drained_records drained;
    ref quarter = check(PyFloat_FromDouble(0.25));

    while (any_alive(self, st)) {
        drain(f, self, st, drained, drain_kind::in_the_loop);
        ref ignored = check(PyObject_CallMethodOneArg(global(f.owner, st.names[s_time]).get(),
                                                      st.names[s_sleep], quarter.get()));
        if (past_time_limit(f, self)) time_limit(f, self);
    }
    ref time = global(f.owner, st.names[s_time]);
    set_attr(self, st.names[s_stoptime], call_method(time.get(), st.names[s_time]).get());
    drain(f, self, st, drained, drain_kind::last);
    for_each_child(self, st, [&](PyObject* p) { ref ignored = call_method(p, st.names[s_join]); });

    const collection_handle handle = collection_of(self, st);
    check_records(f, self, drained, *handle);

    PyObject* records = drained.records.get();
    const Py_ssize_t n = PyList_GET_SIZE(records);
    ref results = check(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        ref value = check(PySequence_GetItem(PyList_GET_ITEM(records, k), -1));
        PyTuple_SET_ITEM(results.get(), k, value.release());
    }
    set_attr(self, st.names[s_results], results.get());
}

ref join(native_function& f, const bound_parameters<1>& a) {
    auto [self] = a;
    try {
        join_children(f, self);
    } catch (const python_error&) {
        stop_and_reap(self, state(f));
        throw;
    }
    return ref::borrow(Py_None);
}

}  // namespace

const function_def join_def{"join", "Pcall.join", join_doc, parameter_list{{"self"}}, bound<join>};

}  // namespace ombrel::fanout
