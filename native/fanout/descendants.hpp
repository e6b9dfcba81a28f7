// The processes that a call's children start, stopped with the children
// when the call gives up.
//
// Each child is made a subreaper right after its fork, so the orphans of
// its tree (a daemon's first fork that exits, a killed helper's own
// children) are adopted by the child rather than by init while the child
// runs. Its descendants are then found by their parentage in /proc. Each is
// known by its pid and start time, and signalled through a pidfd opened and
// checked against that start time, so a pid that names another process
// since is never hit.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ombrel::fanout {

class descendant_tree {
public:
    // Looks through /proc for the processes below `roots` (children of the
    // call, not yet collected: their pids still name them) or below a
    // descendant found before (whose child may have ended since, leaving it
    // to init), and notes which of those found before still run. True when
    // any is new.
    bool scan(const std::vector<pid_t>& roots);
    // Sends `sig` to each descendant that ran at the last scan, whose child
    // is among `roots` (or was held) and that was not sent `sig` last; true
    // when any was.
    bool signal(int sig, const std::vector<pid_t>& roots);
    // The descendants found so far of `roots` are signalled from now on
    // whether or not their child is among the roots given then: they were
    // found while it was not collected, and each is known by its start time.
    void hold(const std::vector<pid_t>& roots);
    // Scans and signals until a scan finds nothing new: a descendant may be
    // forking while it is signalled.
    void stop(int sig, const std::vector<pid_t>& roots);
    // Whether any descendant found ran at the last scan.
    bool any_running() const noexcept;

private:
    struct member {
        pid_t pid;
        unsigned long long start;  // clock ticks after boot, as /proc gives it
        pid_t root;                // the child it descends from
        bool running;
        int signalled;  // the last signal sent, 0 for none
    };
    std::vector<member> members_;  // by pid
    std::vector<pid_t> held_;      // roots whose descendants are held
};

// Whether `pid` is stopped (by a signal or a tracer), as /proc shows it.
bool is_stopped(pid_t pid) noexcept;

// In a child of the call, right after the fork, before Python code runs
// there (async-signal-safe):
// - keeps the orphans of the child's tree under it;
void adopt_orphans() noexcept;
// - asks for a signal when the forking thread ends, whose handler kills
//   the child's descendants and then the child itself (SIGKILL, so its
//   status is that of a killed child). A child that already handles that
//   signal is asked for SIGKILL instead, which kills it alone;
void ask_for_parent_death_signal() noexcept;
// - and, once the mask the child runs with is in place, keeps that signal
//   unblocked.
void unblock_parent_death_signal() noexcept;

}  // namespace ombrel::fanout
