// Owning reference to a Python object.
//
// A `ref` owns exactly one strong reference (or none). It is made either by
// stealing a new reference (`ref::steal`) or by borrowing one and taking a new
// strong reference of its own (`ref::borrow`), and it gives its reference up
// with `release()`. Copying is forbidden so that ownership is always visible;
// moving transfers it. Borrowed values are kept as plain `PyObject*` and never
// outlive the call they were handed to.
//
// Dropping a last reference frees the object, which may run Python code
// (`__del__`, weakref callbacks), and Python code may release the GIL; at
// interpreter exit CPython then ends the thread with pthread_exit(). That
// forced unwind must not start while a C++ exception is unwinding (it would
// be std::terminate), so a last reference dropped during unwinding is set
// aside and dropped by `entry` once the exception is caught
// (`drop_deferred`).
#pragma once

#include <Python.h>

#include <cstdlib>
#include <exception>
#include <utility>

namespace ombrel {

namespace detail {

// The last references set aside on this thread, or NULL: initial-exec
// TLS of a plain pointer, since `entry` tests it on every call.
struct deferred_list {
    Py_ssize_t size, capacity;
    PyObject** items;
};
inline thread_local deferred_list* deferred [[gnu::tls_model("initial-exec")]] = nullptr;

// Keeps `p` for `drop_deferred`. Without memory it is left alone: a leak,
// not a crash (this runs inside a destructor during unwinding).
[[gnu::noinline, gnu::cold]] inline void defer_drop(PyObject* p) noexcept {
    deferred_list* list = deferred;
    if (list == nullptr) {
        list = static_cast<deferred_list*>(std::calloc(1, sizeof(deferred_list)));
        if (list == nullptr) return;
        deferred = list;
    }
    if (list->size == list->capacity) {
        const Py_ssize_t capacity = list->capacity == 0 ? 8 : 2 * list->capacity;
        auto* grown = static_cast<PyObject**>(
            std::realloc(list->items, sizeof(PyObject*) * static_cast<std::size_t>(capacity)));
        if (grown == nullptr) return;
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->size++] = p;
}

// Drops a reference that is the last one. A thread ended by pthread_exit()
// while taking the GIL unwinds through our frames without holding it: the
// object is then left alone (freeing without the GIL could corrupt the
// heap). Asked only for a last reference, so the common case stays a plain
// decref. Not `noexcept`: the deallocation may end the thread (see above).
[[gnu::noinline]] inline void drop_last(PyObject* p) noexcept(false) {
    if (PyThreadState_GetUnchecked() == nullptr) return;
    if (std::uncaught_exceptions() > 0) return defer_drop(p);
    Py_DECREF(p);
}

inline void drop(PyObject* p) noexcept(false) {
    if (p == nullptr) return;
    if (Py_REFCNT(p) == 1) [[unlikely]]
        return drop_last(p);
    Py_DECREF(p);
}

// Drops what was set aside, with the GIL held and no C++ exception in
// flight. The error indicator is kept across the deallocations.
[[gnu::noinline, gnu::cold]] inline void drop_deferred_now() noexcept(false) {
    while (deferred_list* list = std::exchange(deferred, nullptr)) {
        PyObject* raised = PyErr_GetRaisedException();
        // What a deallocation sets aside goes to a new list, taken next round.
        for (Py_ssize_t i = 0; i < list->size; ++i) Py_DECREF(list->items[i]);
        std::free(list->items);
        std::free(list);
        PyErr_SetRaisedException(raised);
    }
}

}  // namespace detail

// Called by `entry` after the body: a test of one thread-local word.
inline void drop_deferred() noexcept(false) {
    if (detail::deferred != nullptr) [[unlikely]]
        detail::drop_deferred_now();
}

class ref {
public:
    ref() noexcept = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    // Not `noexcept`: dropping the old value may run Python code (see above).
    ref& operator=(ref&& other) noexcept(false) {
        if (this != &other) detail::drop(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
        return *this;
    }
    ~ref() noexcept(false) { detail::drop(ptr_); }

    // Takes over a new reference (which may be NULL).
    [[nodiscard]] static ref steal(PyObject* p) noexcept { return ref(p); }
    // Takes a new strong reference to a borrowed object (which may be NULL).
    [[nodiscard]] static ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }

    [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
    // Gives up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    // Empty before the old value is dropped, as Py_CLEAR does.
    void reset() noexcept(false) { detail::drop(std::exchange(ptr_, nullptr)); }

    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace ombrel
