// Letting go of the GIL, and what a thread that is ended meanwhile does.
//
// Taking the GIL back is where CPython ends a daemon thread during
// interpreter finalization: pthread_exit(), a forced unwind through every
// frame above (support/error.hpp). So every release of the GIL in native/
// goes through `without_gil`, named by its site, and no frame on any path
// above one (nor above a call into Python code, which may release it too)
// is `noexcept`.
//
// Built with OMBREL_UNWIND_SITES (a test build; never a release), the site
// that the environment variable OMBREL_UNWIND_AT names ends the calling
// thread with pthread_exit() the first time it would take the GIL back
// there, as finalization does, so the tests can end a thread at each site.
#pragma once

#include <Python.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#ifdef OMBREL_UNWIND_SITES
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#endif

#include "support/noncopyable.hpp"

namespace ombrel {

namespace detail {

#ifdef OMBREL_UNWIND_SITES
// Whether the thread is to be ended here: the site named, once per process.
inline bool unwind_at(const char* site) {
    static const char* const named = std::getenv("OMBREL_UNWIND_AT");
    static std::atomic<bool> fired{false};
    return named != nullptr && std::strcmp(named, site) == 0 && !fired.exchange(true);
}
#endif

// Takes the GIL back, errno kept for the caller. Not `noexcept`: the thread
// may be ended here.
inline void retake_gil([[maybe_unused]] const char* site, PyThreadState* saved) {
    const int error = errno;
#ifdef OMBREL_UNWIND_SITES
    if (unwind_at(site)) {
        // Said on stderr: whether a run reaches a site can depend on timing
        // (a killed child may be gone by the first look), and a test that
        // did not get there runs again.
        static constexpr char said[] = "ombrel: thread ended at the GIL re-take\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, said, sizeof said - 1);
        ::pthread_exit(nullptr);
    }
#endif
    PyEval_RestoreThread(saved);
    errno = error;
}

}  // namespace detail

// Runs `body` (system calls, no Python) with the GIL released, and gives
// back what it returns. The body may not throw: a C++ exception in flight
// when the GIL is taken back, and the thread ended there, is
// std::terminate.
template <class Body>
auto without_gil(const char* site, Body&& body) -> std::invoke_result_t<Body> {
    static_assert(std::is_nothrow_invocable_v<Body>, "a body run without the GIL may not throw");
    PyThreadState* saved = PyEval_SaveThread();
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
        std::forward<Body>(body)();
        detail::retake_gil(site, saved);
    } else {
        auto result = std::forward<Body>(body)();
        detail::retake_gil(site, saved);
        return result;
    }
}

// Runs `act` if the thread is ended (a forced unwind) while this lives:
// the unwinding then holds no thread state, which no other way out of a
// frame lacks. `act` runs without the GIL: no Python code, no reference
// touched, and it may not throw.
template <class Act>
class at_thread_end : noncopyable {
public:
    explicit at_thread_end(Act act) : act_(std::move(act)) {}
    ~at_thread_end() {
        if (PyThreadState_GetUnchecked() == nullptr) act_();
    }

private:
    Act act_;
};

}  // namespace ombrel
