// Module state and module-level names.
//
// Everything Python code may rebind is read from the module's namespace at the
// moment of use (`global`); module state keeps only what the C++ needs to find
// again: its types, classes and interned names.
#pragma once

#include <Python.h>

#include <cstddef>
#include <tuple>

#include "support/error.hpp"
#include "support/ref.hpp"

namespace ombrel {

template <class State>
State& state_of(PyObject* module) noexcept {
    return *static_cast<State*>(PyModule_GetState(module));
}

// The module-level name `name` as bound now; NameError when unbound.
[[nodiscard]] inline ref global(PyObject* module, PyObject* name) {
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(PyModule_GetDict(module), name, &value)) == 0)
        raise_format(PyExc_NameError, "name '%U' is not defined", name);
    return ref::steal(value);
}

inline void bind_global(PyObject* module, const char* name, PyObject* value) {
    check(PyDict_SetItemString(PyModule_GetDict(module), name, value));
}

// A module's table of names: with `LIST(X)` expanding to `X(name) ...`,
// OMBREL_DEFINE_NAMES(LIST) makes the enum `name_index` (`s_<name>`) and the
// texts it indexes, so the two cannot drift apart.
#define OMBREL_NAME_ENUM(n) s_##n,
#define OMBREL_NAME_TEXT(n) #n,
#define OMBREL_DEFINE_NAMES(LIST)                                        \
    enum name_index : std::size_t { LIST(OMBREL_NAME_ENUM) name_count }; \
    inline constexpr const char* name_texts[name_count] = {LIST(OMBREL_NAME_TEXT)};

// The interned strings of such a table, kept in module state.
template <std::size_t N>
struct interned_names {
    PyObject* items[N] = {};

    void intern_all(const char* const (&texts)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            items[i] = check(PyUnicode_InternFromString(texts[i])).release();
    }
    PyObject* operator[](std::size_t i) const noexcept { return items[i]; }
    int traverse(visitproc visit, void* arg) const noexcept {
        for (PyObject* o : items) Py_VISIT(o);
        return 0;
    }
    void clear() {
        for (PyObject*& o : items) Py_CLEAR(o);
    }
};

// A module state lists the references it owns once, in `owned()` (a
// std::tie of its PyObject* and PyTypeObject* members), beside its `names`
// table: the collector's visit and the clear both walk that one list, so a
// member cannot be cleared without being visited, or the other way round.
template <class State>
int traverse_owned(State& st, visitproc visit, void* arg) noexcept {
    auto visit_one = [&](auto* owned) noexcept -> int {
        Py_VISIT(owned);
        return 0;
    };
    const int failed = std::apply(
        [&](auto*&... owned) noexcept {
            int first = 0;
            ((first = first != 0 ? first : visit_one(owned)), ...);
            return first;
        },
        st.owned());
    return failed != 0 ? failed : st.names.traverse(visit, arg);
}

template <class State>
void clear_owned(State& st) {
    auto clear_one = [](auto*& owned) { Py_CLEAR(owned); };
    std::apply([&](auto*&... owned) { (clear_one(owned), ...); }, st.owned());
    st.names.clear();
}

// The module definition of an extension: multi-phase init whose exec slot
// runs `Exec` (the module body), and the state's lifecycle. `State` has
// `owned()` (see traverse_owned) and `clear()`, which ends in clear_owned.
template <class State, void (*Exec)(PyObject*)>
class module_definition {
public:
    // The definition, made on the first call (the name is the module's).
    static PyModuleDef* get(const char* name) noexcept {
        static PyModuleDef def = {
            PyModuleDef_HEAD_INIT,
            name,
            nullptr,
            sizeof(State),
            nullptr,
            slots,
            traverse,
            clear,
            free,
        };
        return &def;
    }

private:
    static State* state(PyObject* module) noexcept {
        return static_cast<State*>(PyModule_GetState(module));
    }
    static int exec(PyObject* module) {
        return entry([&] { Exec(module); });
    }
    static int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
        State* st = state(module);
        return st ? traverse_owned(*st, visit, arg) : 0;
    }
    static int clear(PyObject* module) {
        if (State* st = state(module)) st->clear();
        return 0;
    }
    static void free(void* module) { clear(static_cast<PyObject*>(module)); }

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
        // The first-call lock creation and the wrappers rely on the GIL.
        {Py_mod_gil, Py_MOD_GIL_USED},
        {0, nullptr},
    };
};

}  // namespace ombrel
