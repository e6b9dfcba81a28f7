// Classes made from C++ by calling their metaclass, as a class statement does.
//
// The namespace is filled in definition order and always names `__module__`,
// `__qualname__` and `__doc__` explicitly: otherwise the class would take its
// module from whatever Python frame happens to be running.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "support/error.hpp"
#include "support/function.hpp"
#include "support/owning_list.hpp"
#include "support/ref.hpp"

namespace ombrel {

class class_body {
public:
    class_body(PyObject* module_name, const char* qualname, const char* doc)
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

// One member of a class body made from a function definition.
enum class member_kind { plain, class_method, static_method, property };

struct class_member {
    const char* name;
    const function_def& def;
    member_kind kind = member_kind::plain;
    // Sets what the function needs at definition time (its defaults).
    void (*prepare)(PyObject* function, PyObject* module) = nullptr;
    // The body reaches the class it is defined in (for super()).
    bool knows_its_class = false;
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

namespace ombrel {

// class <name>(<bases>, metaclass=<metaclass>): the members in the order
// given, each a function of `function_type` for `module`; `extra` adds
// what is not a function to the namespace last.
template <class Extra>
[[nodiscard]] ref make_class(PyObject* module, PyTypeObject* function_type, PyObject* metaclass,
                             const char* name, const char* doc, PyObject* bases,
                             std::initializer_list<class_member> members, Extra&& extra) {
    ref module_name = check(PyModule_GetNameObject(module));
    class_body body(module_name.get(), name, doc);
    owning_list<ref> needing_class;
    for (const class_member& m : members) {
        ref function = make_function(function_type, module, m.def);
        if (m.prepare) m.prepare(function.get(), module);
        if (m.knows_its_class) needing_class.push_back(ref::borrow(function.get()));
        switch (m.kind) {
            case member_kind::plain: break;
            case member_kind::class_method: function = as_classmethod(std::move(function)); break;
            case member_kind::static_method: function = as_staticmethod(std::move(function)); break;
            case member_kind::property: function = as_property(std::move(function)); break;
        }
        body.add(m.name, std::move(function));
    }
    extra(body);
    ref cls = body.create(metaclass, name, bases);
    for (const ref& function : needing_class) bind_to(function.get(), cls.get());
    return cls;
}

[[nodiscard]] inline ref make_class(PyObject* module, PyTypeObject* function_type,
                                    PyObject* metaclass, const char* name, const char* doc,
                                    PyObject* bases, std::initializer_list<class_member> members) {
    return make_class(module, function_type, metaclass, name, doc, bases, members,
                      [](class_body&) {});
}

}  // namespace ombrel
