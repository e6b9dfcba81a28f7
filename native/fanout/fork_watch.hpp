// Knowing every child that start() forks, without Python's help.
//
// A failure can come right after os.fork() returns in the parent, before
// multiprocessing stores the child's Popen: Python then never learns the
// child's pid. So each child of the call reports its own pid, from a
// pthread_atfork child handler that runs before any Python code in the
// child, on a pipe of the call; the parent's handler counts those forks, so
// the clean-up knows how many reports to wait for. A child of the call is
// the one fork that multiprocessing's launcher makes for the process object
// being started: forks made meanwhile by other code (an at-fork hook, a
// start() override, a stream's flush()) are none of the call's business.
#pragma once

#include <Python.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <vector>

#include "support/noncopyable.hpp"

namespace ombrel::fanout {

// The pids reported by the children of one call.
class fork_watch : noncopyable {
public:
    fork_watch() = default;
    ~fork_watch();

    // Opens the report pipe for a start(); false (errno set) if it cannot.
    bool open() noexcept;
    // The parent will fork no more for this call: its own write end goes,
    // so the read end sees the end once every child has reported.
    void close_writer() noexcept;
    // Every pid reported so far. With `wait`, first waits (at most
    // `limit`, without the GIL) until every fork counted has reported.
    std::vector<pid_t> pids(bool wait, std::chrono::milliseconds limit);
    // For a thread that is being ended (a forced unwind, without the GIL):
    // calls `each` with every pid reported, those still in the pipe too,
    // waiting at most `limit` for forks counted and not yet reported. What
    // it reads from the pipe stays its own: it changes nothing that another
    // thread of the call reads.
    void each_pid_at_thread_end(std::chrono::milliseconds limit, const std::vector<pid_t>& skip,
                                void (*each)(pid_t)) const;
    // How many forks have been counted.
    unsigned forks() const noexcept { return forks_; }

private:
    friend class fork_gate;
    void read_available() noexcept;

    int reader_ = -1;
    int writer_ = -1;
    unsigned forks_ = 0;
    std::vector<pid_t> pids_;
};

// While one lives in the thread that runs Python's signal handlers, every
// signal whose action is one of the interpreter's handlers is recorded
// instead, whichever thread takes it, by a handler that does nothing else,
// and raised again when the outermost one ends (a start() inside a start()
// defers to the outer one), so that Python's handler runs between two
// children, where its exception leaves start() whole, and never inside an
// at-fork hook, where it would be handed to sys.unraisablehook and lost. No
// signal is blocked meanwhile: what the code inside spawns gets the caller's
// mask, and a child forked meanwhile gets the original actions back in the
// at-fork child handler. Elsewhere it does nothing (Python runs its handlers
// in the main thread only).
class signal_deferral : noncopyable {
public:
    signal_deferral() noexcept;
    ~signal_deferral();

private:
    bool entered_;
    pid_t process_;
};

// While one lives, the fork that multiprocessing's launcher makes in this
// thread for `process` (the launcher's code is `launcher`, its parameter
// `process_var`) is counted and reported to `watch`; other forks are not.
// Only inside fork() itself are signals blocked: each child the call makes
// reports its pid, adopts the orphans of its tree, and when forked from the
// process's main thread asks to be killed with its descendants when its
// parent dies, before its mask is restored. Every child
// forked while one lives forgets the call's pipes. Nested gates (a start()
// inside a start()) stack. The objects are borrowed: start() holds them.
class fork_gate : noncopyable {
public:
    fork_gate(fork_watch& watch, PyObject* process, PyObject* launcher,
              PyObject* process_var) noexcept;
    ~fork_gate();

private:
    friend void install_fork_handlers();
    static void before_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;
    // The gate of this thread whose process the fork in progress launches.
    static fork_gate* launching() noexcept;

    fork_watch& watch_;
    fork_gate* outer_;
    PyObject* process_;
    PyObject* launcher_;
    PyObject* process_var_;
    pid_t parent_;
    bool main_thread_;
};

// Installs the at-fork handlers, once per process.
void install_fork_handlers();

}  // namespace ombrel::fanout
