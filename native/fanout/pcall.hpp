// Pcall's pieces shared between its files: stopping the children when a
// call gives up, and the members each file defines for the class body.
#pragma once

#include <utility>

#include "fanout/collection_state.hpp"
#include "fanout/state.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {

// After an exception left start(), join() or pcall(): terminates the
// children of `self` that are alive, gives them a second in all, kills the
// rest and reaps them all, the children Python never heard of included.
// The pending exception is kept; an exception raised meanwhile (a signal
// handler's, say) is dropped, and the step it cut short is tried again.
void stop_and_reap(PyObject* self, const module_state& st);

// For a thread ended inside a call (a forced unwind: no GIL, no Python
// code): SIGKILL to every child of the call that the fork watch knows and
// that still runs. One collected (no child of ours to waitid()) is not
// signalled.
void kill_left_children(const fork_watch& forks);

// for p in self._processes: body(p)
template <class Body>
void for_each_child(PyObject* self, const module_state& st, Body&& body) {
    for_each(attr(self, st.names[s__processes]).get(), std::forward<Body>(body));
}

extern const function_def pcall_def, pids_def, start_def, terminate_def, kill_def, livings_def;
extern const function_def join_def;

}  // namespace ombrel::fanout
