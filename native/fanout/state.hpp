// What the parallel-call module keeps between calls.
#pragma once

#include "support/function.hpp"
#include "support/module.hpp"

namespace ombrel::fanout {

// A list of names, not code:
// clang-format off
#define OMBREL_FANOUT_NAMES(X)                                                                    \
    X(os) X(time) X(signal) X(inspect) X(itertools) X(functools) X(multiprocessing) X(logger)     \
    X(ChildWork) X(ChildLabor) X(ExceptionWithTraceback) X(managed_handlers) X(targets)           \
    X(timeout) X(cargs) X(iargs) X(ckwargs) X(ikwargs) X(varkwargs) X(results) X(_queue)          \
    X(_processes) X(_build_arguments) X(SimpleQueue) X(repeat) X(copy) X(update) X(target)        \
    X(args) X(kwargs) X(index) X(queue) X(_index) X(_work) X(_target) X(_args) X(_kwargs)         \
    X(partial) X(func) X(__name__) X(__init__) X(starttime) X(stoptime) X(start) X(join)          \
    X(is_alive) X(terminate) X(kill) X(pid) X(empty) X(get) X(put) X(sleep) X(tasklog)            \
    X(consolidate_next_forked_logfile) X(livings) X(error) X(exception) X(stack) X(frame)         \
    X(f_locals) X(self) X(parameters) X(internal) X(steps) X(offset) X(SIGKILL) X(_get_steps)     \
    X(exitcode) X(_rlock) X(_wlock) X(acquire) X(release) X(_collection) X(Process)               \
    X(namedtuple) X(format) X(__module__) X(signature) X(bind_partial) X(_child_log_hook)         \
    X(Popen) X(_launch) X(__code__) X(process_obj) X(__enter__) X(__exit__) X(Steps)              \
    X(TerminateStepSignal) X(TrelmoStepFailedSignal) X(RemoteTraceback) X(format_exception)       \
    X(_reader) X(fileno) X(_ForkingPickler) X(loads)
// clang-format on

OMBREL_DEFINE_NAMES(OMBREL_FANOUT_NAMES)

struct module_state {
    // The module itself, borrowed: its state lives no longer than it does.
    PyObject* module;
    PyTypeObject* function_type;
    interned_names<name_count> names;
    // The standard `inspect` module and its `stack`, as imported.
    PyObject* standard_inspect;
    PyObject* standard_stack;
    // ChildLabor._get_steps.<locals>._get_current_steps.
    PyObject* get_current_steps;

    auto owned() noexcept {
        return std::tie(function_type, standard_inspect, standard_stack, get_current_steps);
    }
    void clear() {
        module = nullptr;
        clear_owned(*this);
    }
};

inline constexpr state_reader<module_state> state{};

// Class builders, run by the module body in this order.
ref make_child_labor(PyObject* module);
ref make_pcall(PyObject* module);

}  // namespace ombrel::fanout
