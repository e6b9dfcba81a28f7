// Calls written as Python writes them, with the interpreter's conversions
// and error messages.
#pragma once

#include <Python.h>

#include "support/error.hpp"
#include "support/ref.hpp"

namespace ombrel {

// How the interpreter names a callable in a call error: "module.Qualname()",
// "Qualname()" for builtins, or str(callable) when it has no __qualname__.
[[nodiscard]] inline ref function_str(PyObject* callable) {
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttrString(callable, "__qualname__", &found));
    ref qualname = ref::steal(found);
    if (!qualname) return check(PyObject_Str(callable));
    check(PyObject_GetOptionalAttrString(callable, "__module__", &found));
    ref module = ref::steal(found);
    if (module && module.get() != Py_None) {
        ref builtins = check(PyUnicode_FromString("builtins"));
        if (check(PyObject_RichCompareBool(module.get(), builtins.get(), Py_NE)))
            return check(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
    }
    return check(PyUnicode_FromFormat("%S()", qualname.get()));
}

namespace detail {

// Merging `mapping` as the `**mapping` of a call to `callable` has failed:
// an AttributeError from a mapping with no `keys` is the TypeError that the
// call syntax raises; any other error stays as raised.
[[noreturn]] inline void raise_merge_error(PyObject* callable, PyObject* mapping) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw python_error{};
    ref error = ref::steal(PyErr_GetRaisedException());
    const int has_keys = PyObject_HasAttrStringWithError(mapping, "keys");
    if (has_keys == 0) {
        ref name = function_str(callable);
        raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                     name.get(), Py_TYPE(mapping)->tp_name);
    }
    if (has_keys < 0) {
        ref later = ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(later.get(), error.release());
        PyErr_SetRaisedException(later.release());
    } else {
        PyErr_SetRaisedException(error.release());
    }
    throw python_error{};
}

}  // namespace detail

// keywords.update(mapping), as a call `callable(name=value, **mapping)`
// adds `mapping` to the keywords written before it: each key of
// mapping.keys() in turn, and a key already given is the interpreter's
// TypeError.
inline void merge_keywords(PyObject* callable, PyObject* keywords, PyObject* mapping) {
    ref keys = ref::steal(PyMapping_Keys(mapping));
    if (!keys) detail::raise_merge_error(callable, mapping);
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(keys.get()); k < n; ++k) {
        PyObject* key = PyList_GET_ITEM(keys.get(), k);
        if (check(PyDict_Contains(keywords, key)))
            raise_format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                         function_str(callable).get(), key);
        check(PyDict_SetItem(keywords, key, check(PyObject_GetItem(mapping, key)).get()));
    }
}

// callable(*args, **kwargs): `args` may be any iterable and `kwargs` any
// mapping; otherwise the TypeError that the call syntax raises. As in the
// interpreter, the keywords are gathered first.
[[nodiscard]] inline ref call_unpacked(PyObject* callable, PyObject* args, PyObject* kwargs) {
    ref keywords;
    if (PyDict_CheckExact(kwargs)) {
        keywords = ref::borrow(kwargs);
    } else {
        keywords = check(PyDict_New());
        if (PyDict_Merge(keywords.get(), kwargs, 1) < 0)
            detail::raise_merge_error(callable, kwargs);
    }
    ref positional;
    if (PyTuple_CheckExact(args)) {
        positional = ref::borrow(args);
    } else {
        if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
            ref name = function_str(callable);
            raise_format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                         name.get(), Py_TYPE(args)->tp_name);
        }
        positional = check(PySequence_Tuple(args));
    }
    return check(PyObject_Call(callable, positional.get(), keywords.get()));
}

}  // namespace ombrel
