// Lockable: the base class whose constructor gives the instance its lock.
#include "support/klass.hpp"
#include "support/object.hpp"
#include "synchronize/state.hpp"

namespace ombrel::synchronize {
namespace {

// Builds a Python class whose instances carry their own lock in `__lock__`. The initializer calls
// a factory and stores what it returns; acquire and release read that attribute again on each call
// and forward to the lock, so the initializer must have run first. The decorator hands methods to
// wrap_locked, and make_lockable ties these functions, their defaults and their docs into the
// class.
constexpr const char* lockable_doc =
    "Base class that adds locking and unlocking to an object.\n\n"
    "The object can then be used from several processes and threads without\n"
    "deadlock: each locked method call takes the lock, acts and gives it back.\n"
    "Deriving from this class is the preferred way to make an object lockable.\n"
    "A derived class must call this __init__ through super() and should\n"
    "decorate its methods with Lockable.locked rather than with the generic\n"
    "locked decorator.";

constexpr const char* initializer_doc =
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

constexpr const char* lockable_locked_doc =
    "Lock decorator reserved for Lockable.\n\n"
    "Does the same as the generic locked decorator, without testing whether\n"
    "the instance has its lock (Lockable.__init__ made it).";

ref initializer(native_function& f, const bound_parameters<2>& a) {
    auto [self, lock_factory] = a;
    ref lock = check(PyObject_CallNoArgs(lock_factory));
    // A repeated `__init__` stores a new lock, and later acquire, release and locked calls use
    // that one.
    set_attr(self, state(f).names[s___lock__], lock.get());
    return ref::borrow(Py_None);
}

ref acquire(native_function& f, const bound_parameters<3>& a) {
    const module_state& st = state(f);
    auto [self, block, timeout] = a;
    ref lock = attr(self, st.names[s___lock__]);
    // Only the lock is positional, hence the count of 1 below; the other two values are matched
    // with the names in kw_block_timeout, so their order must follow that tuple. For example,
    // acquire(False) ends as lock.acquire(block=False, timeout=None).
    PyObject* args[] = {lock.get(), block, timeout};
    return check(PyObject_VectorcallMethod(st.names[s_acquire], args, 1, st.kw_block_timeout));
}

ref release(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    ref lock = attr(self, st.names[s___lock__]);
    return call_method(lock.get(), st.names[s_release]);
}

ref locked(native_function& f, const bound_parameters<1>& a) {
    auto [method] = a;
    // With false the wrapper never makes a lock: an instance that has no `__lock__` gets getattr's
    // AttributeError.
    return wrap_locked(f.owner, method, false);
}

// `lock` sits in the keyword-only group, so the factory has to be passed by name and its default
// lives in a dict, not in the positional defaults tuple.
const function_def initializer_def{"__init__", "Lockable.__init__", initializer_doc,
                                   parameter_list{{"self"}, nullptr, {"lock"}}, bound<initializer>};
const function_def acquire_def{"acquire", "Lockable.acquire", acquire_doc,
                               parameter_list{{"self", "block", "timeout"}}, bound<acquire>};
const function_def release_def{"release", "Lockable.release", release_doc, parameter_list{{"self"}},
                               bound<release>};
const function_def locked_def{"locked", "Lockable.locked", lockable_locked_doc,
                              parameter_list{{"method"}}, bound<locked>};

// The default factory is fixed now; rebinding `multiprocessing` later does
// not change it.
void initializer_defaults(PyObject* function, PyObject* module) {
    const module_state& st = state(module);
    ref multiprocessing = global(module, st.names[s_multiprocessing]);
    // The attribute is fetched but not called: the initializer calls it once per instance, so
    // instances do not share a lock.
    ref factory = attr(multiprocessing.get(), st.names[s_RLock]);
    ref kwdefaults = check(PyDict_New());
    check(PyDict_SetItem(kwdefaults.get(), st.names[s_lock], factory.get()));
    set_kwdefaults(function, std::move(kwdefaults));
}

void acquire_defaults(PyObject* function, PyObject*) {
    // Defaults line up with the last parameters: two values for three parameters give block=True
    // and timeout=None, and leave self required.
    set_defaults(function, check(PyTuple_Pack(2, Py_True, Py_None)));
}

}  // namespace

ref make_lockable(PyObject* module) {
    ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    // `locked` is a static method because it is applied to a function in a class body, where there
    // is no instance to bind.
    return make_class(module, state(module).function_type,
                      reinterpret_cast<PyObject*>(&PyType_Type), "Lockable", lockable_doc,
                      bases.get(),
                      {
                          {"__init__", initializer_def, member_kind::plain, initializer_defaults},
                          {"acquire", acquire_def, member_kind::plain, acquire_defaults},
                          {"release", release_def},
                          {"locked", locked_def, member_kind::static_method},
                      });
}

}  // namespace ombrel::synchronize
