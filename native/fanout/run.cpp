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
#include "support/gil.hpp"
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
    const unsigned forked_before = c->forks.forks();
    // The thread ended inside (at interpreter exit) leaves no child running,
    // as an error would (see below).
    const at_thread_end kill_left([&] {
        if (c->forks.forks() != forked_before) kill_left_children(c->forks);
    });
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
        // Only a start() that forked has children to stop: a second start()
        // refused at its first child leaves the first one's running.
        if (c->forks.forks() != forked_before) stop_and_reap(self, st);
        throw;
    }
    return ref::borrow(Py_None);
}

using grace_clock = std::chrono::steady_clock;

// How long the children that are asked to terminate are given in all, and
// how long their collection may take.
constexpr std::chrono::seconds grace{1};
constexpr std::chrono::seconds reap_bound{5};
// How many times the clean-up tries a step that a signal handler cuts short.
constexpr int attempts = 100;

// Runs `step`; an error it raises is dropped (the clean-up must go on, and
// the exception that caused it is the one to report).
template <class Step>
bool quietly(Step&& step) {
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
template <class Step>
bool persistently(Step&& step) {
    for (int attempt = 0; attempt < attempts; ++attempt)
        if (quietly(step)) return true;
    return false;
}

// One child to stop: its process object when Python knows it (borrowed
// from the list the clean-up holds: a std::vector frees its items in a
// noexcept frame, where no Python code may run).
struct stopping_child {
    pid_t pid;
    PyObject* process;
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

bool running(const stopping_child& c) noexcept {
    return look(c.pid) == child_state::running;
}

void pause_without_gil(const char* site) {
    const timespec slice{0, 1'000'000};
    without_gil(site, [&]() noexcept { ::nanosleep(&slice, nullptr); });
}

// SIGKILL to `pid` while it runs as a child of ours: a child that has ended
// is dead already, and one collected (gone) is no longer ours to signal.
void kill_if_running(pid_t pid) {
    if (look(pid) == child_state::running) ::kill(pid, SIGKILL);
}

// What the call's state knows of the clean-up: whether the time limit has
// already asked the children to terminate (taken: the next clean-up sends
// its own), and the pids the children reported, once every fork counted has
// reported (a child killed before it did is waited for no longer than the
// grace).
std::vector<pid_t> reported_pids(const collection_handle& call, bool& terminate_sent) {
    if (!call) return {};
    terminate_sent = std::exchange(call->terminate_sent, false);
    call->forks.close_writer();
    return call->forks.pids(true, grace);
}

// The child `p` of the call, when it has been started.
void add_started(std::vector<stopping_child>& children, PyObject* p, const module_state& st) {
    ref pid = attr(p, st.names[s_pid]);
    if (!PyLong_Check(pid.get())) return;  // never started
    const long value = PyLong_AsLong(pid.get());
    if (value <= 0) {
        PyErr_Clear();
        return;
    }
    children.push_back({static_cast<pid_t>(value), p});
}

// Every child of the call as Python knows it (from `processes`, a copy of
// `_processes` made here), added to `children`.
void children_to_stop(PyObject* self, const module_state& st, std::vector<stopping_child>& children,
                      ref& processes) {
    persistently(
        [&] { processes = check(PySequence_List(attr(self, st.names[s__processes]).get())); });
    const Py_ssize_t n = processes ? PyList_GET_SIZE(processes.get()) : 0;
    for (Py_ssize_t k = 0; k < n; ++k)
        persistently([&] { add_started(children, PyList_GET_ITEM(processes.get(), k), st); });
}

// The children that reported themselves and that Python does not know.
void add_reported(std::vector<stopping_child>& children, const std::vector<pid_t>& forked) {
    for (pid_t pid : forked) {
        const bool known = std::any_of(children.begin(), children.end(),
                                       [&](const stopping_child& c) { return c.pid == pid; });
        if (!known) children.push_back({pid, nullptr});
    }
}

// Asks the children that run to terminate, unless the time limit just did;
// true when any runs. Signals are sent here, not through Python: no handler
// can cut a step short and leave a child out.
bool terminate_running(const std::vector<stopping_child>& children, bool terminate_sent) {
    bool any_running = false;
    for (const stopping_child& c : children) {
        if (!running(c)) continue;
        any_running = true;
        if (!terminate_sent) ::kill(c.pid, SIGTERM);
    }
    return any_running;
}

// Waits out the grace, on a clock of our own (the module's `time` may be
// rebound to anything), while any child runs.
void wait_out_grace(const std::vector<stopping_child>& children) {
    const auto grace_end = grace_clock::now() + grace;
    while (std::any_of(children.begin(), children.end(), running) && grace_clock::now() < grace_end)
        pause_without_gil("stop.grace");
}

void kill_running(const std::vector<stopping_child>& children) {
    for (const stopping_child& c : children)
        if (running(c)) ::kill(c.pid, SIGKILL);
}

// One look at a child to collect: one with a process object through it
// (multiprocessing then knows it ended), any other one here. True while it
// is to be looked at again.
bool still_reaping(stopping_child& c, const module_state& st) {
    switch (look(c.pid)) {
        case child_state::gone: c.done = true; return false;
        case child_state::ended:
            if (c.process) {
                quietly([&] { ref ignored = call_method(c.process, st.names[s_is_alive]); });
            } else {
                int status = 0;
                ::waitpid(c.pid, &status, WNOHANG);
            }
            return true;  // looked at again on the next round
        case child_state::running: return true;
    }
    return false;
}

// Collects every child. A killed child ends at once unless it sleeps in the
// kernel; the bound keeps a clean-up from hanging on one.
void reap(std::vector<stopping_child>& children, const module_state& st) {
    const auto reap_end = grace_clock::now() + reap_bound;
    for (;;) {
        bool waiting = false;
        for (stopping_child& c : children)
            if (!c.done && still_reaping(c, st)) waiting = true;
        if (!waiting || grace_clock::now() >= reap_end) return;
        pause_without_gil("stop.reap");
    }
}

}  // namespace

void kill_left_children(const fork_watch& forks) {
    forks.each_pid_at_thread_end(grace, kill_if_running);
}

void stop_and_reap(PyObject* self, const module_state& st) {
    ref pending = ref::steal(PyErr_GetRaisedException());
    bool terminate_sent = false;
    collection_handle call;
    std::vector<stopping_child> children;
    // The thread ended on the way (at interpreter exit) leaves none running.
    const at_thread_end kill_left([&] {
        for (const stopping_child& c : children)
            if (!c.done) kill_if_running(c.pid);
        if (call) kill_left_children(call->forks);
    });
    quietly([&] { call = collection_of(self, st); });
    ref processes;
    // Python's pids first: a child that never reports is stopped all the same.
    children_to_stop(self, st, children, processes);
    add_reported(children, reported_pids(call, terminate_sent));
    if (terminate_running(children, terminate_sent)) persistently([&] { mark_stopped(self, st); });
    wait_out_grace(children);
    kill_running(children);
    reap(children, st);
    processes.reset();  // with no error set, should a reference be the last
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
