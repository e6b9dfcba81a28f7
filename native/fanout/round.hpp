// The join() calls of one call that overlap make a round, and end alike:
// the first to decide (the records checked, or the time limit) stores the
// outcome, which the others of the round take up.
#pragma once

#include <cstdint>

#include "fanout/joiner.hpp"
#include "support/ref.hpp"

namespace ombrel::fanout {

// Ends the round with what `body` gives back (the results) or raises (the
// failure), unless another join of the round ends it first. One join
// decides at a time, so a failure's notes are added once.
void decide(joiner& j, ref (*body)(joiner&));

// This join's round has ended: sets `results` from its outcome, or raises
// its failure (the one object for every join of the round).
void take_outcome(joiner& j);

// A join() leaves its round; an ended round's outcome is let go once no
// join of it is left to take it.
void leave(collection_state& c, std::uint64_t round);

// An exception leaving one join() of several (a signal handler's, say)
// ends their round with it: the clean-up that follows stops the children
// the others wait for, and they must not then return results short of them.
// Alone, a join keeps the records read for the next one.
void share_with_the_round(collection_state& c, std::uint64_t round);

}  // namespace ombrel::fanout
