// Room left on the running thread's stack.
//
// Recursion through native functions (a locked __str__ whose lock-waiting
// warning formats the object again, say) stays on the C stack, and our
// frames are larger than the interpreter's, so its own count of C calls
// trips too late. Each call through our function type checks the room
// left instead and raises RecursionError while enough remains for the
// interpreter to raise and unwind, whatever the recursion limit is.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "support/error.hpp"

namespace ombrel {

namespace detail {

// AddressSanitizer pads every frame with red zones: our frames and the
// unwinder's grow about twofold.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool padded_frames = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool padded_frames = true;
#else
inline constexpr bool padded_frames = false;
#endif
#else
inline constexpr bool padded_frames = false;
#endif

// The margin: an eighth of the stack, at most 256 KiB, and at least
// `roomy` in a stack of 128 KiB or more. That is the room a handler of the
// RecursionError has at the deepest level let through: a first import with
// a chain of a few imports below it (email.mime.text takes some 21 KiB), a
// formatted traceback, a log record. A smaller stack gets at least `least`,
// what a check that fails needs below it, twice over: one more level of
// recursion (our frames, the interpreter's call into Python code and back)
// and the throw, the unwinding and the interpreter's raise, which take about
// 4 KiB (8 KiB with padded frames). A larger floor there would leave too
// little for ordinary calls, or be the whole of the stack
// (threading.stack_size() allows 32 KiB, of which the thread's start
// already uses some 5 KiB).
inline constexpr std::size_t stack_margin(std::size_t size) noexcept {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t least = (padded_frames ? 16 : 8) * kib, most = 256 * kib;
    constexpr std::size_t roomy = (padded_frames ? 64 : 32) * kib;
    std::size_t margin = size / 8;
    const std::size_t floor = size >= 128 * kib ? roomy : least;
    if (margin < floor) margin = floor;
    if (margin > most) margin = most;
    return margin;
}

// The lowest address this thread's calls may reach: the stack's end plus
// the margin.
inline std::uintptr_t stack_floor() noexcept {
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    const int status = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (status != 0 || low == nullptr) return 1;
    return reinterpret_cast<std::uintptr_t>(low) + stack_margin(size);
}

}  // namespace detail

// Raises RecursionError when the stack is nearly used up.
inline void check_stack_room() {
    // Initial-exec: read straight from the thread pointer, not through
    // __tls_get_addr (this runs on every call; eight bytes of static TLS).
    static thread_local std::uintptr_t floor [[gnu::tls_model("initial-exec")]] = 0;
    if (floor == 0) [[unlikely]]
        floor = detail::stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < floor) [[unlikely]]
        raise(PyExc_RecursionError,
              "maximum recursion depth exceeded (the thread's stack is nearly full)");
}

}  // namespace ombrel
