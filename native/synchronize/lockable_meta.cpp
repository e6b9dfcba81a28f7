// LockableMeta: wraps every public plain function of a class body in `locked`.
#include "support/klass.hpp"
#include "support/object.hpp"
#include "synchronize/state.hpp"

namespace ombrel::synchronize {
namespace {

constexpr const char* meta_doc =
    "Metaclass that adds locking and unlocking to the methods of a class.\n\n"
    "The class can then be used from several processes and threads without\n"
    "deadlock: every method call takes the lock of the instance, acts and gives\n"
    "it back, which spares the author the decorator on each method.\n"
    "Limitation: the locks do not work across processes unless a locked call\n"
    "(which makes the lock) happens before forking.";

constexpr const char* ignore_doc =
    "Decorator that marks an object (a method) to be left out of the automatic\n"
    "locking, so that auxiliary methods can be called without waiting for the\n"
    "lock of the instance.";

constexpr const char* new_doc =
    "Runs before the class is created and adds the locking to all its function\n"
    "calls.\n\n"
    "name: the name of the new class.\n"
    "bases: its base classes.\n"
    "attrs: its namespace.";

ref ignore(Function& f, Arguments& a) {
    check(PyObject_SetAttr(a[0], state(f).names[s_ignore_marker], Py_True));
    return ref::borrow(a[0]);
}

// (cls, name, bases, attrs); `data` is LockableMeta itself, for super().
ref new_class(Function& f, Arguments& a) {
    const State& st = state(f);
    PyObject* cls = a[0];
    PyObject* attrs = a[3];

    ref items = check(PyObject_CallMethodNoArgs(attrs, st.names[s_items]));
    ref iterator = check(PyObject_GetIter(items.get()));
    while (ref item = ref::steal(PyIter_Next(iterator.get()))) {
        auto [key, value] = unpack<2>(item.get());
        ref is_private =
            check(PyObject_CallMethodOneArg(key.get(), st.names[s_startswith], st.names[s_underscore]));
        if (check(PyObject_IsTrue(is_private.get()))) continue;

        PyObject* marker = nullptr;
        check(PyObject_GetOptionalAttr(value.get(), st.names[s_ignore_marker], &marker));
        ref marked = ref::steal(marker);
        if (marked && check(PyObject_IsTrue(marked.get()))) {
            check(PyObject_DelAttr(value.get(), st.names[s_ignore_marker]));
            continue;
        }

        ref inspect = global(f.owner, st.names[s_inspect]);
        ref is_function =
            check(PyObject_CallMethodOneArg(inspect.get(), st.names[s_isfunction], value.get()));
        if (check(PyObject_IsTrue(is_function.get()))) {
            ref locked = global(f.owner, st.names[s_locked]);
            ref wrapper = check(PyObject_CallOneArg(locked.get(), value.get()));
            check(PyObject_SetItem(attrs, key.get(), wrapper.get()));
        }
    }
    if (PyErr_Occurred()) throw python_error{};

    ref super = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                   f.data, cls, nullptr));
    ref base_new = check(PyObject_GetAttr(super.get(), st.names[s_new]));
    PyObject* args[] = {cls, a[1], a[2], attrs};
    return check(PyObject_Vectorcall(base_new.get(), args, 4, nullptr));
}

const FunctionDef ignore_def{"ignore", "LockableMeta.ignore", ignore_doc, Params{{"obj"}},
                             bound<ignore>};
const FunctionDef new_def{"__new__", "LockableMeta.__new__", new_doc,
                          Params{{"cls", "name", "bases", "attrs"}}, bound<new_class>};

}  // namespace

ref make_lockable_meta(PyObject* module) {
    const State& st = state(module);
    ref module_name = check(PyObject_GetAttrString(module, "__name__"));
    ref new_fn = make_function(st.function_type, module, new_def);
    Function* new_function = as_function(new_fn.get());

    ClassBody body(module_name.get(), "LockableMeta", meta_doc);
    body.add("ignore", as_staticmethod(make_function(st.function_type, module, ignore_def)));
    body.add("__new__", as_staticmethod(std::move(new_fn)));
    ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
    ref meta = body.create(reinterpret_cast<PyObject*>(&PyType_Type), "LockableMeta", bases.get());
    new_function->data = Py_NewRef(meta.get());
    return meta;
}

}  // namespace ombrel::synchronize
