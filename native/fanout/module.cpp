// The module body of ombrel.async_.fanout.
#include "fanout/fork_watch.hpp"
#include "fanout/state.hpp"
#include "support/imports.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

PyType_Spec function_spec = function_type_spec("ombrel.async_.fanout.function");

void exec(PyObject* module) {
    module_state& st = state(module);
    st.module = module;
    st.names.intern_all(name_texts);
    st.function_type = reinterpret_cast<PyTypeObject*>(
        check(PyType_FromModuleAndSpec(module, &function_spec, nullptr)).release());

    PyObject* globals = PyModule_GetDict(module);
    for (const char* name :
         {"os", "time", "signal", "logging", "inspect", "itertools", "functools"})
        bind_global(module, name, import_module(globals, name).get());
    st.standard_inspect = global(module, st.names[s_inspect]).release();
    st.standard_stack = check(PyObject_GetAttr(st.standard_inspect, st.names[s_stack])).release();
    bind_global(module, "namedtuple", import_from(globals, "collections", "namedtuple").get());
    bind_global(module, "ExceptionWithTraceback",
                import_from(globals, "exceptions", "ExceptionWithTraceback", 1).get());
    bind_global(module, "managed_handlers",
                import_from(globals, "ombrel.log", "managed_handlers").get());

    bind_fork_context(module);
    install_fork_handlers();
    bind_global(module, "__pcall_infra__", Py_True);

    bind_module_logger(module);

    ref module_name = global(module, st.names[s___name__]);
    ref namedtuple = global(module, st.names[s_namedtuple]);
    ref fields = check(Py_BuildValue("[sss]", "target", "args", "kwargs"));
    ref type_name = check(PyUnicode_FromString("ChildWork"));
    PyObject* namedtuple_args[] = {type_name.get(), fields.get()};
    ref child_work = check(PyObject_Vectorcall(namedtuple.get(), namedtuple_args, 2, nullptr));
    // namedtuple would take the module of the running Python frame.
    set_attr(child_work.get(), st.names[s___module__], module_name.get());
    bind_global(module, "ChildWork", child_work.get());

    bind_global(module, "ChildLabor", make_child_labor(module).get());
    bind_global(module, "Pcall", make_pcall(module).get());
    // A test runner's plugin binds a callable here that takes the log
    // records the children sent aside (join() and the clean-up call it).
    bind_global(module, "_child_log_hook", Py_None);
#ifdef OMBREL_UNWIND_SITES
    // For the tests: this build ends a thread at the site OMBREL_UNWIND_AT names.
    bind_global(module, "_unwind_sites", Py_True);
#endif
}

}  // namespace
}  // namespace ombrel::fanout

PyMODINIT_FUNC PyInit_fanout() {
    using namespace ombrel::fanout;
    return PyModuleDef_Init(
        ombrel::module_definition<module_state, exec>::get("ombrel.async_.fanout"));
}
