// The `with` statement, run from C++.
#pragma once

#include <Python.h>

#include <utility>

#include "support/error.hpp"
#include "support/object.hpp"
#include "support/ref.hpp"

namespace ombrel {

// with manager: body()
// As the statement: __enter__ and __exit__ are looked up on the type, the
// exit is called with the body's exception, which propagates unless the
// exit reports it handled. `enter_name` and `exit_name` are "__enter__" and
// "__exit__", from the caller's module's table of names.
template <class Body>
void with_context(PyObject* manager, PyObject* enter_name, PyObject* exit_name, Body&& body) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager));
    PyObject* enter_found = nullptr;
    PyObject* exit_found = nullptr;
    check(PyObject_GetOptionalAttr(type, enter_name, &enter_found));
    ref enter = ref::steal(enter_found);
    if (enter) check(PyObject_GetOptionalAttr(type, exit_name, &exit_found));
    ref exit = ref::steal(exit_found);
    if (!enter || !exit)
        raise_format(PyExc_TypeError, "'%s' object does not support the context manager protocol%s",
                     Py_TYPE(manager)->tp_name, enter ? " (missed __exit__ method)" : "");
    PyObject* self_arg = manager;
    ref entered = check(PyObject_Vectorcall(enter.get(), &self_arg, 1, nullptr));

    try {
        std::forward<Body>(body)();
    } catch (const python_error&) {
        ref exc = ref::steal(PyErr_GetRaisedException());
        ref suppressed;
        {
            handling clause(exc.get());
            ref exc_type = ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
            ref tb = ref::steal(PyException_GetTraceback(exc.get()));
            PyObject* args[] = {manager, exc_type.get(), exc.get(), tb ? tb.get() : Py_None};
            suppressed = check(PyObject_Vectorcall(exit.get(), args, 4, nullptr));
        }
        if (truth(suppressed.get())) return;
        PyErr_SetRaisedException(exc.release());
        throw;
    }
    PyObject* args[] = {manager, Py_None, Py_None, Py_None};
    ref ignored = check(PyObject_Vectorcall(exit.get(), args, 4, nullptr));
}

}  // namespace ombrel
