// Stopping and reaping the children of a call that gives up, and the time
// limit's hold on what they started: each step reaches the descendants
// before the children, and a child is signalled only while it is still the
// call's.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "fanout/descendants.hpp"
#include "fanout/pcall.hpp"
#include "fanout/pinned_process.hpp"
#include "support/gil.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

using grace_clock = std::chrono::steady_clock;

// How long the children that are asked to terminate are given in all, and
// how long their collection may take.
constexpr std::chrono::seconds grace{1};
constexpr std::chrono::seconds reap_bound{5};
// How often the grace looks again for descendants (a look reads /proc).
constexpr std::chrono::milliseconds rescan_period{20};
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
// noexcept frame, where no Python code may run). `done`: collected, or no
// child of ours to wait for; its pid is not looked at again.
struct stopping_child {
    pid_t pid;
    PyObject* process;
    bool done = false;
    bool paused = false;  // stopped (SIGSTOP) by the clean-up
};

bool running(const stopping_child& c) noexcept {
    return !c.done && look(c.pid) == child_state::running;
}

void pause_without_gil(const char* site) {
    const timespec slice{0, 1'000'000};
    without_gil(site, [&]() noexcept { ::nanosleep(&slice, nullptr); });
}

bool reaped_here(const collection_handle& c, pid_t pid) noexcept {
    return c && std::find(c->reaped.begin(), c->reaped.end(), pid) != c->reaped.end();
}

// Whether the child `c` is still the call's, with its process pinned by
// the caller first: a child whose process object has an exit code, or that
// this module has collected, has been collected, and its pid may name
// another process now (`c` is then done). Pinning before the check means a
// collection made meanwhile (by another thread) cannot hand the signal
// that follows to a process that got the pid since. An exit code that
// cannot be read leaves the child unsignalled.
bool still_ours(stopping_child& c, const collection_handle& call, const module_state& st) {
    bool collected = false, read = true;
    if (c.process) {
        read = persistently(
            [&] { collected = attr(c.process, st.names[s_exitcode]).get() != Py_None; });
    } else {
        collected = reaped_here(call, c.pid);
    }
    if (collected) c.done = true;
    return read && !collected;
}

// Sends `sig` to the child `c` while it runs and is still the call's.
void signal_if_ours(stopping_child& c, int sig, const collection_handle& call,
                    const module_state& st) {
    if (c.done) return;
    const pinned_process pinned(c.pid);
    if (pinned.absent()) return;
    if (still_ours(c, call, st) && pinned.look() == child_state::running) pinned.send(sig);
}

// What the call's state knows of the clean-up: whether the time limit has
// already asked the children to terminate (taken: the next clean-up sends
// its own), what they had started then, and the pids
// the children reported, once every fork counted has reported (a child
// killed before it did is waited for no longer than the grace).
std::vector<pid_t> reported_pids(const collection_handle& c, bool& terminate_sent,
                                 descendant_tree& held) {
    if (!c) return {};
    terminate_sent = std::exchange(c->terminate_sent, false);
    held = std::exchange(c->descendants, {});
    c->forks.close_writer();
    return c->forks.pids(true, grace);
}

// A child's copy of the call (or one in a process a target forked): its
// children are not this process's to stop. Looked at before any step of the
// clean-up, which would run a pending signal's handler and drop its
// exception; a state that cannot be read is the clean-up's to deal with.
bool started_elsewhere(PyObject* self, const module_state& st) {
    try {
        return collection_of(self, st)->started_elsewhere();
    } catch (const python_error&) {
        PyErr_Clear();
        return false;
    }
}

