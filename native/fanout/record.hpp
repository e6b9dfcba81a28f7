// The result record a child puts on the queue: (index, flag, value).
#pragma once

namespace ombrel::fanout {

// The record's flag. The child writes True and False as such (equal to
// `returned` and `raised`); the parent compares with these.
enum class record_flag : long {
    raised = 0,          // value: the exception, with its traceback
    returned = 1,        // value: what the target returned
    step_terminated = 2  // value: the step-terminating signal, with its traceback
};

}  // namespace ombrel::fanout
