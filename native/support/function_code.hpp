// The parameters a native function declares, and the code object that
// describes them to inspect.
//
// The code object is never run: `inspect.signature()` reads the parameters'
// names and kinds from it, as it does for a Python function.
#pragma once

#include <Python.h>

#include <vector>

#include "support/error.hpp"
#include "support/ref.hpp"

namespace ombrel {

// The declared parameters: `(positional..., *varargs, kwonly..., **varkw)`.
struct parameter_list {
    std::vector<const char*> positional;
    const char* varargs = nullptr;
    std::vector<const char*> kwonly;
    const char* varkw = nullptr;
};

// A code object with the parameters' layout: `names` holds the positional
// then the keyword-only names, `varargs` and `varkw` the names of `*args`
// and `**kwargs` (NULL when there is none).
inline ref make_code(const char* name, const char* qualname, const parameter_list& params,
                     PyObject* names, PyObject* varargs, PyObject* varkw) {
    ref code = check(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", name, 0)));
    ref varnames = check(PySequence_List(names));
    if (varargs) check(PyList_Append(varnames.get(), varargs));
    if (varkw) check(PyList_Append(varnames.get(), varkw));
    ref varnames_tuple = check(PyList_AsTuple(varnames.get()));
    const int flags =
        CO_OPTIMIZED | CO_NEWLOCALS | (varargs ? CO_VARARGS : 0) | (varkw ? CO_VARKEYWORDS : 0);
    ref kwargs = check(Py_BuildValue(
        "{snsnsOsnsissss}", "co_argcount", static_cast<Py_ssize_t>(params.positional.size()),
        "co_kwonlyargcount", static_cast<Py_ssize_t>(params.kwonly.size()), "co_varnames",
        varnames_tuple.get(), "co_nlocals", PyTuple_GET_SIZE(varnames_tuple.get()), "co_flags",
        flags, "co_name", name, "co_qualname", qualname));
    ref replace = check(PyObject_GetAttrString(code.get(), "replace"));
    ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

}  // namespace ombrel
