// The members of Pcall that launch, wait for and control the children.
#pragma once

#include "fanout/state.hpp"
#include "support/klass.hpp"

namespace ombrel::fanout {

// Pcall's body is, in order: pcall, __init__, pids, start, join, terminate,
// kill, livings, _build_arguments. These add the members around __init__.
void add_run_members_before_init(ClassBody& body, PyObject* module);
void add_run_members_after_init(ClassBody& body, PyObject* module);

}  // namespace ombrel::fanout
