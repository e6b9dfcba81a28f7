// Pcall: starting, controlling and looking at the children, and stopping
// them when a call gives up.
#include <chrono>
#include <optional>
#include <utility>

#include "fanout/pcall.hpp"
#include "support/context.hpp"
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
constexpr const char* terminate_doc =
    "Terminate all child processes. This may take a split second to take effect.\n"
    "A child that was never started is skipped.";
constexpr const char* kill_doc =
    "Kill all child processes with SIGKILL. A child whose exit status has\n"
    "already been collected is skipped: its pid may name another process now.";
constexpr const char* livings_doc = "All child processes that are currently alive.";

constexpr const char* collection_capsule = "ombrel.async_.fanout.collection";

void destroy_collection(PyObject* capsule) {
    delete static_cast<collection_state*>(PyCapsule_GetPointer(capsule, collection_capsule));
}

void mark_stopped(PyObject* self, const module_state& st) {
    collection_of(self, st)->stopped = true;
}

ref pcall(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [cls] = a;
    ref parallels = check(PyObject_Call(cls, a.varargs(), a.varkw()));
    try {
        ref ignored = call_method(parallels.get(), st.names[s_start]);
        ignored = call_method(parallels.get(), st.names[s_join]);
    } catch (const python_error&) {
        // Nobody else holds the call: its children must not outlive it.
        stop_and_reap(parallels.get(), st);
        throw;
    }
    return attr(parallels.get(), st.names[s_results]);
}

ref pids(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    ref list = check(PyList_New(0));
    for_each_child(self, st, [&](PyObject* p) {
        check(PyList_Append(list.get(), attr(p, st.names[s_pid]).get()));
    });
    return check(PyList_AsTuple(list.get()));
}

ref livings(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    ref list = check(PyList_New(0));
    for_each_child(self, st, [&](PyObject* p) {
        if (truth(call_method(p, st.names[s_is_alive]).get())) check(PyList_Append(list.get(), p));
    });
    return check(PyList_AsTuple(list.get()));
}

ref terminate(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    for_each_child(self, st, [&](PyObject* p) {
        // A child whose start failed, or that comes after it, has nothing to end.
        if (attr(p, st.names[s_pid]).get() == Py_None) return;
        ref ignored = call_method(p, st.names[s_terminate]);
        mark_stopped(self, st);
    });
    return ref::borrow(Py_None);
}

ref kill(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    for_each_child(self, st, [&](PyObject* p) {
        // A collected child's pid may already belong to another process.
        if (attr(p, st.names[s_exitcode]).get() != Py_None) return;
        ref os_kill = attr(global(f.owner, st.names[s_os]).get(), st.names[s_kill]);
        ref pid = attr(p, st.names[s_pid]);
        ref sigkill = attr(global(f.owner, st.names[s_signal]).get(), st.names[s_SIGKILL]);
        PyObject* args[] = {pid.get(), sigkill.get()};
        ref ignored = check(PyObject_Vectorcall(os_kill.get(), args, 2, nullptr));
        mark_stopped(self, st);
    });
    return ref::borrow(Py_None);
}

// Every child imports the step framework before its target runs. Imported
// once here, in the parent, each child finds it in the modules it
// inherited instead of searching the path again (about a millisecond per
// child). A failure here means nothing: each child still makes its own
// import and reports what it meets. An interruption is not swallowed.
void warm_up_child_imports(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    for (const char* name : {"ombrel.trelmo.steps", "ombrel.trelmo.signals"}) {
        try {
            ref imported = import_name(globals, name, nullptr, 0);
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyErr_Clear();
        }
    }
}

ref start(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    try {
        warm_up_child_imports(f.owner);
        ref time = global(f.owner, st.names[s_time]);
        set_attr(self, st.names[s_starttime], call_method(time.get(), st.names[s_time]).get());
        // with managed_handlers.tasklog.consolidate_next_forked_logfile(): ...
        ref handlers = global(f.owner, st.names[s_managed_handlers]);
        ref tasklog = attr(handlers.get(), st.names[s_tasklog]);
        ref manager = call_method(tasklog.get(), st.names[s_consolidate_next_forked_logfile]);
        with_context(manager.get(), [&] {
            for_each_child(self, st,
                           [&](PyObject* p) { ref ignored = call_method(p, st.names[s_start]); });
        });
    } catch (const python_error&) {
        stop_and_reap(self, st);
        throw;
    }
    return ref::borrow(Py_None);
}

using grace_clock = std::chrono::steady_clock;

