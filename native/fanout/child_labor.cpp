// ChildLabor: the forked worker process of a parallel call.
#include "fanout/reasons.hpp"
#include "fanout/record.hpp"
#include "fanout/state.hpp"
#include "fanout/unit_text.hpp"
#include "support/call.hpp"
#include "support/imports.hpp"
#include "support/klass.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

// Defines the process class that runs one unit of a parallel call in a forked child and reports it
// as a single record on a shared queue. The constructor lets the standard process class take the
// target and its arguments, then stores the index, the queue and a printable description of the
// work. In the child, run finds the step tree on the inherited stack, shifts its offset, calls the
// target and puts a tuple of index, flag and value. If the put fails, the cause goes out through
// leave_reason instead, and Pcall.join() reads it from there.
constexpr const char* child_labor_doc =
    "Worker class derived from the standard process class of the \"fork\"\n"
    "context. Its customisations exist only for use by a parallel call (Pcall).";

constexpr const char* initializer_doc =
    "Create a worker for one unit of work of a parallel call.\n\n"
    "index: the child's position among the children of its Pcall.\n"
    "queue: the result queue shared by those children.\n"
    "Every other argument goes to the process constructor.";

constexpr const char* get_steps_doc =
    "Find the step tree of the running test case on the call stack inherited\n"
    "through the fork, and in it the latest step that is still open.\n\n"
    "Returns that step node, or None when no frame holds a step tree.";

constexpr const char* get_current_steps_doc =
    "Follow the latest step while it is still open; return where it stops.";

constexpr const char* run_doc =
    "Run the target in the child and put exactly one result record\n"
    "(index, success, value) on the result queue.\n\n"
    "Inside a test case the step tree's offset becomes 1000 * (index + 1).";

// Inside a test case, child `index` sets its step tree's offset to
// offset_per_child * (index + 1).
constexpr long offset_per_child = 1000;

// (self, index, queue, *args, **kwargs); `data` is ChildLabor, for super().
ref initializer(native_function& f, const bound_parameters<3>& a) {
    const module_state& st = state(f);
    auto [self, index, queue] = a;

    // Spelled out as super(ChildLabor, self), because the argument-free form reads the calling
    // Python frame, which a native function does not provide.
    ref super = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                   f.data, self, nullptr));
    ref base_init = attr(super.get(), st.names[s___init__]);
    // This must come before the reads below: the process constructor is what sets _target, _args
    // and _kwargs. With (2, q, target=f, args=(1,)) it receives only target and args, since index
    // and queue are bound here.
    ref ignored = check(PyObject_Call(base_init.get(), a.varargs(), a.varkw()));

    set_attr(self, st.names[s__index], index);
    set_attr(self, st.names[s__queue], queue);

    ref target = attr(self, st.names[s__target]);
    ref functools = global(f.owner, st.names[s_functools]);
    ref partial = attr(functools.get(), st.names[s_partial]);
    // A functools.partial has no __name__ by default, so the description names the function it
    // wraps. Only this local changes: _target remains the partial, and run() calls it with its
    // bound arguments.
    if (check(PyObject_IsInstance(target.get(), partial.get())))
        target = attr(target.get(), st.names[s_func]);
    PyObject* name = nullptr;
    // A missing __name__ is no error here: name stays null and the text becomes str() of the
    // object itself, so a child without a target is described as "None". Any other error from the
    // lookup fails the constructor.
    check(PyObject_GetOptionalAttr(target.get(), st.names[s___name__], &name));
    ref described = name ? ref::steal(name) : std::move(target);

    // The three texts are fixed at construction, so arguments changed later still show their first
    // value in join()'s time limit log. A str() that raises makes the construction fail.
    ref target_text = check(PyObject_Str(described.get()));
    ref args_text = check(PyObject_Str(attr(self, st.names[s__args]).get()));
    ref kwargs_text = check(PyObject_Str(attr(self, st.names[s__kwargs]).get()));
    ref child_work = global(f.owner, st.names[s_ChildWork]);
    PyObject* fields[] = {target_text.get(), args_text.get(), kwargs_text.get()};
    ref work = check(PyObject_Vectorcall(child_work.get(), fields, 3, nullptr));
    set_attr(self, st.names[s__work], work.get());
    return ref::borrow(Py_None);
}

