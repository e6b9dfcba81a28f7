// How the texts about a child name its unit of work.
#pragma once

#include "fanout/state.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {

// A child's unit of work as its texts give it: the child's `_index`, then
// the target, args and kwargs of its `_work` (read once), in that order.
struct unit_description {
    ref index;
    ref target;
    ref args;
    ref kwargs;
};

inline unit_description describe_unit(PyObject* child, const module_state& st) {
    unit_description unit;
    unit.index = attr(child, st.names[s__index]);
    ref work = attr(child, st.names[s__work]);
    unit.target = attr(work.get(), st.names[s_target]);
    unit.args = attr(work.get(), st.names[s_args]);
    unit.kwargs = attr(work.get(), st.names[s_kwargs]);
    return unit;
}

// "{lead} process-{index}:\n  target = {target}\n  args = {args}\n
//   kwargs = {kwargs}{tail}", each part as str() gives it.
inline ref unit_block(PyObject* child, const module_state& st, const char* lead, const char* tail) {
    const unit_description unit = describe_unit(child, st);
    return check(PyUnicode_FromFormat("%s process-%S:\n  target = %S\n  args = %S\n  kwargs = %S%s",
                                      lead, unit.index.get(), unit.target.get(), unit.args.get(),
                                      unit.kwargs.get(), tail));
}

}  // namespace ombrel::fanout