// The pid of the child `p`, or 0 when it has not been started.
pid_t started_pid(PyObject* p, const module_state& st) {
    ref pid = attr(p, st.names[s_pid]);
    if (!PyLong_Check(pid.get())) return 0;  // never started
    const long value = PyLong_AsLong(pid.get());
    if (value <= 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<pid_t>(value);
}

// The child `p` of the call, when it has been started and is not yet
// collected (its pid may name another process then); `known` takes its pid
// either way. An exit code that cannot be read is taken for none: the child
// is waited for, but not signalled unless one is read then.
void add_started(std::vector<stopping_child>& children, std::vector<pid_t>& known, PyObject* p,
                 const module_state& st) {
    pid_t pid = 0;
    persistently([&] { pid = started_pid(p, st); });
    if (pid == 0) return;
    known.push_back(pid);
    bool collected = false;
    persistently([&] { collected = attr(p, st.names[s_exitcode]).get() != Py_None; });
    if (!collected) children.push_back({pid, p});
}

// Every child of the call not yet collected, as Python knows it (from
// `processes`, a copy of `_processes` made here), added to `children`;
// `known` takes every pid Python knows, collected or not.
void children_to_stop(PyObject* self, const module_state& st, std::vector<stopping_child>& children,
                      std::vector<pid_t>& known, ref& processes) {
    persistently(
        [&] { processes = check(PySequence_List(attr(self, st.names[s__processes]).get())); });
    const Py_ssize_t n = processes ? PyList_GET_SIZE(processes.get()) : 0;
    for (Py_ssize_t k = 0; k < n; ++k)
        add_started(children, known, PyList_GET_ITEM(processes.get(), k), st);
}

// The children that reported themselves, that Python does not know and
// that this module has not collected.
void add_reported(std::vector<stopping_child>& children, const std::vector<pid_t>& known,
                  const collection_handle& call, const std::vector<pid_t>& forked) {
    for (pid_t pid : forked) {
        if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
        if (!reaped_here(call, pid)) children.push_back({pid, nullptr});
    }
}

// Asks the children that run to terminate, unless the time limit just did;
// true when any runs. Signals are sent here, not through Python: no handler
// can cut a step short and leave a child out.
bool terminate_running(std::vector<stopping_child>& children, bool terminate_sent,
                       const collection_handle& call, const module_state& st) {
    bool any_running = false;
    for (stopping_child& c : children) {
        if (!running(c)) continue;
        any_running = true;
        if (!terminate_sent) signal_if_ours(c, SIGTERM, call, st);
    }
    return any_running;
}

// Stops (SIGSTOP) a child that runs, so that it neither forks nor reacts to
// the end of what it started while its descendants are signalled: what a
// child forks after the last look at its tree is left to init when the
// child ends. A fork under way when the signal comes is undone. A child
// stopped already, by someone else, is left as it is.
// No Python code runs here: `pid` is a child not collected when the caller
// last looked (its process object had no exit code), and it is pinned
// before it is looked at again.
bool pause(pid_t pid) noexcept {
    const pinned_process pinned(pid);
    if (pinned.absent() || pinned.look() != child_state::running || is_stopped(pid)) return false;
    pinned.send(SIGSTOP);
    return true;
}

// Stops the children that run and are still the call's. Their exit codes
// are read again first: a child collected since the last look (by another
// thread, during the grace) may have handed its pid to another process,
// which a stop would leave stopped for good (the kill that follows skips
// it).
void pause_running(std::vector<stopping_child>& children, const collection_handle& call,
                   const module_state& st) {
    for (stopping_child& c : children) {
        if (c.done || c.paused) continue;
        const pinned_process pinned(c.pid);
        if (pinned.absent() || pinned.look() != child_state::running || is_stopped(c.pid)) continue;
        if (!still_ours(c, call, st)) continue;
        pinned.send(SIGSTOP);
        c.paused = true;
    }
}

// Lets go on the children stopped here, so that a SIGTERM handler of theirs
// runs (a stopped child keeps its SIGTERM pending).
void resume_paused(std::vector<stopping_child>& children) noexcept {
    for (stopping_child& c : children) {
        if (c.paused && !c.done) {
            const pinned_process pinned(c.pid);
            if (!pinned.absent() && pinned.look() == child_state::running) pinned.send(SIGCONT);
        }
        c.paused = false;
    }
}

// The children not yet collected, whose pids still name them: their
// descendants may be signalled.
std::vector<pid_t> uncollected(const std::vector<stopping_child>& children) {
    std::vector<pid_t> pids;
    for (const stopping_child& c : children)
        if (!c.done && look(c.pid) != child_state::gone) pids.push_back(c.pid);
    return pids;
}

// Sends `sig` to the descendants of the children not yet collected. Memory
// running out leaves them out; the children's own steps still come.
void stop_descendants(descendant_tree& descendants, int sig,
                      const std::vector<stopping_child>& children) {
    try {
        descendants.stop(sig, uncollected(children));
    } catch (const std::exception&) {
    }
}

// Waits out the grace, on a clock of our own (the module's `time` may be
// rebound to anything), while any child or descendant runs; a descendant
// forked meanwhile is asked to terminate too.
void wait_out_grace(const std::vector<stopping_child>& children, descendant_tree& descendants) {
    const auto grace_end = grace_clock::now() + grace;
    auto next_scan = grace_clock::now() + rescan_period;
    while ((std::any_of(children.begin(), children.end(), running) || descendants.any_running()) &&
           grace_clock::now() < grace_end) {
        pause_without_gil("stop.grace");
        if (grace_clock::now() < next_scan) continue;
        stop_descendants(descendants, SIGTERM, children);
        next_scan = grace_clock::now() + rescan_period;
    }
}

void kill_running(std::vector<stopping_child>& children, const collection_handle& call,
                  const module_state& st) {
    for (stopping_child& c : children)
        if (running(c)) signal_if_ours(c, SIGKILL, call, st);
}

// One look at a child to collect: one with a process object through it
// (multiprocessing then knows it ended), any other one here. True while it
// is to be looked at again.
bool still_reaping(stopping_child& c, const collection_handle& call, const module_state& st) {
    if (!c.process && reaped_here(call, c.pid)) {
        c.done = true;  // by another thread's clean-up
        return false;
    }
    switch (look(c.pid)) {
        case child_state::gone: c.done = true; return false;
        case child_state::ended:
            if (c.process) {
                quietly([&] {
                    if (truth(call_method(c.process, st.names[s_is_alive]).get())) return;
                    // Collected: the pid is no longer the child's to look at.
                    if (attr(c.process, st.names[s_exitcode]).get() != Py_None) c.done = true;
                });
                return !c.done;
            }
            {
                int status = 0;
                if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                    c.done = true;
                    if (call) call->reaped.push_back(c.pid);
                    return false;
                }
            }
            return true;  // looked at again on the next round
        case child_state::running: return true;
    }
    return false;
}

