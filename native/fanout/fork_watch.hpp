// Knowing every child that start() forks, without Python's help.
//
// A signal handler can raise right after os.fork() returns in the parent,
// before multiprocessing stores the child's Popen: Python then never learns
// the child's pid. So each child reports its own pid, from a pthread_atfork
// child handler that runs before any Python code in the child, on a pipe of
// the call; the parent's handler counts the forks, so the clean-up knows how
// many reports to wait for.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <vector>

namespace ombrel::fanout {

// The pids reported by the children of one call.
class fork_watch {
public:
    fork_watch() = default;
    fork_watch(const fork_watch&) = delete;
    fork_watch& operator=(const fork_watch&) = delete;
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
    void each_pid_at_thread_end(std::chrono::milliseconds limit, void (*each)(pid_t)) const;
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

// While one lives, forks made by this thread are counted and reported to
// `watch`, and every asynchronous signal is blocked in this thread, so that
// no Python signal handler runs inside the fork's at-fork hooks (where its
// exception would be printed and lost) or between the fork and the storing
// of the child's Popen. Each child restores the mask and, when forked from
// the process's main thread, asks to be killed when its parent dies, all
// before Python code runs there. Nested gates (a start() inside a start())
// stack.
class fork_gate {
public:
    explicit fork_gate(fork_watch& watch) noexcept;
    fork_gate(const fork_gate&) = delete;
    fork_gate& operator=(const fork_gate&) = delete;
    ~fork_gate();

private:
    friend void install_fork_handlers();
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    fork_watch& watch_;
    fork_gate* outer_;
    pid_t parent_;
    bool main_thread_;
    bool masked_;
    sigset_t restore_;
};

// Installs the at-fork handlers, once per process.
void install_fork_handlers();

}  // namespace ombrel::fanout
