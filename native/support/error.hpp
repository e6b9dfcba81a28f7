// Python errors as C++ exceptions.
//
// `python_error` means "the interpreter's error indicator is set"; it carries
// nothing itself. `check` turns the C API's failure values (NULL, -1) into it,
// and `entry` is the one adapter that every function the interpreter calls
// goes through: it turns `python_error` back into a NULL / -1 return, and
// any standard exception into a Python exception first, so no C++ exception
// ever crosses into the interpreter (nothing here throws any other kind).
//
// The one thing allowed through is the forced unwind of a thread that the
// interpreter ends with pthread_exit() (a daemon thread taking the GIL during
// finalization): it must pass through every frame to the thread's start, so
// `entry` and every native function on that path are not `noexcept`, and
// no handler catches it, not even to rethrow it: there is no catch-all.
// The C++ runtime ends the process when it catches a forced unwind while
// another exception is being handled (a nested call made from a `catch`
// block), and a catch of `abi::__forced_unwind&` binds a null reference.
#pragma once

#include <Python.h>

#include <cerrno>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "support/noncopyable.hpp"
#include "support/ref.hpp"

namespace ombrel {

struct python_error final {};

// A new reference from the C API; NULL means an error is set.
[[nodiscard]] inline ref check(PyObject* result) {
    if (result == nullptr) throw python_error{};
    return ref::steal(result);
}

// A status from the C API; -1 means an error is set. Other values pass through
// (e.g. the 0/1 of a truth test).
inline int check(int status) {
    if (status < 0) throw python_error{};
    return status;
}

// Sets `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw python_error{};
}

// Runs the handlers of the signals that came (the main thread only); a
// handler's exception is thrown at once.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw python_error{};
}

// OSError from `error`, an errno value, and throws.
[[noreturn]] inline void raise_from_errno(int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw python_error{};
}

template <class... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw python_error{};
}

namespace detail {
// Not `noexcept`: setting an error drops the one set before, whose
// deallocation may run Python code that ends the thread.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (const python_error&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
}
}  // namespace detail

// Runs `body` for the interpreter. A body returning `ref` yields a new
// reference or NULL; a body returning `int` (or void) yields it (or 0) or -1.
// The last references set aside while an exception unwound are dropped
// once it is caught. Not `noexcept`: a forced unwind passes through (see
// above).
template <class Body>
auto entry(Body&& body) {
    using R = std::invoke_result_t<Body>;
    if constexpr (std::is_same_v<R, ref>) {
        PyObject* result;
        try {
            result = std::forward<Body>(body)().release();
        } catch (const python_error&) {
            detail::set_error_from_current_exception();
            result = nullptr;
        } catch (const std::exception&) {
            detail::set_error_from_current_exception();
            result = nullptr;
        }
        drop_deferred();
        return result;
    } else {
        int result;
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<Body>(body)();
                result = 0;
            } else {
                result = static_cast<int>(std::forward<Body>(body)());
            }
        } catch (const python_error&) {
            detail::set_error_from_current_exception();
            result = -1;
        } catch (const std::exception&) {
            detail::set_error_from_current_exception();
            result = -1;
        }
        drop_deferred();
        return result;
    }
}

// Makes `exc` the handled exception (what sys.exc_info() reports) while an
// `except` clause or an `__exit__` runs in C++; restores the previous one.
class handling : noncopyable {
public:
    explicit handling(PyObject* exc) noexcept : previous_(ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exc);
    }
    // The exception handled until now is held here while the previous one
    // goes back, so that its last reference is dropped by a `ref`, which
    // puts it aside when an exception is unwinding.
    ~handling() noexcept(false) {
        // Skipped while a forced unwind ends a thread that holds no GIL.
        if (PyThreadState_GetUnchecked() == nullptr) return;
        ref current = ref::steal(PyErr_GetHandledException());
        PyErr_SetHandledException(previous_.get());
    }

private:
    ref previous_;
};