// Collects every child. A killed child ends at once unless it sleeps in the
// kernel; the bound keeps a clean-up from hanging on one.
void reap(std::vector<stopping_child>& children, const collection_handle& call,
          const module_state& st) {
    const auto reap_end = grace_clock::now() + reap_bound;
    for (;;) {
        bool waiting = false;
        for (stopping_child& c : children)
            if (!c.done && still_reaping(c, call, st)) waiting = true;
        if (!waiting || grace_clock::now() >= reap_end) return;
        pause_without_gil("stop.reap");
    }
}

}  // namespace

void hold_descendants(collection_state& c, const std::vector<pid_t>& living) {
    // No Python code runs here, so no handler's exception can take the time
    // limit's place, and no child stays stopped while Python code (a log
    // handler) runs: a stopped child cannot take its parent-death signal.
    // `living`: the children `livings` gave just now, not collected (their
    // pids still name them).
    std::vector<pid_t> paused;
    try {
        paused.reserve(living.size());
        std::vector<pid_t> roots;
        for (pid_t pid : living) {
            if (look(pid) == child_state::gone) continue;
            roots.push_back(pid);
            if (pause(pid)) paused.push_back(pid);
        }
        // The children's end would leave what they started to init: found
        // now, and asked to terminate, before the children are; the clean-up
        // that follows looks again and kills what is left.
        c.descendants.stop(SIGTERM, roots);
        c.descendants.hold(roots);
    } catch (const std::exception&) {
    }
    // Asked to terminate while stopped, then let go on: a child ends before
    // it sees its tool end (terminate() asks again, as it always does).
    for (pid_t pid : paused) {
        const pinned_process pinned(pid);
        if (pinned.absent()) continue;
        pinned.send(SIGTERM);
        pinned.send(SIGCONT);
    }
}

void kill_left_children(const fork_watch& forks, const std::vector<pid_t>& known) {
    forks.each_pid_at_thread_end(grace, known, kill_if_running);
}

void stop_and_reap(PyObject* self, const module_state& st) {
    ref pending = ref::steal(PyErr_GetRaisedException());
    if (started_elsewhere(self, st)) return PyErr_SetRaisedException(pending.release());
    bool terminate_sent = false;
    collection_handle call;
    std::vector<stopping_child> children;
    std::vector<pid_t> known;
    // The thread ended on the way (at interpreter exit) leaves none running:
    // the children listed that are not collected, and those that reported
    // themselves and that Python does not know.
    const at_thread_end kill_left([&] {
        for (const stopping_child& c : children)
            if (!c.done) kill_if_running(c.pid);
        if (call) kill_left_children(call->forks, known);
    });
    persistently([&] { call = collection_of(self, st); });
    ref processes;
    // Python's pids first: a child that never reports is stopped all the same.
    children_to_stop(self, st, children, known, processes);
    descendant_tree descendants;
    add_reported(children, known, call, reported_pids(call, terminate_sent, descendants));
    // Each step reaches the descendants before the children: a child that
    // ends leaves its orphans to init, out of reach.
    pause_running(children, call, st);
    stop_descendants(descendants, SIGTERM, children);
    const bool asked = terminate_running(children, terminate_sent, call, st);
    resume_paused(children);
    if (asked) persistently([&] { mark_stopped(self, st); });
    wait_out_grace(children, descendants);
    pause_running(children, call, st);
    stop_descendants(descendants, SIGKILL, children);
    kill_running(children, call, st);
    reap(children, call, st);
    persistently([&] { take_child_logs(self, st); });
    processes.reset();  // with no error set, should a reference be the last
    call = collection_handle();
    PyErr_SetRaisedException(pending.release());
}

}  // namespace ombrel::fanout
