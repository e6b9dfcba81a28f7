// The native function object and its type.
//
// Each extension module creates the type once (module state keeps it); each
// function object keeps its module (`owner`) so the implementation can reach
// the module's state and namespace, and one object it closes over (`data`).
#pragma once

#include <Python.h>

#include <cstddef>

#include "support/error.hpp"
#include "support/function_code.hpp"
#include "support/ref.hpp"

namespace ombrel {

struct native_function;

// What the interpreter calls: the vectorcall arguments, untouched. Not
// `noexcept`, so a thread's forced unwind passes (support/error.hpp).
using native_impl = PyObject* (*)(native_function* self, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames);

struct native_function {
    PyObject ob_base;  // PyObject_HEAD
    vectorcallfunc vectorcall;
    native_impl impl;
    PyObject* owner;
    PyObject* data;
    PyObject* names;  // positional..., kwonly... (the names a keyword may bind)
    Py_ssize_t n_positional;
    Py_ssize_t n_kwonly;
    PyObject* varargs_name;  // NULL when there is no *args
    PyObject* varkw_name;    // NULL when there is no **kwargs
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // NULL or tuple
    PyObject* kwdefaults;  // NULL or dict
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* code;  // the parameters' layout, for inspect
};

// The most named parameters (positional and keyword-only) a function may
// declare: the binder keeps their values in a fixed array.
inline constexpr Py_ssize_t max_named_parameters = 8;

// How a call reaches the body: the adapter the interpreter calls, and how
// many named parameters the body reads (-1: it takes the raw arguments).
struct function_entry {
    native_impl impl;
    Py_ssize_t named;
};

struct function_def {
    const char* name;
    const char* qualname;
    const char* doc;  // NULL for none
    parameter_list params;
    function_entry entry;
};

inline native_function* as_function(PyObject* o) noexcept {
    return reinterpret_cast<native_function*>(o);
}

// The defaults of the positional parameters (a tuple), as `__defaults__`.
inline void set_defaults(PyObject* function, ref defaults) {
    Py_XSETREF(as_function(function)->defaults, defaults.release());
}
// The defaults of the keyword-only parameters (a dict), as `__kwdefaults__`.
inline void set_kwdefaults(PyObject* function, ref kwdefaults) {
    Py_XSETREF(as_function(function)->kwdefaults, kwdefaults.release());
}
// What the body closes over: for a method, the class it is defined in
// (made after the function, so given afterwards).
inline void bind_to(PyObject* function, PyObject* data) {
    Py_XSETREF(as_function(function)->data, Py_NewRef(data));
}

namespace detail {

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    native_function* f = as_function(callable);
    return f->impl(f, args, nargsf, kwnames);
}

// What a function the collector has cleared runs instead of its body: its
// module and what it closed over are gone.
inline PyObject* call_cleared(native_function* f, PyObject* const*, size_t, PyObject*) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%U() was cleared by the garbage collector", f->qualname);
    return nullptr;
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    native_function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->owner);
    Py_VISIT(f->data);
    Py_VISIT(f->names);
    Py_VISIT(f->varargs_name);
    Py_VISIT(f->varkw_name);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    return 0;
}

// As for a Python function, only what may hold a cycle is cleared: the
// module, what the body closes over, and the attributes that take any object
// (`__module__`, `__doc__`, the defaults, `__dict__`). The names and the code
// object stay until dealloc: repr, the getters and inspect read them, and a
// finalizer in the same garbage may still reach those. (A cycle through a str
// subclass set as `__name__` is broken by that object's own clear.) With the
// module gone the body cannot run, so a call raises instead.
inline int function_clear(PyObject* self) {
    native_function* f = as_function(self);
    f->impl = call_cleared;
    Py_CLEAR(f->owner);
    Py_CLEAR(f->data);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    native_function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_XDECREF(f->names);
    Py_XDECREF(f->varargs_name);
    Py_XDECREF(f->varkw_name);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->code);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

inline PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