// `except spec:` tried on the exception `exc`: `spec` is an exception class
// or a tuple of them, otherwise the TypeError of the except clause.
inline bool except_matches(PyObject* exc, PyObject* spec) {
    bool valid = PyExceptionClass_Check(spec);
    if (PyTuple_Check(spec)) {
        valid = true;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(spec); i < n; ++i)
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(spec, i));
    }
    if (!valid)
        raise(PyExc_TypeError,
              "catching classes that do not inherit from BaseException is not allowed");
    return PyErr_GivenExceptionMatches(exc, spec) != 0;
}

// Drops the error set, when it is an ordinary one (an Exception) that an
// extra (a note, a line of one) may leave out; anything else (Ctrl-C, a
// signal handler's or SystemExit) must go on, so it is thrown again.
inline void drop_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw python_error{};
    PyErr_Clear();
}

// The widest line of a note: a longer one is cut to this many characters,
// the last three "...". A note says what failed and where; the whole texts
// stay in the exception's message and in the log.
constexpr Py_ssize_t note_line_limit = 200;

// `note` with each line wider than note_line_limit cut; the line breaks
// stay as they were. The same object when there is nothing to cut (or when
// it is no str, for add_note() to refuse).
inline ref fitted_note(ref note) {
    PyObject* text = note.get();
    if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) <= note_line_limit) return note;
    ref lines = check(PyUnicode_Splitlines(text, 1));
    bool cut = false;
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(lines.get()); k < n; ++k) {
        PyObject* line = PyList_GET_ITEM(lines.get(), k);
        const Py_ssize_t size = PyUnicode_GET_LENGTH(line);
        // The line break it ends with, as splitlines() keeps it: "\r\n" or one.
        Py_ssize_t end = size;
        if (end > 0 && Py_UNICODE_ISLINEBREAK(PyUnicode_READ_CHAR(line, end - 1))) {
            const bool crlf = end > 1 && PyUnicode_READ_CHAR(line, end - 1) == '\n' &&
                              PyUnicode_READ_CHAR(line, end - 2) == '\r';
            end -= crlf ? 2 : 1;
        }
        if (end <= note_line_limit) continue;
        ref head = check(PyUnicode_Substring(line, 0, note_line_limit - 3));
        ref tail = check(PyUnicode_Substring(line, end, size));
        ref fitted = check(PyUnicode_FromFormat("%U...%U", head.get(), tail.get()));
        check(PyList_SetItem(lines.get(), k, fitted.release()));
        cut = true;
    }
    if (!cut) return note;
    ref nothing = check(PyUnicode_FromString(""));
    return check(PyUnicode_Join(nothing.get(), lines.get()));
}

// exc.add_note(make_note()), with no error set, its lines fitted to
// note_line_limit. A note is an extra: one that cannot be made or added is
// left out.
template <class MakeNote>
void add_note(PyObject* exc, MakeNote&& make_note) {
    try {
        ref note = fitted_note(std::forward<MakeNote>(make_note)());
        ref ignored = check(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    } catch (const python_error&) {
        drop_ordinary_error();
    }
}

// The same on the exception being raised, which stays the one raised
// (unless an interruption replaces it, with it as its context).
template <class MakeNote>
void add_note_to_raised(MakeNote&& make_note) {
    ref exc = ref::steal(PyErr_GetRaisedException());
    try {
        add_note(exc.get(), std::forward<MakeNote>(make_note));
    } catch (const python_error&) {
        ref interruption = ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(interruption.get(), exc.release());
        PyErr_SetRaisedException(interruption.release());
        throw;
    }
    PyErr_SetRaisedException(exc.release());
}

// Runs `cleanup` as a `finally` block after the body failed (the error is
// set). While it runs, the body's exception is the handled one, so an error
// raised by `cleanup` chains it as `__context__`, as in Python; otherwise
// the body's exception is restored. Always throws.
template <class Cleanup>
[[noreturn]] void finally_after_error(Cleanup&& cleanup) {
    ref pending = ref::steal(PyErr_GetRaisedException());
    {
        handling clause(pending.get());
        std::forward<Cleanup>(cleanup)();
    }
    PyErr_SetRaisedException(pending.release());
    throw python_error{};
}

}  // namespace ombrel
