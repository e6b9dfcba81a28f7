// Why a child could not report: a side channel beside the result queue.
//
// A child whose record cannot be put on the queue (it does not pickle, the
// pipe is gone) ends without a result, and the parent knows no more than its
// exit code. So each call maps, before it forks, one shared anonymous region
// with a slot per child; a child whose put() fails writes there why it did
// (a line and its traceback text). Writing is a copy into memory: the child
// never waits, and the slot's size bounds what it says. No descriptor is
// involved, so a child has nothing to close.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "support/noncopyable.hpp"

namespace ombrel::fanout {

// The slots of one call's children, by index.
class reason_channel : noncopyable {
public:
    reason_channel() = default;
    ~reason_channel();

    // Maps a slot for each of `children` children, unless it is mapped
    // already (a second start() forks no new child). False when it cannot
    // be: the call then goes on without reasons.
    bool open(std::size_t children) noexcept;

    // What child `index` wrote, when its writer was `pid`; views into the
    // mapping, valid while the channel lives.
    struct reason {
        std::string_view line;
        std::string_view traceback;
    };
    std::optional<reason> read(std::size_t index, pid_t pid) const noexcept;

private:
    friend class reason_scope;
    unsigned char* base_ = nullptr;
    std::size_t slots_ = 0;
    pid_t owner_ = 0;  // the process that mapped it, and whose children write
};

// While one lives, the children that this thread forks take `channel` as
// theirs (the child inherits this thread's state at the fork). Nested
// scopes (a start() inside a start()) stack.
class reason_scope : noncopyable {
public:
    explicit reason_scope(const reason_channel& channel) noexcept;
    ~reason_scope();

private:
    struct target {
        unsigned char* base;
        std::size_t slots;
        pid_t owner;
    };
    friend void leave_reason(std::size_t, std::string_view, std::string_view) noexcept;
    static thread_local target current;
    target saved_;
};

// In a child forked inside a reason_scope: writes the reason of child
// `index` into its slot, cut to fit (the line's head, the traceback's tail).
// Nothing happens in any other process (a grandchild that a target forked
// has its own parent), nor when the slot is taken. Never waits.
void leave_reason(std::size_t index, std::string_view line, std::string_view traceback) noexcept;

}  // namespace ombrel::fanout
