// The module body of ombrel.async_.synchronize.
#include "support/imports.hpp"
#include "synchronize/state.hpp"

namespace ombrel::synchronize {
namespace {

PyType_Spec function_spec = function_type_spec("ombrel.async_.synchronize.function");

void exec(PyObject* module) {
    module_state& st = state(module);
    // Has to run before the tuples below, which are packed from entries of st.names.
    st.names.intern_all(name_texts);
    // Interned, so the lock's keyword parsing matches them by identity.
    st.kw_block = check(PyTuple_Pack(1, st.names[s_block])).release();
    st.kw_block_timeout = check(PyTuple_Pack(2, st.names[s_block], st.names[s_timeout])).release();
    // release() hands the reference to the module state. owned() lists function_type together with
    // both keyword tuples, so clear() covers all three; a new owned pointer in the state must be
    // added there too.
    st.function_type = reinterpret_cast<PyTypeObject*>(
        check(PyType_FromModuleAndSpec(module, &function_spec, nullptr)).release());

    PyObject* globals = PyModule_GetDict(module);
    for (const char* name : {"inspect", "logging", "functools"})
        bind_global(module, name, import_module(globals, name).get());

    bind_fork_context(module);

    bind_module_logger(module);

    // Each result is bound before the next builder runs, so Lockable is already a module global
    // when make_locked starts.
    bind_global(module, "Lockable", make_lockable(module).get());
    bind_global(module, "locked", make_locked(module).get());
    bind_global(module, "LockableMeta", make_lockable_meta(module).get());
}

}  // namespace
}  // namespace ombrel::synchronize

PyMODINIT_FUNC PyInit_synchronize() {
    using namespace ombrel::synchronize;
    // Multi-phase initialization: this returns only the definition, and the import machinery then
    // creates the module and runs exec on it, so state is filled per module object.
    return PyModuleDef_Init(
        ombrel::module_definition<module_state, exec>::get("ombrel.async_.synchronize"));
}
