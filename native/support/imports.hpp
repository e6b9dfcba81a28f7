// Import statements with the interpreter's semantics, run on behalf of a
// module (its globals decide what a relative import means).
#pragma once

#include <Python.h>

#include "support/error.hpp"
#include "support/module.hpp"
#include "support/ref.hpp"

namespace ombrel {

// The builtins' `__import__` as bound now, so an installed hook is honoured.
[[nodiscard]] inline ref builtin_importer() {
    PyObject* import = nullptr;
    if (check(PyDict_GetItemStringRef(PyEval_GetBuiltins(), "__import__", &import)) == 0)
        raise(PyExc_ImportError, "__import__ not found");
    return ref::steal(import);
}

// `__import__(name, globals, None, fromlist, level)`, as an import statement.
[[nodiscard]] inline ref import_name(PyObject* globals, const char* name, PyObject* fromlist,
                                     int level) {
    ref importer = builtin_importer();
    ref module_name = check(PyUnicode_FromString(name));
    ref level_value = check(PyLong_FromLong(level));
    PyObject* args[] = {module_name.get(), globals, Py_None, fromlist ? fromlist : Py_None,
                        level_value.get()};
    return check(PyObject_Vectorcall(importer.get(), args, 5, nullptr));
}

// `__import__(name)`: the builtin import function with its one argument.
[[nodiscard]] inline ref builtin_import(const char* name) {
    ref module_name = check(PyUnicode_FromString(name));
    return check(PyObject_CallOneArg(builtin_importer().get(), module_name.get()));
}

// `import name` (a plain, top-level module).
[[nodiscard]] inline ref import_module(PyObject* globals, const char* name) {
    return import_name(globals, name, nullptr, 0);
}

// `from <name> import <attribute>` at `level` (0 absolute, 1 for `.name`). As
// with the statement, the attribute may also be a submodule of the package.
// `attribute` is a str, from the caller's module's table of names.
[[nodiscard]] inline ref import_from(PyObject* globals, const char* name, PyObject* attribute,
                                     int level = 0) {
    ref fromlist = check(PyTuple_Pack(1, attribute));
    ref module = import_name(globals, name, fromlist.get(), level);
    PyObject* value = nullptr;
    if (check(PyObject_GetOptionalAttr(module.get(), attribute, &value))) return ref::steal(value);

    PyObject* package = nullptr;
    check(PyObject_GetOptionalAttrString(module.get(), "__name__", &package));
    ref package_name = ref::steal(package);
    if (package_name && PyUnicode_Check(package_name.get())) {
        ref full = check(PyUnicode_FromFormat("%U.%U", package_name.get(), attribute));
        if (check(PyDict_GetItemRef(PyImport_GetModuleDict(), full.get(), &value)))
            return ref::steal(value);
        ref message = check(PyUnicode_FromFormat("cannot import name '%U' from '%U'", attribute,
                                                 package_name.get()));
        PyErr_SetImportError(message.get(), package_name.get(), nullptr);
        throw python_error{};
    }
    raise_format(PyExc_ImportError, "cannot import name '%U'", attribute);
}

// The same with the attribute's name as text, for a module body (it runs
// once) and the callers that do not pass an interned name yet.
[[nodiscard]] inline ref import_from(PyObject* globals, const char* name, const char* attribute,
                                     int level = 0) {
    ref text = check(PyUnicode_FromString(attribute));
    return import_from(globals, name, text.get(), level);
}

// multiprocessing = get_context("fork") of the standard package, bound in
// the module body of `module`: both modules use that context alone.
inline void bind_fork_context(PyObject* module) {
    ref multiprocessing = builtin_import("multiprocessing");
    ref context = check(PyObject_CallMethod(multiprocessing.get(), "get_context", "s", "fork"));
    bind_global(module, "multiprocessing", context.get());
}

// logger = logging.getLogger(__name__), read from the module's namespace
// (its module body has bound `logging`).
inline void bind_module_logger(PyObject* module) {
    ref logging_name = check(PyUnicode_InternFromString("logging"));
    ref logging = global(module, logging_name.get());
    ref name = check(PyModule_GetNameObject(module));
    ref logger = check(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
    bind_global(module, "logger", logger.get());
}

}  // namespace ombrel