// The descent along the latest open steps. It loops instead of recursing on
// the native stack; a chain deeper than the recursion limit (or one that
// loops back on itself) ends in RecursionError, which fails the frame.
ref get_current_steps(native_function& f, const bound_parameters<1>& a) {
    auto [steps] = a;
    const module_state& st = state(f);
    PyObject* steps_name = st.names[s_steps];
    ref last_index = check(PyLong_FromLong(-1));
    // Works as node.steps[-1] does, so an empty list raises IndexError; the loop tests that steps
    // is non-empty before it calls this.
    auto latest = [&](PyObject* node) {
        ref children = attr(node, steps_name);
        return check(PyObject_GetItem(children.get(), last_index.get()));
    };

    ref node = ref::borrow(steps);
    const int limit = Py_GetRecursionLimit();
    // A step counts as open while its steps is a list. If the root's last step is B, B's last is C
    // and C.steps is an empty list, the walk goes root, B, C and returns C; if C.steps is None, C
    // is closed and B is returned.
    for (int depth = 0;; ++depth) {
        if (!check(PyObject_IsTrue(attr(node.get(), steps_name).get()))) return node;
        ref latest_steps = attr(latest(node.get()).get(), steps_name);
        if (!PyList_Check(latest_steps.get())) return node;
        // Tested before the move, so a limit of 1000 allows 1000 moves down and raises at the next
        // one.
        if (depth >= limit)
            raise(PyExc_RecursionError,
                  "maximum recursion depth exceeded while descending the step tree");
        node = latest(node.get());
    }
}

const function_def get_current_steps_def{
    "_get_current_steps", "ChildLabor._get_steps.<locals>._get_current_steps",
    get_current_steps_doc, parameter_list{{"steps"}}, bound<get_current_steps>};

// The frames of the calling thread, innermost first, as `inspect.stack()`
// lists them. When `inspect` is still the standard module with its own
// `stack`, the frames are walked directly: the same frames, without reading
// the source of every frame in every child (which costs milliseconds per
// child). Any other `inspect` is asked for its records.
class stack_frames {
public:
    stack_frames(native_function& f, const module_state& st) : st_(st) {
        ref inspect = global(f.owner, st.names[s_inspect]);
        ref stack = attr(inspect.get(), st.names[s_stack]);
        // Both are compared by identity, so replacing either the module or just its stack function
        // switches to the records.
        if (inspect.get() == st.standard_inspect && stack.get() == st.standard_stack) {
            frame_ = ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
        } else {
            ref records = check(PyObject_CallNoArgs(stack.get()));
            records_ = check(PyObject_GetIter(records.get()));
        }
    }

    // The next frame, or an empty ref at the end.
    ref next() {
        if (records_) {
            ref record = ref::steal(PyIter_Next(records_.get()));
            // PyIter_Next returns null both at the end and on an error; only the pending exception
            // tells them apart.
            if (!record) {
                if (PyErr_Occurred()) throw python_error{};
                return ref();
            }
            return attr(record.get(), st_.names[s_frame]);
        }
        ref current = std::move(frame_);
        // PyFrame_GetBack returns a new reference, hence steal, and null beyond the outermost
        // frame, which makes the following call return an empty ref and ends the search.
        if (current)
            frame_ = ref::steal(reinterpret_cast<PyObject*>(
                PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(current.get()))));
        return current;
    }

private:
    // Held by reference, so the walker must not outlive the module state; get_steps keeps it as a
    // local.
    const module_state& st_;
    ref records_;
    ref frame_;
};

ref get_steps(native_function& f, const bound_parameters<1>&) {
    const module_state& st = state(f);
    stack_frames frames(f, st);
    // The innermost frame whose search succeeds decides, and frames further out are then not
    // looked at.
    while (ref frame = frames.next()) {
        ref locals = attr(frame.get(), st.names[s_f_locals]);
        ref obj = check(PyObject_CallMethodOneArg(locals.get(), st.names[s_get], st.names[s_self]));
        // None.parameters raises AttributeError, which the search passes over.
        if (obj.get() == Py_None) continue;
        try {
            ref parameters = attr(obj.get(), st.names[s_parameters]);
            ref internal = attr(parameters.get(), st.names[s_internal]);
            // When the mapping has no steps entry this gives None, and the descent then raises
            // AttributeError on None.steps, so the search moves on to the next frame out.
            ref steps = check(
                PyObject_CallMethodOneArg(internal.get(), st.names[s_get], st.names[s_steps]));
            PyObject* arg = steps.get();
            return check(PyObject_Vectorcall(st.get_current_steps, &arg, 1, nullptr));
        } catch (const python_error&) {
            // Only subclasses of Exception mean "not this frame"; a KeyboardInterrupt or
            // SystemExit must end the search and reach the caller.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyErr_Clear();
        }
    }
    // run() tests the type of what it gets, so None simply leaves the offset alone.
    return ref::borrow(Py_None);
}

