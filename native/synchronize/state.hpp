// What the object-locking module keeps between calls.
#pragma once

#include "support/function.hpp"
#include "support/module.hpp"
#include "synchronize/instance_attr.hpp"

namespace ombrel::synchronize {

// A list of names, not code:
// clang-format off
#define OMBREL_SYNCHRONIZE_NAMES(X)                                                               \
    X(__lock__) X(acquire) X(release) X(warning) X(multiprocessing) X(logger) X(functools)        \
    X(inspect) X(locked) X(wraps) X(RLock) X(isfunction) X(startswith) X(_LockedMeta_ignore)      \
    X(items) X(__new__) X(self) X(_) X(lock) X(block) X(timeout)
// clang-format on

OMBREL_DEFINE_NAMES(OMBREL_SYNCHRONIZE_NAMES)

struct module_state {
    PyTypeObject* function_type;
    interned_names<name_count> names;
    PyObject* kw_block;          // ("block",)
    PyObject* kw_block_timeout;  // ("block", "timeout")
    // What the locked call reads on every call: self.__lock__, lock.acquire
    // and lock.release.
    class_attr_cache lock_attr;
    class_attr_cache acquire_attr;
    class_attr_cache release_attr;

    auto owned() noexcept { return std::tie(function_type, kw_block, kw_block_timeout); }
    void clear() { clear_owned(*this); }
};

inline constexpr state_reader<module_state> state{};

// Class builders, run by the module body in this order.
ref make_lockable(PyObject* module);
ref make_locked(PyObject* module);
ref make_lockable_meta(PyObject* module);

// locked(method) for the module-level decorator (`make_lock`) and for
// Lockable.locked (which never makes a lock).
ref wrap_locked(PyObject* module, PyObject* method, bool make_lock);

}  // namespace ombrel::synchronize
