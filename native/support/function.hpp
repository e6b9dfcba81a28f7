// A function object implemented in C++ that behaves like a Python `def`.
//
// It is called through vectorcall, binds as a method when read through an
// instance (and is itself when read through the class), has a writable
// `__name__`, `__qualname__`, `__module__`, `__doc__` and `__dict__`, and a
// `__defaults__` / `__kwdefaults__` pair that argument binding really uses.
// `inspect.signature()` reads the parameters from `__code__` (a code object
// that only describes them) and the live defaults, as for a Python function;
// a function with `__wrapped__` defers to the wrapped callable. It pickles by
// qualified name.
//
// Each extension module creates the type once (module state keeps it); each
// function object keeps its module (`owner`) so the implementation can reach
// the module's state and namespace, and one object it closes over (`data`).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/error.hpp"
#include "support/ref.hpp"
#include "support/stack.hpp"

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

// The declared parameters: `(positional..., *varargs, kwonly..., **varkw)`.
struct parameter_list {
    std::vector<const char*> positional;
    const char* varargs = nullptr;
    std::vector<const char*> kwonly;
    const char* varkw = nullptr;
};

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

// The arguments of one call bound to the declared parameters, defaults
// applied. Holds its own references for the duration of the call.
class bound_arguments {
public:
    static constexpr Py_ssize_t max_named = 8;

    bound_arguments(native_function& f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
        const Py_ssize_t npos = f.n_positional;
        const Py_ssize_t nnamed = npos + f.n_kwonly;  // at most max_named (make_function)

        const Py_ssize_t bound_pos = nargs < npos ? nargs : npos;
        for (Py_ssize_t i = 0; i < bound_pos; ++i) slots_[i] = ref::borrow(args[i]);
        if (f.varargs_name != nullptr) {
            varargs_ = check(PyTuple_New(nargs - bound_pos));
            for (Py_ssize_t i = bound_pos; i < nargs; ++i)
                PyTuple_SET_ITEM(varargs_.get(), i - bound_pos, Py_NewRef(args[i]));
        }
        if (f.varkw_name != nullptr) varkw_ = check(PyDict_New());

        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            Py_ssize_t index = find_name(f, key);
            if (index >= 0) {
                if (slots_[index])
                    raise_format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                                 f.qualname, key);
                slots_[index] = ref::borrow(value);
            } else if (varkw_) {
                check(PyDict_SetItem(varkw_.get(), key, value));
            } else {
                raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                             f.qualname, key);
            }
        }

        // As for a Python function: keyword errors first, then the count.
        if (nargs > npos && f.varargs_name == nullptr) too_many_positional(f, nargs);

        const Py_ssize_t ndefaults = f.defaults ? PyTuple_GET_SIZE(f.defaults) : 0;
        const Py_ssize_t first_default = npos - ndefaults;
        for (Py_ssize_t i = bound_pos; i < npos; ++i)
            if (!slots_[i] && i >= first_default)
                slots_[i] = ref::borrow(PyTuple_GET_ITEM(f.defaults, i - first_default));
        for (Py_ssize_t i = npos; i < nnamed; ++i) {
            if (slots_[i] || f.kwdefaults == nullptr) continue;
            PyObject* value = nullptr;
            check(PyDict_GetItemRef(f.kwdefaults, PyTuple_GET_ITEM(f.names, i), &value));
            slots_[i] = ref::steal(value);
        }
        report_missing(f, 0, npos, "positional");
        report_missing(f, npos, nnamed, "keyword-only");
    }

    // Borrowed: the value of the i-th named parameter (positional, then kwonly).
    PyObject* operator[](Py_ssize_t i) const noexcept { return slots_[i].get(); }
    PyObject* varargs() const noexcept { return varargs_.get(); }
    PyObject* varkw() const noexcept { return varkw_.get(); }

private:
    static Py_ssize_t find_name(native_function& f, PyObject* key) {
        const Py_ssize_t n = PyTuple_GET_SIZE(f.names);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(f.names, i) == key) return i;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int eq = check(PyObject_RichCompareBool(PyTuple_GET_ITEM(f.names, i), key, Py_EQ));
            if (eq) return i;
        }
        return -1;
    }

    // Called once the keywords are bound: the keyword-only ones given are
    // part of the message.
    [[noreturn]] void too_many_positional(native_function& f, Py_ssize_t given) const {
        const Py_ssize_t most = f.n_positional;
        const Py_ssize_t ndefaults = f.defaults ? PyTuple_GET_SIZE(f.defaults) : 0;
        const Py_ssize_t least = most - (ndefaults < most ? ndefaults : most);
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = most; i < most + f.n_kwonly; ++i)
            if (slots_[i]) ++kwonly_given;
        ref takes = check(ndefaults ? PyUnicode_FromFormat("from %zd to %zd", least, most)
                                    : PyUnicode_FromFormat("%zd", most));
        ref kwonly = check(
            kwonly_given ? PyUnicode_FromFormat(
                               " positional argument%s (and %zd keyword-only argument%s)",
                               given == 1 ? "" : "s", kwonly_given, kwonly_given == 1 ? "" : "s")
                         : PyUnicode_FromString(""));
        raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     f.qualname, takes.get(), ndefaults || most != 1 ? "s" : "", given,
                     kwonly.get(), given == 1 && !kwonly_given ? "was" : "were");
    }

    void report_missing(native_function& f, Py_ssize_t begin, Py_ssize_t end, const char* kind) {
        std::vector<PyObject*> missing;
        for (Py_ssize_t i = begin; i < end; ++i)
            if (!slots_[i]) missing.push_back(PyTuple_GET_ITEM(f.names, i));
        if (missing.empty()) return;
        // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
        ref text = check(PyUnicode_FromString(""));
        for (size_t i = 0; i < missing.size(); ++i) {
            const char* sep =
                i == 0
                    ? ""
                    : (missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", "));
            text = check(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, missing[i]));
        }
        raise_format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f.qualname,
                     static_cast<Py_ssize_t>(missing.size()), kind, missing.size() == 1 ? "" : "s",
                     text.get());
    }

    ref slots_[max_named];
    ref varargs_;
    ref varkw_;
};

