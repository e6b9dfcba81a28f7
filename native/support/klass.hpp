// Classes made from C++ by calling their metaclass, as a class statement does.
//
// The namespace is filled in definition order and always names `__module__`,
// `__qualname__` and `__doc__` explicitly: otherwise the class would take its
// module from whatever Python frame happens to be running.
#pragma once

#include <Python.h>

#include "support/error.hpp"
#include "support/ref.hpp"

namespace ombrel {

class ClassBody {
public:
    ClassBody(PyObject* module_name, const char* qualname, const char* doc)
        : namespace_(check(PyDict_New())) {
        add("__module__", ref::borrow(module_name));
        add("__qualname__", check(PyUnicode_FromString(qualname)));
        add("__doc__", doc ? check(PyUnicode_FromString(doc)) : ref::borrow(Py_None));
    }

    void add(const char* name, ref value) {
        check(PyDict_SetItemString(namespace_.get(), name, value.get()));
    }

    // metaclass(name, bases, namespace)
    [[nodiscard]] ref create(PyObject* metaclass, const char* name, PyObject* bases) {
        ref class_name = check(PyUnicode_FromString(name));
        PyObject* args[] = {class_name.get(), bases, namespace_.get()};
        return check(PyObject_Vectorcall(metaclass, args, 3, nullptr));
    }

private:
    ref namespace_;
};

// The interpreter's own wrappers around a function.
[[nodiscard]] inline ref as_staticmethod(ref f) {
    return check(PyStaticMethod_New(f.get()));
}
[[nodiscard]] inline ref as_classmethod(ref f) {
    return check(PyClassMethod_New(f.get()));
}
[[nodiscard]] inline ref as_property(ref getter) {
    return check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()));
}

}  // namespace ombrel
