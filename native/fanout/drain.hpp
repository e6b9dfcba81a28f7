// Reading the records the children put on the call's queue into the call's
// state, for a join.
#pragma once

#include "fanout/joiner.hpp"

namespace ombrel::fanout {

// In the loop, while children run, a drain that would wait for another
// thread's reading gives way (the loop looks again soon); the last one,
// once every child has ended, waits for it.
enum class drain_kind { in_the_loop, last };

// How a drain ended: it read what it could for now, the round ended
// meanwhile (its outcome is there to take), or the time limit has passed
// while it waited (the join decides what follows).
enum class drain_end { read, round_over, time_limit };

// Reads the records waiting on the queue into the call's state. One whose
// writer is gone is dropped, and the write lock that the writer still holds
// is released for the siblings. A drain that waits (for the reader lock, for
// the rest of a record) watches the time limit, and stops when it has passed.
drain_end drain(joiner& j, drain_kind which);

}  // namespace ombrel::fanout