ref failure_message(PyObject* self, const module_state& st) {
    return unit_block(self, st, "Caught error while executing target in child", "\n\n");
}

// Turns (2,) with True and "x" into (2, True, "x"), the three fields that join() unpacks.
ref concat_record(ref record, PyObject* flag, PyObject* value) {
    ref tail = check(PyTuple_Pack(2, flag, value));
    return check(PySequence_Concat(record.get(), tail.get()));
}

// The bytes of `text` in UTF-8, whatever it holds (a lone surrogate too).
std::string_view utf8(PyObject* text, ref& keep) {
    // The returned view points into the bytes object owned by keep, so it is valid only while the
    // caller holds keep unchanged.
    keep = check(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    return {PyBytes_AS_STRING(keep.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.get()))};
}

// "its {what} could not be pickled: {type}: {first line}", or "sent" for
// the pipe's own errors.
ref put_failure_line(PyObject* error, const char* what) {
    // Chosen by exception type alone. A BrokenPipeError gives "its result could not be sent:
    // BrokenPipeError: [Errno 32] Broken pipe"; a TypeError gives "pickled".
    const char* verb = PyErr_GivenExceptionMatches(error, PyExc_OSError) ? "sent" : "pickled";
    ref type = check(PyType_GetFullyQualifiedName(Py_TYPE(error)));
    ref text = check(PyObject_Str(error));
    ref lines = check(PyUnicode_Splitlines(text.get(), 0));
    PyObject* first = PyList_GET_SIZE(lines.get()) ? PyList_GET_ITEM(lines.get(), 0) : nullptr;
    // An empty str() gives no lines, and one that starts with a line break gives an empty first
    // line; both leave the type name to stand alone.
    if (first == nullptr || PyUnicode_GET_LENGTH(first) == 0)
        return check(PyUnicode_FromFormat("its %s could not be %s: %U", what, verb, type.get()));
    return check(
        PyUnicode_FromFormat("its %s could not be %s: %U: %U", what, verb, type.get(), first));
}

// The record could not be put: the child ends without one, so it leaves
// the reason beside the queue for the parent's report (the reason line and
// the traceback text). The put's error stays the one raised; an ordinary
// error in saying why is left out.
void leave_put_failure(PyObject* globals, PyObject* self, const module_state& st,
                       const char* what) {
    // Takes the error off the thread, since the Python calls below must not run with one pending;
    // the last line of the function puts it back on the normal way out.
    ref error = ref::steal(PyErr_GetRaisedException());
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
        handling clause(error.get());
        try {
            ref index_object = attr(self, st.names[s__index]);
            // An index that is not an int becomes -1 without an error, and no reason is left. An
            // int too large also gives -1, but with OverflowError set, which the next line turns
            // into a throw.
            const Py_ssize_t index =
                PyLong_Check(index_object.get()) ? PyLong_AsSsize_t(index_object.get()) : -1;
            if (index < 0 && PyErr_Occurred()) throw python_error{};
            if (index >= 0) {
                ref line = put_failure_line(error.get(), what);
                ref format_exception =
                    import_from(globals, "traceback", st.names[s_format_exception]);
                ref lines = check(PyObject_CallOneArg(format_exception.get(), error.get()));
                ref empty = check(PyUnicode_FromString(""));
                ref text = check(PyUnicode_Join(empty.get(), lines.get()));
                // Declared before the call so that the encoded bytes outlive the views passed to
                // leave_reason.
                ref line_bytes, text_bytes;
                leave_reason(static_cast<std::size_t>(index), utf8(line.get(), line_bytes),
                             utf8(text.get(), text_bytes));
            }
        } catch (const python_error&) {
            drop_ordinary_error();
        }
    }
    PyErr_SetRaisedException(error.release());
}

