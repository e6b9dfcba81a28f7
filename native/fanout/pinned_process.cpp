/*
 * Wraps waitid() and the pidfd system calls so that a child can be looked at and signalled without
 * being collected. Both looks reduce waitid()'s answer to a child_state through state_of(). A
 * pinned_process opens its descriptor on construction and closes it on destruction; look() and
 * send() fall back to the plain pid when there is none.
 */
#include "fanout/pinned_process.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The pidfd calls (Linux 5.3), where the headers are older.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace ombrel::fanout {
namespace {

constexpr int pidfd_idtype = 3;  // P_PIDFD

// With WNOHANG, waitid() also succeeds when the child has not ended, and then si_pid stays 0;
// hence the callers zero `info` first.
child_state state_of(int status, const siginfo_t& info) noexcept {
    if (status != 0) return child_state::gone;
    return info.si_pid == 0 ? child_state::running : child_state::ended;
}

}  // namespace

child_state look(pid_t pid) noexcept {
    siginfo_t info{};
    return state_of(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT),
                    info);
}

void kill_if_running(pid_t pid) {
    if (look(pid) == child_state::running) ::kill(pid, SIGKILL);
}

pinned_process::pinned_process(pid_t pid) noexcept
    : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    // Only ESRCH means that no process has the pid. After another failure, such as ENOSYS or
    // EMFILE, absent_ stays false and the pid is used.
    absent_ = fd_ < 0 && errno == ESRCH;
}

pinned_process::~pinned_process() {
    if (fd_ >= 0) ::close(fd_);
}

child_state pinned_process::look() const noexcept {
    if (fd_ < 0) return fanout::look(pid_);
    siginfo_t info{};
    const int status = ::waitid(static_cast<idtype_t>(pidfd_idtype), static_cast<id_t>(fd_), &info,
                                WEXITED | WNOHANG | WNOWAIT);
    // Linux 5.3 has pidfds but cannot wait on them: the pid, then.
    if (status != 0 && errno == EINVAL) return fanout::look(pid_);
    return state_of(status, info);
}

void pinned_process::send(int sig) const noexcept {
    if (fd_ < 0)
        ::kill(pid_, sig);
    else
        ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0);
}

}  // namespace ombrel::fanout
