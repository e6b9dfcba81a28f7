// Owning reference to a Python object.
//
// A `ref` owns exactly one strong reference (or none). It is made either by
// stealing a new reference (`ref::steal`) or by borrowing one and taking a new
// strong reference of its own (`ref::borrow`), and it gives its reference up
// with `release()`. Copying is forbidden so that ownership is always visible;
// moving transfers it. Borrowed values are kept as plain `PyObject*` and never
// outlive the call they were handed to.
#pragma once

#include <Python.h>

#include <utility>

namespace ombrel {

class ref {
public:
    ref() noexcept = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ref& operator=(ref&& other) {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    // A thread ended by pthread_exit() while taking the GIL unwinds through
    // our frames without holding it. A last reference is then left alone
    // (freeing without the GIL could corrupt the heap); asking whether the
    // thread holds the GIL only then keeps the common case a plain decref.
    // Not `noexcept`: a deallocation may run Python code, which may end the
    // thread that way.
    ~ref() noexcept(false) {
        if (ptr_ == nullptr) return;
        if (Py_REFCNT(ptr_) == 1 && PyThreadState_GetUnchecked() == nullptr) return;
        Py_DECREF(ptr_);
    }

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
    // A new strong reference for a caller that keeps it (this ref keeps its own).
    [[nodiscard]] PyObject* new_reference() const noexcept { return Py_XNewRef(ptr_); }
    void reset() { Py_CLEAR(ptr_); }

    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace ombrel
