// Small object operations that turn a failure into `python_error`.
#pragma once

#include <Python.h>

#include "support/error.hpp"
#include "support/ref.hpp"

namespace ombrel {

[[nodiscard]] inline ref attr(PyObject* o, PyObject* name) {
    return check(PyObject_GetAttr(o, name));
}

inline void set_attr(PyObject* o, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(o, name, value));
}

// o.name()
[[nodiscard]] inline ref call_method(PyObject* o, PyObject* name) {
    return check(PyObject_CallMethodNoArgs(o, name));
}

// bool(o)
inline bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

}  // namespace ombrel
