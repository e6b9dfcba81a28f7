// Lockable: the base class whose constructor gives the instance its lock.
#include "support/klass.hpp"
#include "synchronize/state.hpp"

namespace ombrel::synchronize {
namespace {

constexpr const char* lockable_doc =
    "Base class that adds locking and unlocking to an object.\n\n"
    "The object can then be used from several processes and threads without\n"
    "deadlock: each locked method call takes the lock, acts and gives it back.\n"
    "Deriving from this class is the preferred way to make an object lockable.\n"
    "A derived class must call this __init__ through super() and should\n"
    "decorate its methods with Lockable.locked rather than with the generic\n"
    "locked decorator.";

constexpr const char* init_doc =
    "Set the lock of the instance.\n\n"
    "lock: the class used to make the lock (by default the re-entrant lock of\n"
    "the fork context). Another kind of lock, such as a plain Lock instead of\n"
    "a re-entrant one, changes the behaviour.";

constexpr const char* acquire_doc =
    "Acquire the lock of the instance.\n\n"
    "block: if true, wait until the lock is obtained.\n"
    "timeout: when blocking, the longest wait in seconds (None: no limit).\n"
    "Return whether the lock was obtained.";

constexpr const char* release_doc =
    "Release the lock of the instance.\n\n"
    "Only the owning process or thread may release it; otherwise, or when the\n"
    "lock is not held, the lock raises AssertionError.";

constexpr const char* locked_doc =
    "Lock decorator reserved for Lockable.\n\n"
    "Does the same as the generic locked decorator, without testing whether\n"
    "the instance has its lock (Lockable.__init__ made it).";

ref init(Function& f, Arguments& a) {
    ref lock = check(PyObject_CallNoArgs(a[1]));
    check(PyObject_SetAttr(a[0], state(f).names[s_lock_attr], lock.get()));
    return ref::borrow(Py_None);
}

ref acquire(Function& f, Arguments& a) {
    const State& st = state(f);
    ref lock = read_lock(a[0], st);
    PyObject* args[] = {nullptr, lock.get(), a[1], a[2]};
    return check(PyObject_VectorcallMethod(st.names[s_acquire], args + 1,
                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           st.kw_block_timeout));
}

ref release(Function& f, Arguments& a) {
    const State& st = state(f);
    ref lock = read_lock(a[0], st);
    return check(PyObject_CallMethodNoArgs(lock.get(), st.names[s_release]));
}

ref locked(Function& f, Arguments& a) { return wrap_locked(f.owner, a[0], false); }

const FunctionDef init_def{"__init__", "Lockable.__init__", init_doc,
                           Params{{"self"}, nullptr, {"lock"}}, bound<init>};
const FunctionDef acquire_def{"acquire", "Lockable.acquire", acquire_doc,
                              Params{{"self", "block", "timeout"}}, bound<acquire>};
const FunctionDef release_def{"release", "Lockable.release", release_doc, Params{{"self"}},
                              bound<release>};
const FunctionDef locked_def{"locked", "Lockable.locked", locked_doc, Params{{"method"}},
                             bound<locked>};

}  // namespace

ref make_lockable(PyObject* module) {
    const State& st = state(module);
    PyTypeObject* ftype = st.function_type;
    ref module_name = check(PyObject_GetAttrString(module, "__name__"));

    ref init_fn = make_function(ftype, module, init_def);
    // The default factory is fixed now; rebinding `multiprocessing` later
    // does not change it.
    ref multiprocessing = global(module, st.names[s_multiprocessing]);
    ref factory = check(PyObject_GetAttr(multiprocessing.get(), st.names[s_RLock]));
    as_function(init_fn.get())->kwdefaults = check(Py_BuildValue("{sO}", "lock", factory.get())).release();

    ref acquire_fn = make_function(ftype, module, acquire_def);
    as_function(acquire_fn.get())->defaults = check(PyTuple_Pack(2, Py_True, Py_None)).release();

    ClassBody body(module_name.get(), "Lockable", lockable_doc);
    body.add("__init__", std::move(init_fn));
    body.add("acquire", std::move(acquire_fn));
    body.add("release", make_function(ftype, module, release_def));
    body.add("locked", as_staticmethod(make_function(ftype, module, locked_def)));
    ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return body.create(reinterpret_cast<PyObject*>(&PyType_Type), "Lockable", bases.get());
}

}  // namespace ombrel::synchronize
