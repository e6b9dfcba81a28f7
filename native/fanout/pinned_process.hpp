// Looking at a child of ours and signalling it, without Python code: a look
// that collects nothing, and a descriptor that pins the process while a
// signal is sent.
#pragma once

#include <sys/types.h>

#include "support/noncopyable.hpp"

namespace ombrel::fanout {

enum class child_state { running, ended, gone };

// Looks without collecting, so that a child with a Popen is still collected
// through it. `gone`: not a child of ours to wait for (already collected,
// or its pid means nothing here): it must not be signalled.
child_state look(pid_t pid) noexcept;

// SIGKILL to `pid` while it runs as a child of ours: a child that has ended
// is dead already, and one collected (gone) is no longer ours to signal.
void kill_if_running(pid_t pid);

// A descriptor that pins one process (Linux 5.3 and later): a signal sent
// through it reaches that process or none, whoever has the pid since. Held
// only while one signal is sent, so a call of many children needs one more
// descriptor, not one per child. Without one (an older kernel, no
// descriptor free) the pid itself is used.
class pinned_process : noncopyable {
public:
    explicit pinned_process(pid_t pid) noexcept;
    ~pinned_process();

    // No process has the pid: nothing to signal.
    bool absent() const noexcept { return absent_; }
    child_state look() const noexcept;
    void send(int sig) const noexcept;

private:
    pid_t pid_;
    int fd_;
    bool absent_ = false;
};

}  // namespace ombrel::fanout
