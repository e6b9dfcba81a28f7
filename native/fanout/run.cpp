// Pcall: starting, waiting for and controlling the children.
#include "fanout/pcall.hpp"

namespace ombrel::fanout {

void add_run_members_before_init(ClassBody&, PyObject*) {}
void add_run_members_after_init(ClassBody&, PyObject*) {}

}  // namespace ombrel::fanout
