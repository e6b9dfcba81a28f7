// Small object operations that turn a failure into `python_error`.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <type_traits>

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
inline bool truth(PyObject* o) {
    return check(PyObject_IsTrue(o)) != 0;
}

// for item in iterable: body(item)
// A body that returns bool ends the loop early by returning false.
template <class Body>
void for_each(PyObject* iterable, Body&& body) {
    ref iterator = check(PyObject_GetIter(iterable));
    while (ref item = ref::steal(PyIter_Next(iterator.get()))) {
        if constexpr (std::is_same_v<std::invoke_result_t<Body&, PyObject*>, bool>) {
            if (!body(item.get())) return;
        } else {
            body(item.get());
        }
    }
    if (PyErr_Occurred()) throw python_error{};
}

// a, b, ... = o: exactly N items, with the unpacking errors of Python.
template <std::size_t N>
[[nodiscard]] std::array<ref, N> unpack(PyObject* o) {
    ref iterator = ref::steal(PyObject_GetIter(o));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o)->tp_iter == nullptr &&
            !PySequence_Check(o)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(o)->tp_name);
        }
        throw python_error{};
    }
    std::array<ref, N> items;
    for (std::size_t k = 0; k < N; ++k) {
        items[k] = ref::steal(PyIter_Next(iterator.get()));
        if (!items[k]) {
            if (PyErr_Occurred()) throw python_error{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N,
                         k);
        }
    }
    if (ref extra = ref::steal(PyIter_Next(iterator.get())))
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
    if (PyErr_Occurred()) throw python_error{};
    return items;
}

}  // namespace ombrel