// The attributes as Python reads and assigns them (the getset table below):
// `<attribute>_getter` and `<attribute>_setter`. The C++ gives defaults with
// set_defaults() and set_kwdefaults() above.
inline PyObject* name_getter(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->name);
}
inline PyObject* qualname_getter(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

// __name__ and __qualname__ accept only str, as for a Python function.
inline int set_str_slot(PyObject** slot, PyObject* value, const char* attribute) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
inline int name_setter(PyObject* self, PyObject* value, void*) {
    return set_str_slot(&as_function(self)->name, value, "__name__");
}
inline int qualname_setter(PyObject* self, PyObject* value, void*) {
    return set_str_slot(&as_function(self)->qualname, value, "__qualname__");
}

// __module__ and __doc__ take any object; deleting them leaves None.
inline PyObject* get_or_none(PyObject* value) noexcept {
    return Py_NewRef(value ? value : Py_None);
}
inline PyObject* module_getter(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->module);
}
inline int module_setter(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}
inline PyObject* doc_getter(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->doc);
}
inline int doc_setter(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

inline PyObject* defaults_getter(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->defaults);
}
inline int defaults_setter(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}
inline PyObject* kwdefaults_getter(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->kwdefaults);
}
inline int kwdefaults_setter(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

// inspect takes an object with a code object and defaults for a duck-typed
// Python function: the signature follows __defaults__ and __kwdefaults__, an
// assigned __signature__ (kept in __dict__) wins, and a wrapper is seen
// through unless follow_wrapped=False.
inline PyObject* code_getter(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->code);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef function_getset[] = {
    {"__name__", name_getter, name_setter, nullptr, nullptr},
    {"__qualname__", qualname_getter, qualname_setter, nullptr, nullptr},
    {"__module__", module_getter, module_setter, nullptr, nullptr},
    {"__doc__", doc_getter, doc_setter, nullptr, nullptr},
    {"__defaults__", defaults_getter, defaults_setter, nullptr, nullptr},
    {"__kwdefaults__", kwdefaults_getter, kwdefaults_setter, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__code__", code_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(native_function, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(native_function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(native_function, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

}  // namespace detail

// The type's spec; `qualified_name` is "<module>.<name>" of the owning module.
inline PyType_Spec function_type_spec(const char* qualified_name) noexcept {
    return PyType_Spec{
        qualified_name,
        static_cast<int>(sizeof(native_function)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        detail::function_slots,
    };
}

// A new function of `type` for the module `owner`. `__module__` is the
// owner's `__name__`; `data` is what the implementation closes over.
inline ref make_function(PyTypeObject* type, PyObject* owner, const function_def& def,
                         PyObject* data = nullptr) {
    // A body and its declaration must agree; checked once, at import.
    const auto declared =
        static_cast<Py_ssize_t>(def.params.positional.size() + def.params.kwonly.size());
    if (declared > max_named_parameters)
        raise_format(PyExc_SystemError, "%s declares too many parameters", def.qualname);
    if (def.entry.named >= 0 && def.entry.named != declared)
        raise_format(PyExc_SystemError, "%s declares %zd parameters but its body reads %zd",
                     def.qualname, declared, def.entry.named);
    ref names = check(PyTuple_New(declared));
    Py_ssize_t i = 0;
    for (const char* n : def.params.positional)
        PyTuple_SET_ITEM(names.get(), i++, check(PyUnicode_InternFromString(n)).release());
    for (const char* n : def.params.kwonly)
        PyTuple_SET_ITEM(names.get(), i++, check(PyUnicode_InternFromString(n)).release());
    ref varargs =
        def.params.varargs ? check(PyUnicode_InternFromString(def.params.varargs)) : ref();
    ref varkw = def.params.varkw ? check(PyUnicode_InternFromString(def.params.varkw)) : ref();
    ref name = check(PyUnicode_InternFromString(def.name));
    ref qualname = check(PyUnicode_FromString(def.qualname));
    ref doc = def.doc ? check(PyUnicode_FromString(def.doc)) : ref();
    ref module = check(PyObject_GetAttrString(owner, "__name__"));
    ref code =
        make_code(def.name, def.qualname, def.params, names.get(), varargs.get(), varkw.get());

    native_function* f =
        PyObject_GC_New(native_function, type);  // takes the instance's reference to its type
    if (f == nullptr) throw python_error{};
    f->vectorcall = detail::function_vectorcall;
    f->impl = def.entry.impl;
    f->owner = Py_NewRef(owner);
    f->data = Py_XNewRef(data);
    f->n_positional = static_cast<Py_ssize_t>(def.params.positional.size());
    f->n_kwonly = static_cast<Py_ssize_t>(def.params.kwonly.size());
    f->names = names.release();
    f->varargs_name = varargs.release();
    f->varkw_name = varkw.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = doc.release();
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->code = code.release();
    PyObject_GC_Track(f);
    return ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace ombrel
