// What the object-locking module keeps between calls.
#pragma once

#include "support/function.hpp"
#include "support/module.hpp"

namespace ombrel::synchronize {

enum Name : std::size_t {
    s_lock_attr,  // __lock__
    s_acquire,
    s_release,
    s_warning,
    s_multiprocessing,
    s_logger,
    s_functools,
    s_inspect,
    s_locked,
    s_wraps,
    s_RLock,
    s_isfunction,
    s_startswith,
    s_ignore_marker,  // _LockedMeta_ignore
    s_items,
    s_new,  // __new__
    s_self,
    s_underscore,
    name_count
};

inline constexpr const char* name_texts[name_count] = {
    "__lock__", "acquire",    "release",    "warning",          "multiprocessing",
    "logger",   "functools",  "inspect",    "locked",           "wraps",
    "RLock",    "isfunction", "startswith", "_LockedMeta_ignore", "items",
    "__new__",  "self",       "_",
};

struct State {
    PyTypeObject* function_type;
    Interned<name_count> names;
    PyObject* kw_block;          // ("block",)
    PyObject* kw_block_timeout;  // ("block", "timeout")

    int traverse(visitproc visit, void* arg) const noexcept {
        Py_VISIT(function_type);
        Py_VISIT(kw_block);
        Py_VISIT(kw_block_timeout);
        return names.traverse(visit, arg);
    }
    void clear() {
        Py_CLEAR(function_type);
        Py_CLEAR(kw_block);
        Py_CLEAR(kw_block_timeout);
        names.clear();
    }
};

inline State& state(PyObject* module) noexcept { return state_of<State>(module); }
inline State& state(Function& f) noexcept { return state(f.owner); }

// `self.__lock__` as bound now.
inline ref read_lock(PyObject* self, const State& st) {
    return check(PyObject_GetAttr(self, st.names[s_lock_attr]));
}

// Class builders, run by the module body in this order.
ref make_lockable(PyObject* module);
ref make_locked(PyObject* module);
ref make_lockable_meta(PyObject* module);

// locked(method) for the module-level decorator (`make_lock`) and for
// Lockable.locked (which never makes a lock).
ref wrap_locked(PyObject* module, PyObject* method, bool make_lock);

}  // namespace ombrel::synchronize
