// How long the parent waits at a time.
#pragma once

#include <chrono>

namespace ombrel::fanout {

// The longest single wait of a join(): for a byte of a record, for the
// queue's reader lock, and between two looks at the children. The time limit
// and the signals are looked at between two.
inline constexpr std::chrono::milliseconds poll_slice{250};
// The same, for the Python calls that take seconds (time.sleep, acquire).
inline constexpr double poll_slice_seconds = std::chrono::duration<double>(poll_slice).count();

}  // namespace ombrel::fanout