ref run(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    PyObject* globals = PyModule_GetDict(f.owner);
    // Both imports come before the target runs, so a failure here ends the child without a record
    // and without the work having been started.
    ref steps_class = import_from(globals, "ombrel.trelmo.steps", st.names[s_Steps]);
    ref step_terminating =
        import_from(globals, "ombrel.trelmo.signals", st.names[s_TerminateStepSignal]);

    // The record begins as the tuple (index,), read before the target can change _index; whichever
    // outcome follows appends the flag and value.
    ref record = check(PyTuple_Pack(1, attr(self, st.names[s__index]).get()));
    ref steps = call_method(self, st.names[s__get_steps]);
    if (check(PyObject_IsInstance(steps.get(), steps_class.get()))) {
        ref index = check(PyNumber_Long(attr(self, st.names[s__index]).get()));
        ref one = check(PyLong_FromLong(1));
        ref per_child = check(PyLong_FromLong(offset_per_child));
        // Calculated with Python ints, so a large index cannot overflow a C long. Index 0 gives
        // 1000 and index 2 gives 3000.
        ref offset = check(
            PyNumber_Multiply(check(PyNumber_Add(index.get(), one.get())).get(), per_child.get()));
        set_attr(steps.get(), st.names[s_offset], offset.get());
    }

    // What the record holds, in the words of the note a put that fails leaves.
    const char* sent = "result";
    try {
        // These lookups are inside the try as well, so a failure to read the work is reported as a
        // record, just like a failure of the target.
        ref target = attr(self, st.names[s__target]);
        ref args = attr(self, st.names[s__args]);
        ref kwargs = attr(self, st.names[s__kwargs]);
        ref value = call_unpacked(target.get(), args.get(), kwargs.get());
        record = concat_record(std::move(record), Py_True, value.get());
    } catch (const python_error&) {
        ref e = ref::steal(PyErr_GetRaisedException());
        handling clause(e.get());
        // This test comes first, so a signal class derived from Exception would be reported as an
        // ordinary failure with the flag False.
        if (PyErr_GivenExceptionMatches(e.get(), PyExc_Exception)) {
            ref logger = global(f.owner, st.names[s_logger]);
            ref log_exception = attr(logger.get(), st.names[s_exception]);
            ref message = failure_message(self, st);
            ref ignored = check(PyObject_CallOneArg(log_exception.get(), message.get()));
            ref wrap = global(f.owner, st.names[s_ExceptionWithTraceback]);
            ref wrapper = check(PyObject_CallOneArg(wrap.get(), e.get()));
            record = concat_record(std::move(record), Py_False, wrapper.get());
            sent = "exception";
        } else if (except_matches(e.get(), step_terminating.get())) {
            ref wrap = global(f.owner, st.names[s_ExceptionWithTraceback]);
            ref wrapper = check(PyObject_CallOneArg(wrap.get(), e.get()));
            // A flag of its own, which join() compares for before it tests truth; it then raises
            // the step failure signal in the parent rather than the wrapped value itself.
            ref flag = check(PyLong_FromLong(static_cast<long>(record_flag::step_terminated)));
            record = concat_record(std::move(record), flag.get(), wrapper.get());
            sent = "step signal";
        } else {
            // The exception was taken off the thread above, so it must be set again: the bare
            // throw carries on only the C++ side. Such a child, stopped by SystemExit for
            // instance, puts no record.
            PyErr_SetRaisedException(e.release());
            throw;
        }
    }

    ref queue = attr(self, st.names[s__queue]);
    try {
        ref ignored = check(PyObject_CallMethodOneArg(queue.get(), st.names[s_put], record.get()));
    } catch (const python_error&) {
        // The noun in sent follows the branch taken above, so the note says whether a result, an
        // exception or a step signal was lost.
        leave_put_failure(globals, self, st, sent);
        throw;
    }
    return ref::borrow(Py_None);
}

const function_def initializer_def{"__init__", "ChildLabor.__init__", initializer_doc,
                                   parameter_list{{"self", "index", "queue"}, "args", {}, "kwargs"},
                                   bound<initializer>};
const function_def get_steps_def{"_get_steps", "ChildLabor._get_steps", get_steps_doc,
                                 parameter_list{{"self"}}, bound<get_steps>};
const function_def run_def{"run", "ChildLabor.run", run_doc, parameter_list{{"self"}}, bound<run>};

}  // namespace

ref make_child_labor(PyObject* module) {
    // The state keeps the reference given up by release() below, and get_steps calls that function
    // with no null test, so this setup must precede any search.
    module_state& st = state(module);
    // The descent that _get_steps defines inside itself is the same function
    // at every call: made once, here.
    st.get_current_steps = make_function(st.function_type, module, get_current_steps_def).release();
    ref multiprocessing = global(module, st.names[s_multiprocessing]);
    ref process = attr(multiprocessing.get(), st.names[s_Process]);
    ref bases = check(PyTuple_Pack(1, process.get()));
    // The metaclass is taken from the process class itself, so the derived class is built the way
    // its base was. Only the constructor is marked as knowing its class, because it alone needs
    // f.data for super().
    return make_class(
        module, st.function_type, reinterpret_cast<PyObject*>(Py_TYPE(process.get())), "ChildLabor",
        child_labor_doc, bases.get(),
        {
            {"__init__", initializer_def, member_kind::plain, nullptr, /*knows_its_class=*/true},
            {"_get_steps", get_steps_def},
            {"run", run_def},
        });
}

}  // namespace ombrel::fanout