// Runs `step`; an error it raises is dropped (the clean-up must go on, and
// the exception that caused it is the one to report).
template <class read_step>
bool quietly(read_step&& step) {
    try {
        step();
        return true;
    } catch (const python_error&) {
        PyErr_Clear();
        return false;
    }
}

}  // namespace

collection_handle collection_of(PyObject* self, const module_state& st) {
    auto stored = [&]() -> std::optional<collection_handle> {
        PyObject* found = nullptr;
        check(PyObject_GetOptionalAttr(self, st.names[s__collection], &found));
        ref capsule = ref::steal(found);
        if (!capsule) return std::nullopt;
        if (!PyCapsule_IsValid(capsule.get(), collection_capsule))
            raise_format(PyExc_TypeError,
                         "Pcall._collection must be the call's own collection state, not %.200s",
                         Py_TYPE(capsule.get())->tp_name);
        auto* state =
            static_cast<collection_state*>(PyCapsule_GetPointer(capsule.get(), collection_capsule));
        return collection_handle(std::move(capsule), state);
    };
    if (auto existing = stored()) return std::move(*existing);

    auto* made = new collection_state;
    ref owner = ref::steal(PyCapsule_New(made, collection_capsule, destroy_collection));
    if (!owner) {
        delete made;
        throw python_error{};
    }
    made->reported = check(PySet_New(nullptr));
    made->records = check(PyDict_New());
    made->unindexed = check(PyList_New(0));
    set_attr(self, st.names[s__collection], owner.get());
    // Read back: when two threads make it at once, both use the one stored
    // (and an instance that does not keep it uses its own).
    if (auto existing = stored()) return std::move(*existing);
    return collection_handle(std::move(owner), made);
}

void stop_and_reap(PyObject* self, const module_state& st) {
    ref pending = ref::steal(PyErr_GetRaisedException());
    quietly([&] {
        bool terminate_sent = false;
        quietly([&] {
            const collection_handle c = collection_of(self, st);
            terminate_sent = std::exchange(c->terminate_sent, false);
        });
        ref stopping = check(PyList_New(0));
        quietly([&] {
            for_each_child(self, st, [&](PyObject* p) {
                quietly([&] {
                    if (attr(p, st.names[s_pid]).get() == Py_None) return;
                    // is_alive() also collects a child that has ended.
                    if (!truth(call_method(p, st.names[s_is_alive]).get())) return;
                    if (!terminate_sent) ref ignored = call_method(p, st.names[s_terminate]);
                    check(PyList_Append(stopping.get(), p));
                });
            });
        });
        const Py_ssize_t n = PyList_GET_SIZE(stopping.get());
        if (n > 0) quietly([&] { mark_stopped(self, st); });

        // A grace of one second in all, on a clock of our own: the module's
        // `time` may be rebound to anything.
        const auto deadline = grace_clock::now() + std::chrono::seconds(1);
        for (Py_ssize_t k = 0; k < n; ++k) {
            const auto left = std::chrono::duration<double>(deadline - grace_clock::now()).count();
            if (left <= 0) break;
            quietly([&] {
                ref timeout = check(PyFloat_FromDouble(left));
                ref ignored = check(PyObject_CallMethodOneArg(PyList_GET_ITEM(stopping.get(), k),
                                                              st.names[s_join], timeout.get()));
            });
        }
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* p = PyList_GET_ITEM(stopping.get(), k);
            quietly([&] {
                if (truth(call_method(p, st.names[s_is_alive]).get())) {
                    ref ignored = call_method(p, st.names[s_kill]);
                    ignored = call_method(p, st.names[s_join]);
                }
            });
        }
    });
    PyErr_SetRaisedException(pending.release());
}

const function_def pcall_def{"pcall", "Pcall.pcall", pcall_doc,
                             parameter_list{{"cls"}, "args", {}, "kwargs"}, bound<pcall>};
const function_def pids_def{"pids", "Pcall.pids", pids_doc, parameter_list{{"self"}}, bound<pids>};
const function_def start_def{"start", "Pcall.start", start_doc, parameter_list{{"self"}},
                             bound<start>};
const function_def terminate_def{"terminate", "Pcall.terminate", terminate_doc,
                                 parameter_list{{"self"}}, bound<terminate>};
const function_def kill_def{"kill", "Pcall.kill", kill_doc, parameter_list{{"self"}}, bound<kill>};
const function_def livings_def{"livings", "Pcall.livings", livings_doc, parameter_list{{"self"}},
                               bound<livings>};

}  // namespace ombrel::fanout