// The named parameters of a body that declares N of them, for a structured
// binding: `auto [self, timeout] = a;`. The values are borrowed for the call.
template <std::size_t N>
class bound_parameters {
public:
    explicit bound_parameters(const bound_arguments& a) noexcept : a_(a) {}
    template <std::size_t I>
    PyObject* get() const noexcept {
        static_assert(I < N);
        return a_[static_cast<Py_ssize_t>(I)];
    }
    PyObject* varargs() const noexcept { return a_.varargs(); }
    PyObject* varkw() const noexcept { return a_.varkw(); }

private:
    const bound_arguments& a_;
};

}  // namespace ombrel

template <std::size_t N>
struct std::tuple_size<ombrel::bound_parameters<N>> : std::integral_constant<std::size_t, N> {};
template <std::size_t I, std::size_t N>
struct std::tuple_element<I, ombrel::bound_parameters<N>> {
    using type = PyObject*;
};

namespace ombrel {

namespace detail {

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    native_function* f = as_function(callable);
    return f->impl(f, args, nargsf, kwnames);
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

inline int function_clear(PyObject* self) {
    native_function* f = as_function(self);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->data);
    Py_CLEAR(f->names);
    Py_CLEAR(f->varargs_name);
    Py_CLEAR(f->varkw_name);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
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

inline PyObject* get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->name);
}
inline PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

// __name__ and __qualname__ accept only str, as for a Python function.
inline int set_str(PyObject** slot, PyObject* value, const char* attribute) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
inline int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->name, value, "__name__");
}
inline int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->qualname, value, "__qualname__");
}

// __module__ and __doc__ take any object; deleting them leaves None.
inline PyObject* get_or_none(PyObject* value) noexcept {
    return Py_NewRef(value ? value : Py_None);
}
inline PyObject* get_module(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->module);
}
inline int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}
inline PyObject* get_doc(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->doc);
}
inline int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

inline PyObject* get_defaults(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->defaults);
}
inline int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}
inline PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    return get_or_none(as_function(self)->kwdefaults);
}
inline int set_kwdefaults(PyObject* self, PyObject* value, void*) {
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
inline PyObject* get_code(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->code);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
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

// A code object with the parameters' layout (positional, kwonly, *args,
// **kwargs); it is never run.
inline ref make_code(const function_def& def, PyObject* names, PyObject* varargs, PyObject* varkw) {
    ref code = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", def.name, 0)));
    ref varnames = check(PySequence_List(names));
    if (varargs) check(PyList_Append(varnames.get(), varargs));
    if (varkw) check(PyList_Append(varnames.get(), varkw));
    ref varnames_tuple = check(PyList_AsTuple(varnames.get()));
    const int flags =
        CO_OPTIMIZED | CO_NEWLOCALS | (varargs ? CO_VARARGS : 0) | (varkw ? CO_VARKEYWORDS : 0);
    ref kwargs = check(Py_BuildValue(
        "{snsnsOsnsissss}", "co_argcount", static_cast<Py_ssize_t>(def.params.positional.size()),
        "co_kwonlyargcount", static_cast<Py_ssize_t>(def.params.kwonly.size()), "co_varnames",
        varnames_tuple.get(), "co_nlocals", PyTuple_GET_SIZE(varnames_tuple.get()), "co_flags",
        flags, "co_name", def.name, "co_qualname", def.qualname));
    ref replace = check(PyObject_GetAttrString(code.get(), "replace"));
    ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

// A new function of `type` for the module `owner`. `__module__` is the
// owner's `__name__`; `data` is what the implementation closes over.
inline ref make_function(PyTypeObject* type, PyObject* owner, const function_def& def,
                         PyObject* data = nullptr) {
    // A body and its declaration must agree; checked once, at import.
    const auto declared =
        static_cast<Py_ssize_t>(def.params.positional.size() + def.params.kwonly.size());
    if (declared > bound_arguments::max_named)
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
    ref code = make_code(def, names.get(), varargs.get(), varkw.get());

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

// Implementation adapters. `bound<Body>` binds the call's arguments to the
// declared parameters first and hands the body their view; `raw<Body>`
// hands the vectorcall arguments over as they came.
namespace detail {

template <class>
struct body_arity;
template <std::size_t N>
struct body_arity<ref (*)(native_function&, const bound_parameters<N>&)>
    : std::integral_constant<std::size_t, N> {};

template <auto Body>
PyObject* call_bound(native_function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    constexpr std::size_t n = body_arity<decltype(Body)>::value;
    return entry([&] {
        check_stack_room();
        bound_arguments a(*f, args, PyVectorcall_NARGS(nargsf), kwnames);
        return Body(*f, bound_parameters<n>(a));
    });
}

template <ref (*Body)(native_function&, PyObject* const*, size_t, PyObject*)>
PyObject* call_raw(native_function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return entry([&] {
        check_stack_room();
        return Body(*f, args, nargsf, kwnames);
    });
}

}  // namespace detail

template <auto Body>
inline constexpr function_entry bound{
    detail::call_bound<Body>, static_cast<Py_ssize_t>(detail::body_arity<decltype(Body)>::value)};

template <ref (*Body)(native_function&, PyObject* const*, size_t, PyObject*)>
inline constexpr function_entry raw{detail::call_raw<Body>, -1};

}  // namespace ombrel
