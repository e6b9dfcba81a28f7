// Pcall's pieces shared between its files: stopping the children when a
// call gives up, and the members each file defines for the class body.
#pragma once

#include <utility>
#include <vector>

#include "fanout/collection_state.hpp"
#include "fanout/state.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {

// After an exception left start(), join() or pcall(): terminates the
// children of `self` that are alive, gives them a second in all, kills the
// rest and reaps them all, the children Python never heard of included.
// The pending exception is kept; an exception raised meanwhile (a signal
// handler's, say) is dropped, and the step it cut short is tried again.
// The children's descendants are stopped with them, by the same steps.
// Nothing is done in a process other than the one whose start() forked the
// children (a child's copy of the call): they are not its to stop.
void stop_and_reap(PyObject* self, const module_state& st);

// The call has stopped a child itself: a record that child then misses is
// no failure.
inline void mark_stopped(PyObject* self, const module_state& st) {
    collection_of(self, st)->stopped = true;
}

// Calls the module's `_child_log_hook` with `self`, unless it is None: a
// test runner's plugin takes there the log records the children sent it.
void take_child_logs(PyObject* self, const module_state& st);

// Raises AssertionError(message) in a process other than the one whose
// start() forked the children, as the standard process objects do there.
void only_where_started(PyObject* self, const module_state& st, const char* message);

// The time limit is about to ask the `living` children of `c` (pids of
// children not yet collected) to terminate: finds what they started while
// they still hold it (a child that ends leaves its orphans to init), with
// the children stopped (SIGSTOP) meanwhile, and asks it to terminate before
// the children are; the clean-up that follows kills what is left.
void hold_descendants(collection_state& c, const std::vector<pid_t>& living);

// For a thread ended inside a call (a forced unwind: no GIL, no Python
// code): SIGKILL to every child of the call that the fork watch knows and
// that still runs. One collected (no child of ours to waitid()) is not
// signalled, nor one in `known` (the pids Python knows: the caller kills
// those of them not yet collected itself).
void kill_left_children(const fork_watch& forks, const std::vector<pid_t>& known = {});

// for p in self._processes: body(p)
template <class Body>
void for_each_child(PyObject* self, const module_state& st, Body&& body) {
    for_each(attr(self, st.names[s__processes]).get(), std::forward<Body>(body));
}

extern const function_def pcall_def, pids_def, start_def, terminate_def, kill_def, livings_def;
extern const function_def join_def;

}  // namespace ombrel::fanout
