// A function object implemented in C++ that behaves like a Python `def`.
//
// It is called through vectorcall, binds as a method when read through an
// instance (and is itself when read through the class), has a writable
// `__name__`, `__qualname__`, `__module__`, `__doc__` and `__dict__`, and a
// `__defaults__` / `__kwdefaults__` pair that argument binding really uses.
// `inspect.signature()` reads the parameters from `__code__` (a code object
// that only describes them) and the live defaults, as for a Python function;
// a function with `__wrapped__` defers to the wrapped callable. It pickles by
// qualified name.
//
// Three parts, each including the one before:
// - function_code.hpp: the declared parameters and the code object that
//   describes them;
// - function_type.hpp: the object, its type, and make_function;
// - function_binding.hpp: the argument binder and the adapters (`bound`,
//   `raw`) that run a body.
#pragma once

#include "support/function_binding.hpp"
#include "support/function_code.hpp"
#include "support/function_type.hpp"
#include "support/module.hpp"

namespace ombrel {

// How a module's code reaches its state, from the module or from a function
// the module made: each module binds one as `state`.
template <class State>
struct state_reader {
    State& operator()(PyObject* module) const noexcept { return state_of<State>(module); }
    State& operator()(native_function& f) const noexcept { return state_of<State>(f.owner); }
};

}  // namespace ombrel
