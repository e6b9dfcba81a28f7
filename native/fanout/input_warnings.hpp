// The warnings of a Pcall's construction on its inputs: inputs of uneven
// lengths, and a variable keyword that looks like a misspelt parameter.
#pragma once

#include <vector>

#include "fanout/state.hpp"

namespace ombrel::fanout {

// The constructor's parameter that `keyword` is most likely a misspelling
// of; none when no parameter is close.
const char* close_parameter(PyObject* keyword);

// One per-instance input that was given (not empty) and its length.
struct input_count {
    PyObject* name;  // borrowed from the interned names or varkwargs' keys
    Py_ssize_t count;
    bool keyword;  // a variable keyword argument
};

// Inputs of different lengths zip to the shortest, dropping the longer ones'
// tail without a word: say so, at the caller's line (the native frames add
// none, so stack level 1 is the frame that called Pcall() or pcall()).
void warn_uneven(const std::vector<input_count>& given, Py_ssize_t children);

// Whether any variable keyword looks like a misspelt parameter of Pcall.
bool any_near_miss(PyObject* keys);

// A variable keyword that is a near miss of a parameter of Pcall (timout=)
// and that a target does not accept makes every child fail with the same
// TypeError: say so once, at the caller's line, with the parameter meant.
// The text begins otherwise than the uneven-input warning's, so that a
// filter for one leaves the other.
void warn_near_misses(native_function& f, PyObject* keys, PyObject* targets);

}  // namespace ombrel::fanout
