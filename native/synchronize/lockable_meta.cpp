// LockableMeta: wraps every public plain function of a class body in `locked`.
#include "support/klass.hpp"
#include "support/object.hpp"
#include "synchronize/state.hpp"

namespace ombrel::synchronize {
namespace {

// Builds a metaclass that edits a class namespace before the class exists. `new_class` walks the
// entries, skips private names and objects marked by `ignore`, replaces plain functions with what
// the module's `locked` returns, then passes the same namespace to the next `__new__` in line.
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

ref ignore(native_function& f, const bound_parameters<1>& a) {
    auto [obj] = a;
    set_attr(obj, state(f).names[s__LockedMeta_ignore], Py_True);
    return ref::borrow(obj);
}

// (cls, name, bases, attrs); `data` is LockableMeta itself, for super().
ref new_class(native_function& f, const bound_parameters<4>& a) {
    const module_state& st = state(f);
    auto [cls, name, bases, attrs] = a;

    for_each(call_method(attrs, st.names[s_items]).get(), [&](PyObject* item) {
        auto [key, value] = unpack<2>(item);
        ref is_private =
            check(PyObject_CallMethodOneArg(key.get(), st.names[s_startswith], st.names[s__]));
        // This ends one item, not the loop: the lambda returns nothing, so for_each goes on.
        // `__init__` stops here and is not wrapped.
        if (truth(is_private.get())) return;

        PyObject* marker = nullptr;
        check(PyObject_GetOptionalAttr(value.get(), st.names[s__LockedMeta_ignore], &marker));
        ref marked = ref::steal(marker);
        if (marked && truth(marked.get())) {
            // The mark is used up here, so a function bound to two public names is skipped under
            // the first and wrapped under the second.
            check(PyObject_DelAttr(value.get(), st.names[s__LockedMeta_ignore]));
            return;
        }

        ref inspect = global(f.owner, st.names[s_inspect]);
        // isfunction holds only for functions written in Python, so staticmethod, classmethod and
        // property objects stay as they are.
        ref is_function =
            check(PyObject_CallMethodOneArg(inspect.get(), st.names[s_isfunction], value.get()));
        if (truth(is_function.get())) {
            ref locked = global(f.owner, st.names[s_locked]);
            ref wrapper = check(PyObject_CallOneArg(locked.get(), value.get()));
            // The key already exists, so a dict namespace keeps its size and the running iteration
            // stays valid; adding or removing keys here would break it.
            check(PyObject_SetItem(attrs, key.get(), wrapper.get()));
        }
    });

    // The search starts after LockableMeta, not after cls: with a derived metaclass as cls,
    // starting from cls would find this same function again and recurse without end.
    ref super = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                   f.data, cls, nullptr));
    ref base_new = attr(super.get(), st.names[s___new__]);
    // `__new__` is static, so super binds nothing and cls is passed explicitly as the first of the
    // four arguments.
    PyObject* args[] = {cls, name, bases, attrs};
    return check(PyObject_Vectorcall(base_new.get(), args, 4, nullptr));
}

const function_def ignore_def{"ignore", "LockableMeta.ignore", ignore_doc, parameter_list{{"obj"}},
                              bound<ignore>};
const function_def new_def{"__new__", "LockableMeta.__new__", new_doc,
                           parameter_list{{"cls", "name", "bases", "attrs"}}, bound<new_class>};

}  // namespace

ref make_lockable_meta(PyObject* module) {
    ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
    return make_class(
        module, state(module).function_type, reinterpret_cast<PyObject*>(&PyType_Type),
        "LockableMeta", meta_doc, bases.get(),
        {
            {"ignore", ignore_def, member_kind::static_method},
            {"__new__", new_def, member_kind::static_method, nullptr, /*knows_its_class=*/true},
        });
}

}  // namespace ombrel::synchronize
