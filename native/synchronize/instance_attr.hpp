// Reading an attribute that an instance keeps in its own __dict__.
//
// getattr(o, name) on an ordinary object (the generic lookup) searches the
// class and its bases before the instance's __dict__, and that search is
// most of what a read costs. The locked call reads `self.__lock__` and looks
// up the lock's `acquire` and `release` on every call, names the classes
// involved nearly never define. A class's version tag changes whenever the
// class or one of its bases is modified (the interpreter's own method cache
// relies on it), and no two classes of an interpreter share one; so "this
// class defines no `name`" holds for as long as the tag is the one it had
// when the search found nothing, and the read then consults the instance's
// __dict__ alone, with the result getattr gives. Anything else takes the
// generic path, which raises getattr's own errors.
#pragma once

#include <Python.h>

#include <cstddef>

#include "support/error.hpp"
#include "support/ref.hpp"

namespace ombrel::synchronize {

// For one attribute name: the version tags of classes found to define it or
// not. Lives in module state (zero-filled; a tag is never 0).
class class_attr_cache {
public:
    // Whether getattr(o, name) reads o.__dict__ alone.
    bool dict_alone(PyObject* o, PyObject* name) {
        PyTypeObject* type = Py_TYPE(o);
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset == 0) return false;
        const unsigned int tag = type->tp_version_tag;
        const entry& e = entries_[tag % size];
        if (tag != 0 && e.tag == tag) [[likely]]
            return e.absent;
        return learn(type, name);
    }

private:
    static constexpr std::size_t size = 32;
    struct entry {
        unsigned int tag;
        bool absent;
    };

    bool learn(PyTypeObject* type, PyObject* name) {
        if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type)) return false;
        const unsigned int tag = type->tp_version_tag;
        const bool absent = !defines(type, name);
        // The search may run code (a key's __eq__) that modifies the class.
        if (type->tp_version_tag != tag) return false;
        entries_[tag % size] = {tag, absent};
        return absent;
    }

    // Whether `name` is in the namespace of the class or one of its bases;
    // an MRO that is not a tuple of classes counts as defining it.
    static bool defines(PyTypeObject* type, PyObject* name) {
        ref mro = ref::borrow(type->tp_mro);
        if (!mro || !PyTuple_Check(mro.get())) return true;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro.get()); i < n; ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
            if (!PyType_Check(base)) return true;
            ref dict = ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
            if (!dict) {
                if (PyErr_Occurred()) throw python_error{};
                return true;
            }
            if (check(PyDict_Contains(dict.get(), name))) return true;
        }
        return false;
    }

    entry entries_[size];
};

// Looks o.name up in o.__dict__ alone, when that is what getattr would do:
// 1 and the value in `out` when there, 0 when not (getattr would raise
// AttributeError), -1 when getattr must be asked (no error set).
inline int own_attr(PyObject* o, PyObject* name, class_attr_cache& cache, ref& out) {
    if (!cache.dict_alone(o, name)) return -1;
    ref dict = check(PyObject_GenericGetDict(o, nullptr));
    // Borrowed from the dict, which is held until the value has its own reference.
    PyObject* value = PyDict_GetItemWithError(dict.get(), name);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw python_error{};
        return 0;
    }
    out = ref::borrow(value);
    return 1;
}

// getattr(o, name). When it is missing getattr is asked after all, for its
// AttributeError.
[[nodiscard]] inline ref read_attr(PyObject* o, PyObject* name, class_attr_cache& cache) {
    ref value;
    if (own_attr(o, name, cache, value) > 0) return value;
    return check(PyObject_GetAttr(o, name));
}

// hasattr(o, name); errors other than AttributeError propagate.
inline bool has_attr(PyObject* o, PyObject* name, class_attr_cache& cache) {
    ref value;
    if (const int own = own_attr(o, name, cache, value); own >= 0) return own > 0;
    PyObject* found = nullptr;
    const bool has = check(PyObject_GetOptionalAttr(o, name, &found)) != 0;
    Py_XDECREF(found);
    return has;
}

// o.name(*args[1:], **kwnames), with args[0] as o, found as
// PyObject_VectorcallMethod finds it: a method the instance keeps is called
// as it is (args[0] is then the writable slot before the arguments).
[[nodiscard]] inline ref call_method_of(PyObject* name, PyObject** args, size_t nargs,
                                        PyObject* kwnames, class_attr_cache& cache) {
    ref method;
    if (own_attr(args[0], name, cache, method) > 0)
        return check(PyObject_Vectorcall(method.get(), args + 1,
                                         (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return check(PyObject_VectorcallMethod(name, args, nargs, kwnames));
}

}  // namespace ombrel::synchronize
