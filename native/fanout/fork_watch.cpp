#include "fanout/fork_watch.hpp"

#include <Python.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "fanout/descendants.hpp"
#include "support/gil.hpp"

namespace ombrel::fanout {
namespace {

// Read in the at-fork handlers, in the child too: initial-exec TLS is a
// plain load, safe where only async-signal-safe calls are allowed.
thread_local fork_gate* armed [[gnu::tls_model("initial-exec")]] = nullptr;
// This thread's fork in progress holds `fork_lock` (from the prepare
// handler to the parent's or the child's).
thread_local bool forking [[gnu::tls_model("initial-exec")]] = false;

// Faults the thread causes itself: blocking them would turn a crash into a
// hang or a silent kill, and a deferred one would fault again at once.
// SIGABRT comes from abort(), which raises it again at its default action.
constexpr int synchronous_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

bool synchronous(int s) noexcept {
    return std::find(std::begin(synchronous_signals), std::end(synchronous_signals), s) !=
           std::end(synchronous_signals);
}

// Signals 1..64, the most Linux has, one bit each.
constexpr int max_signal = 64;
using signal_bits = std::uint64_t;
static_assert(std::atomic<signal_bits>::is_always_lock_free);

// Guards `deferral` and `fork_state`: taken by every fork in the process
// (from the prepare handler to the parent's or child's), so a child never
// copies them half-written, and by the main thread while it swaps actions.
// Never held while Python code runs, nor while waiting for anything.
pthread_mutex_t fork_lock = PTHREAD_MUTEX_INITIALIZER;

// The signal actions swapped for the recorder while the main thread defers.
struct {
    int depth = 0;  // signal_deferral objects alive
    struct sigaction original[max_signal + 1];
    bool swapped[max_signal + 1] = {};
} deferral;

// The signals the recorder took, to be raised again.
std::atomic<signal_bits> recorded{0};

// The fork in progress: the mask to restore after it, and the gate whose
// child it makes.
struct {
    bool masked = false;
    sigset_t restore;
    fork_gate* counted = nullptr;
} fork_state;

void record_signal(int s) noexcept {
    if (s > 0 && s <= max_signal)
        recorded.fetch_or(signal_bits{1} << (s - 1), std::memory_order_relaxed);
}

// The interpreter's own handlers: plain handlers in the object that holds
// the C API (the signal module's, and faulthandler's on a user signal). The
// last one found is remembered: it is nearly always the same.
bool interpreter_handler(const struct sigaction& action) noexcept {
    using handler = void (*)(int);
    static std::atomic<handler> known{nullptr};
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler == SIG_DFL ||
        action.sa_handler == SIG_IGN || action.sa_handler == record_signal)
        return false;
    if (action.sa_handler == known.load(std::memory_order_relaxed)) return true;
    Dl_info interpreter{}, info{};
    if (::dladdr(reinterpret_cast<void*>(&PyErr_CheckSignals), &interpreter) == 0 ||
        ::dladdr(reinterpret_cast<void*>(action.sa_handler), &info) == 0 ||
        info.dli_fbase != interpreter.dli_fbase)
        return false;
    known.store(action.sa_handler, std::memory_order_relaxed);
    return true;
}

// The recorder takes the place of every interpreter handler. The actions are
// looked at first, without the lock (dladdr takes the loader's), then
// swapped under it, each only if still the one looked at.
[[gnu::noinline]] void swap_in_recorder() noexcept {
    using handler = void (*)(int);
    handler found[max_signal + 1] = {};
    for (int s = 1; s <= std::min(SIGRTMAX, max_signal); ++s) {
        if (s == SIGKILL || s == SIGSTOP || synchronous(s)) continue;
        struct sigaction current{};
        if (::sigaction(s, nullptr, &current) == 0 && interpreter_handler(current))
            found[s] = current.sa_handler;
    }
    struct sigaction recorder{};
    recorder.sa_handler = record_signal;
    sigfillset(&recorder.sa_mask);
    recorder.sa_flags = SA_RESTART | SA_ONSTACK;
    ::pthread_mutex_lock(&fork_lock);
    if (deferral.depth++ == 0) {
        for (int s = 1; s <= max_signal; ++s) {
            struct sigaction previous{};
            if (found[s] == nullptr || ::sigaction(s, &recorder, &previous) != 0) continue;
            if (previous.sa_handler != found[s] || (previous.sa_flags & SA_SIGINFO) != 0) {
                ::sigaction(s, &previous, nullptr);  // changed meanwhile: not ours to defer
                continue;
            }
            deferral.original[s] = previous;
            deferral.swapped[s] = true;
        }
    }
    ::pthread_mutex_unlock(&fork_lock);
}

// With fork_lock held, or in the child: the original actions come back,
// unless other code set one of its own meanwhile (signal.signal() inside a
// start()), which stays.
void restore_actions() noexcept {
    for (int s = 1; s <= max_signal; ++s) {
        if (!deferral.swapped[s]) continue;
        deferral.swapped[s] = false;
        struct sigaction current{};
        if (::sigaction(s, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == record_signal)
            ::sigaction(s, &deferral.original[s], nullptr);
    }
}

// Raises each recorded signal again, now that the original actions are
// back: to this thread, unless the caller's mask blocks it here (then
// another thread took it, and may again).
void raise_again(signal_bits due) noexcept {
    if (due == 0) return;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int s = 1; s <= max_signal; ++s) {
        if ((due & (signal_bits{1} << (s - 1))) == 0) continue;
        if (sigismember(&mask, s) == 1)
            ::kill(::getpid(), s);
        else
            ::pthread_kill(::pthread_self(), s);
    }
}

// Python runs its signal handlers in the main interpreter's main thread.
bool runs_signal_handlers() noexcept {
    return ::gettid() == ::getpid() && PyInterpreterState_Get() == PyInterpreterState_Main();
}

// The longest single wait for a report: short, since a report follows its
// fork at once, and nothing else (no signal, no time limit) is watched.
constexpr long long report_slice_ms = 50;

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

fork_gate* fork_gate::launching() noexcept {
    fork_gate* const innermost = armed;
    // A fork without the GIL (from C code) is no launcher's.
    if (innermost == nullptr || PyThreadState_GetUnchecked() == nullptr) return nullptr;
    PyObject* const raised = PyErr_GetRaisedException();
    fork_gate* found = nullptr;
    // os.fork() is a C function: the frame that called it is the current one.
    if (PyFrameObject* frame = PyEval_GetFrame()) {
        PyCodeObject* const code = PyFrame_GetCode(frame);
        for (fork_gate* g = innermost; g != nullptr && found == nullptr; g = g->outer_) {
            if (reinterpret_cast<PyObject*>(code) != g->launcher_) continue;
            PyObject* const process = PyFrame_GetVar(frame, g->process_var_);
            if (process == g->process_)
                found = g;
            else if (process == nullptr)
                PyErr_Clear();
            Py_XDECREF(process);  // the frame holds it too
        }
        Py_DECREF(code);
    }
    PyErr_SetRaisedException(raised);
    return found;
}

// In the parent, inside fork(), before it. Reads Python frames (the GIL is
// held when Python forks), then blocks signals for the fork itself when a
// child must report before any can come, or inherits the recorder.
void fork_gate::before_fork() noexcept {
    fork_gate* const counted = launching();
    ::pthread_mutex_lock(&fork_lock);
    forking = true;
    fork_state.counted = counted;
    fork_state.masked = false;
    if (armed != nullptr || deferral.depth > 0) {
        sigset_t blocked;
        sigfillset(&blocked);
        for (int s : synchronous_signals) sigdelset(&blocked, s);
        fork_state.masked = ::pthread_sigmask(SIG_BLOCK, &blocked, &fork_state.restore) == 0;
    }
}

void fork_gate::after_fork_in_parent() noexcept {
    if (!std::exchange(forking, false)) return;
    if (fork_gate* g = fork_state.counted) ++g->watch_.forks_;
    const bool masked = fork_state.masked;
    sigset_t restore = fork_state.restore;
    ::pthread_mutex_unlock(&fork_lock);
    if (masked) ::pthread_sigmask(SIG_SETMASK, &restore, nullptr);
}

// Runs in the child before fork() returns there: async-signal-safe calls only.
void fork_gate::after_fork_in_child() noexcept {
    if (!std::exchange(forking, false)) return;
    const int saved_errno = errno;
    if (fork_gate* g = fork_state.counted) {
        adopt_orphans();
        if (g->main_thread_) {
            // The kernel sends this when the forking thread ends; for the main
            // thread that is the parent's end. A parent that died before the
            // request was made is no longer our parent.
            ask_for_parent_death_signal();
            if (::getppid() != g->parent_) ::_exit(1);
        }
        const pid_t me = ::getpid();
        // One write under PIPE_BUF is atomic: reports never interleave.
        while (::write(g->watch_.writer_, &me, sizeof me) < 0 && errno == EINTR) {
        }
    }
    // None of the pipes is this child's business, and the numbers are free
    // for its own descriptors: its copy of each call forgets them.
    for (fork_gate* gate = armed; gate != nullptr; gate = gate->outer_) {
        close_fd(gate->watch_.writer_);
        close_fd(gate->watch_.reader_);
    }
    armed = nullptr;
    // The parent's deferral is not the child's: its actions come back, and
    // what the parent recorded stays the parent's.
    if (deferral.depth > 0) {
        restore_actions();
        deferral.depth = 0;
    }
    recorded.store(0, std::memory_order_relaxed);
    // Taken by this thread, the child's only one, in the prepare handler.
    ::pthread_mutex_unlock(&fork_lock);
    // What came meanwhile is delivered now, to the original actions.
    if (fork_state.masked) ::pthread_sigmask(SIG_SETMASK, &fork_state.restore, nullptr);
    unblock_parent_death_signal();
    errno = saved_errno;
}

void install_fork_handlers() {
    // Handlers stay registered in forked children, and so does this flag.
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(fork_gate::before_fork, fork_gate::after_fork_in_parent,
                         fork_gate::after_fork_in_child);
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

signal_deferral::signal_deferral() noexcept
    : entered_(runs_signal_handlers()), process_(::getpid()) {
    if (entered_) swap_in_recorder();
}

signal_deferral::~signal_deferral() {
    // A child forked meanwhile has its own actions back already.
    if (!entered_ || ::getpid() != process_) return;
    signal_bits due = 0;
    ::pthread_mutex_lock(&fork_lock);
    if (--deferral.depth == 0) {
        restore_actions();
        due = recorded.exchange(0);
    }
    ::pthread_mutex_unlock(&fork_lock);
    raise_again(due);
}

void fork_watch::each_pid_at_thread_end(std::chrono::milliseconds limit,
                                        const std::vector<pid_t>& skip, void (*each)(pid_t)) const {
    auto visit = [&](pid_t pid) {
        if (std::find(skip.begin(), skip.end(), pid) == skip.end()) each(pid);
    };
    for (pid_t pid : pids_) visit(pid);
    if (reader_ < 0) return;
    std::size_t reported = pids_.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t buffer[256];
        const ssize_t got = ::read(reader_, buffer, sizeof buffer);
        if (got > 0) {
            const auto n = static_cast<std::size_t>(got) / sizeof(pid_t);
            for (std::size_t k = 0; k < n; ++k) visit(buffer[k]);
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

fork_gate::fork_gate(fork_watch& watch, PyObject* process, PyObject* launcher,
                     PyObject* process_var) noexcept
    : watch_(watch),
      outer_(armed),
      process_(process),
      launcher_(launcher),
      process_var_(process_var),
      parent_(::getpid()),
      main_thread_(::gettid() == parent_) {
    armed = this;
}

fork_gate::~fork_gate() {
    // In a child that came back through here, the child handler unarmed.
    if (::getpid() == parent_) armed = outer_;
}

}  // namespace ombrel::fanout
