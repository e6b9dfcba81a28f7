#include "fanout/fork_watch.hpp"

#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "support/gil.hpp"

namespace ombrel::fanout {
namespace {

// Read in the at-fork handlers, in the child too: initial-exec TLS is a
// plain load, safe where only async-signal-safe calls are allowed.
thread_local fork_gate* armed [[gnu::tls_model("initial-exec")]] = nullptr;

// Faults the thread causes itself: blocking them would turn a crash into a
// hang or a silent kill.
constexpr int synchronous_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// The longest single wait for a report: short, since a report follows its
// fork at once, and nothing else (no signal, no time limit) is watched.
constexpr long long report_slice_ms = 50;

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

void fork_gate::after_fork_in_parent() noexcept {
    if (fork_gate* g = armed) ++g->watch_.forks_;
}

// Runs in the child before fork() returns there: async-signal-safe calls only.
void fork_gate::after_fork_in_child() noexcept {
    fork_gate* g = armed;
    if (g == nullptr) return;
    armed = nullptr;
    const int saved_errno = errno;
    if (g->main_thread_) {
        // The kernel sends this when the forking thread ends; for the main
        // thread that is the parent's end. A parent that died before the
        // request was made is no longer our parent.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != g->parent_) ::_exit(1);
    }
    const pid_t me = ::getpid();
    // One write under PIPE_BUF is atomic: reports never interleave.
    while (::write(g->watch_.writer_, &me, sizeof me) < 0 && errno == EINTR) {
    }
    // None of the pipes is this child's business; the outermost gate holds
    // the mask from before any of them blocked signals.
    const sigset_t* restore = nullptr;
    for (fork_gate* gate = g; gate != nullptr; gate = gate->outer_) {
        ::close(gate->watch_.writer_);
        ::close(gate->watch_.reader_);
        if (gate->masked_) restore = &gate->restore_;
    }
    if (restore != nullptr) ::pthread_sigmask(SIG_SETMASK, restore, nullptr);
    errno = saved_errno;
}

void install_fork_handlers() {
    // Handlers stay registered in forked children, and so does this flag.
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(nullptr, fork_gate::after_fork_in_parent, fork_gate::after_fork_in_child);
    });
}

fork_watch::~fork_watch() {
    close_fd(reader_);
    close_fd(writer_);
}

bool fork_watch::open() noexcept {
    if (writer_ >= 0) return true;
    read_available();
    close_fd(reader_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    reader_ = fds[0];
    writer_ = fds[1];
    return true;
}

void fork_watch::close_writer() noexcept {
    close_fd(writer_);
}

void fork_watch::read_available() noexcept {
    if (reader_ < 0) return;
    pid_t buffer[256];
    for (;;) {
        const ssize_t got = ::read(reader_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // End of file: every writer is gone; nothing more can come.
            if (got == 0 && writer_ < 0) close_fd(reader_);
            return;
        }
        for (ssize_t k = 0; k < got / static_cast<ssize_t>(sizeof(pid_t)); ++k) {
            if (std::find(pids_.begin(), pids_.end(), buffer[k]) == pids_.end())
                pids_.push_back(buffer[k]);
        }
    }
}

std::vector<pid_t> fork_watch::pids(bool wait, std::chrono::milliseconds limit) {
    read_available();
    if (!wait || reader_ < 0 || pids_.size() >= forks_) return pids_;
    // A child reports right after the fork, so this is a short wait for one
    // not yet scheduled; the limit covers a child killed before it reported.
    // No Python code runs here, and no signal check: the clean-up that asks
    // has an exception to keep.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (reader_ >= 0 && pids_.size() < forks_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Waits without the GIL; the state is only touched with it, since
        // another thread's clean-up of the same call may be here too.
        pollfd p{reader_, POLLIN, 0};
        const int slice = static_cast<int>(std::min<long long>(left.count(), report_slice_ms));
        without_gil("fork_watch.wait", [&]() noexcept { return ::poll(&p, 1, slice); });
        read_available();
    }
    return pids_;
}

void fork_watch::each_pid_at_thread_end(std::chrono::milliseconds limit,
                                        void (*each)(pid_t)) const {
    for (pid_t pid : pids_) each(pid);
    if (reader_ < 0) return;
    std::size_t reported = pids_.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t buffer[256];
        const ssize_t got = ::read(reader_, buffer, sizeof buffer);
        if (got > 0) {
            const auto n = static_cast<std::size_t>(got) / sizeof(pid_t);
            for (std::size_t k = 0; k < n; ++k) each(buffer[k]);
            reported += n;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // The end (every writer gone), a read that fails, or all reported.
        if (got == 0 || errno != EAGAIN || reported >= forks_) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{reader_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), report_slice_ms)));
    }
}

fork_gate::fork_gate(fork_watch& watch) noexcept
    : watch_(watch),
      outer_(armed),
      parent_(::getpid()),
      main_thread_(::gettid() == parent_),
      masked_(false) {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int s : synchronous_signals) sigdelset(&blocked, s);
    masked_ = ::pthread_sigmask(SIG_BLOCK, &blocked, &restore_) == 0;
    armed = this;
}

fork_gate::~fork_gate() {
    armed = outer_;
    if (masked_) ::pthread_sigmask(SIG_SETMASK, &restore_, nullptr);
}

}  // namespace ombrel::fanout
