// Pcall: starting, controlling and looking at the children, and stopping
// them when a call gives up.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "fanout/pcall.hpp"
#include "support/context.hpp"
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

ref start(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    const collection_handle c = collection_of(self, st);
    try {
        if (!c->forks.open()) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw python_error{};
        }
        ref time = global(f.owner, st.names[s_time]);
        set_attr(self, st.names[s_starttime], call_method(time.get(), st.names[s_time]).get());
        // with managed_handlers.tasklog.consolidate_next_forked_logfile(): ...
        ref handlers = global(f.owner, st.names[s_managed_handlers]);
        ref tasklog = attr(handlers.get(), st.names[s_tasklog]);
        ref manager = call_method(tasklog.get(), st.names[s_consolidate_next_forked_logfile]);
        with_context(manager.get(), [&] {
            for_each_child(self, st, [&](PyObject* p) {
                {
                    const fork_gate gate(c->forks);
                    ref ignored = call_method(p, st.names[s_start]);
                }
                // A signal that came while blocked is handled here, between
                // two children, where its exception leaves start() whole.
                check(PyErr_CheckSignals());
            });
        });
        c->forks.close_writer();
    } catch (const python_error&) {
        c->forks.close_writer();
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
        // A signal that came meanwhile (the clean-up waits without the GIL)
        // has its handler run now, not at the step's first bytecode, where
        // its exception would cut the step short every time. The clean-up's
        // own exception is set aside, not pending, while this runs.
        if (PyErr_CheckSignals() < 0) PyErr_Clear();
        step();
        return true;
    } catch (const python_error&) {
        PyErr_Clear();
        return false;
    }
}

// Like quietly(), but a step cut short (by a signal handler that keeps
// raising, say) is tried again a few times before it is given up.
template <class read_step>
bool persistently(read_step&& step) {
    for (int attempt = 0; attempt < 100; ++attempt)
        if (quietly(step)) return true;
    return false;
}

// One child to stop: its process object when Python knows it.
struct stopping_child {
    pid_t pid;
    ref process;
    bool done = false;
};

enum class child_state { running, ended, gone };

// Looks without collecting, so that a child with a Popen is still collected
// through it. `gone`: not a child of ours to wait for (already collected,
// or its pid means nothing here): it must not be signalled.
child_state look(pid_t pid) noexcept {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return child_state::gone;
    return info.si_pid == 0 ? child_state::running : child_state::ended;
}

void pause_without_gil() noexcept {
    Py_BEGIN_ALLOW_THREADS
    const timespec slice{0, 1'000'000};
    ::nanosleep(&slice, nullptr);
    Py_END_ALLOW_THREADS
}

// Every child of the call, as Python knows it or as it reported itself.
std::vector<stopping_child> children_to_stop(PyObject* self, const module_state& st,
                                             const std::vector<pid_t>& forked) {
    std::vector<stopping_child> children;
    ref processes;
    persistently([&] {
        processes = check(PySequence_List(attr(self, st.names[s__processes]).get()));
    });
    const Py_ssize_t n = processes ? PyList_GET_SIZE(processes.get()) : 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* p = PyList_GET_ITEM(processes.get(), k);
        persistently([&] {
            ref pid = attr(p, st.names[s_pid]);
            if (!PyLong_Check(pid.get())) return;  // never started
            const long value = PyLong_AsLong(pid.get());
            if (value <= 0) {
                PyErr_Clear();
                return;
            }
            children.push_back({static_cast<pid_t>(value), ref::borrow(p)});
        });
    }
    for (pid_t pid : forked) {
        const bool known = std::any_of(children.begin(), children.end(),
                                       [&](const stopping_child& c) { return c.pid == pid; });
        if (!known) children.push_back({pid, ref{}});
    }
    return children;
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
    bool terminate_sent = false;
    std::vector<pid_t> forked;
    quietly([&] {
        const collection_handle c = collection_of(self, st);
        terminate_sent = std::exchange(c->terminate_sent, false);
        c->forks.close_writer();
        forked = c->forks.pids(true, 1.0);
    });
    std::vector<stopping_child> children = children_to_stop(self, st, forked);

    // Signals are sent here, not through Python: no handler can cut a step
    // short and leave a child out.
    bool any_running = false;
    for (const stopping_child& c : children) {
        if (look(c.pid) != child_state::running) continue;
        any_running = true;
        if (!terminate_sent) ::kill(c.pid, SIGTERM);
    }
    if (any_running) persistently([&] { mark_stopped(self, st); });

    // A grace of one second in all, on a clock of our own: the module's
    // `time` may be rebound to anything.
    const auto grace_end = grace_clock::now() + std::chrono::seconds(1);
    auto someone_running = [&] {
        return std::any_of(children.begin(), children.end(), [](const stopping_child& c) {
            return look(c.pid) == child_state::running;
        });
    };
    while (someone_running() && grace_clock::now() < grace_end) pause_without_gil();
    for (const stopping_child& c : children)
        if (look(c.pid) == child_state::running) ::kill(c.pid, SIGKILL);

    // Collect: a child with a process object through it (multiprocessing
    // then knows it ended), any other one here. A killed child ends at once
    // unless it sleeps in the kernel; the bound keeps a clean-up from
    // hanging on one.
    const auto reap_end = grace_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool waiting = false;
        for (stopping_child& c : children) {
            if (c.done) continue;
            switch (look(c.pid)) {
                case child_state::gone:
                    c.done = true;
                    break;
                case child_state::ended:
                    if (c.process) {
                        quietly([&] {
                            ref ignored = call_method(c.process.get(), st.names[s_is_alive]);
                        });
                    } else {
                        int status = 0;
                        ::waitpid(c.pid, &status, WNOHANG);
                    }
                    waiting = true;  // looked at again on the next round
                    break;
                case child_state::running:
                    waiting = true;
                    break;
            }
        }
        if (!waiting || grace_clock::now() >= reap_end) break;
        pause_without_gil();
    }
    children.clear();  // with no error set, should a reference be the last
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
