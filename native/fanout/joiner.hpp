// One join() of a call, as the pieces of the join share it: what it works
// on, its round, and the looks it takes while it waits.
#pragma once

#include <cstdint>

#include "fanout/collection_state.hpp"
#include "fanout/state.hpp"

namespace ombrel::fanout {

// One join() of the call: the state it reads into, and its round.
struct joiner {
    native_function& f;
    PyObject* self;
    const module_state& st;
    collection_state& c;
    std::uint64_t round;

    bool round_over() const noexcept { return c.round != round; }
};

// Resets a flag of the call's state on the way out, whatever the way.
struct flag_guard {
    bool& flag;
    ~flag_guard() { flag = false; }
};

// Gives the GIL away for a millisecond while another thread of the call
// ends a step that is short.
void pause_briefly();

// Whether the call's time limit has passed: `timeout` seconds (none when it
// is false) after `starttime`, by the module's `time`.
bool past_time_limit(native_function& f, PyObject* self);

}  // namespace ombrel::fanout
