// Pcall: the parallel call. This file builds the class; work building lives
// here too (its warnings in input_warnings.cpp), the parent's side of
// running the children in run.cpp and stop_and_reap.cpp.
#include <utility>
#include <vector>

#include "fanout/input_warnings.hpp"
#include "fanout/pcall.hpp"
#include "support/call.hpp"
#include "support/klass.hpp"
#include "support/noncopyable.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

constexpr const char* pcall_class_doc =
    "Call one callable, or a list of callables, in parallel: each unit of work\n"
    "runs in a child process forked from the caller, and the return values come\n"
    "back in the order in which the children were created.\n\n"
    "Pcall(targets, timeout=None, cargs=(), iargs=(), ckwargs={}, ikwargs=(),\n"
    "      **varkwargs)\n\n"
    "targets: a single callable, or a list of callables.\n"
    "timeout: the longest time any child may run, in seconds (None or 0: no\n"
    "    limit).\n"
    "cargs: positional arguments common to all instances.\n"
    "iargs: per-instance positional arguments: one tuple or list per instance.\n"
    "ckwargs: keyword arguments common to all instances.\n"
    "ikwargs: per-instance keyword arguments: one dict per instance.\n"
    "varkwargs: variable keyword arguments: each keyword maps to a list or\n"
    "    tuple of values, one value per instance.\n\n"
    "The number of children is the smallest length among the list of targets\n"
    "and the per-instance inputs that are not empty (zip to the shortest, with\n"
    "a RuntimeWarning naming each input and its length when they differ); a\n"
    "single callable with no per-instance input runs once. Positional\n"
    "arguments are the common ones followed by the instance's own. Keyword\n"
    "arguments are layered: common, then the instance's dict, then the\n"
    "variable keyword values, the later layer winning.";

constexpr const char* build_arguments_doc =
    "Return the list of units of work, one dict with the keys \"target\",\n"
    "\"args\" and \"kwargs\" per child, in child order.";

// list(values) for a per-instance input; an error gets a note naming it.
ref per_instance_list(PyObject* values, PyObject* keyword, const char* what) {
    ref list = ref::steal(PySequence_List(values));
    if (list) return list;
    add_note_to_raised([&] {
        if (keyword == nullptr) return check(PyUnicode_FromFormat("Pcall() argument %s", what));
        const char* close = close_parameter(keyword);
        return check(
            close
                ? PyUnicode_FromFormat("Pcall() keyword argument '%U' is a per-instance input: one "
                                       "value per child; did you mean '%s'?",
                                       keyword, close)
                : PyUnicode_FromFormat("Pcall() keyword argument '%U' is a per-instance input: one "
                                       "value per child",
                                       keyword));
    });
    throw python_error{};
}

// The instance whose constructor is building its units on this thread: the
// warning below belongs to the construction, not to a later direct call of
// _build_arguments.
thread_local PyObject* constructing = nullptr;

class constructing_scope : noncopyable {
public:
    explicit constructing_scope(PyObject* self) noexcept
        : saved_(std::exchange(constructing, self)) {}
    ~constructing_scope() { constructing = saved_; }

private:
    PyObject* saved_;
};

// The children of a call: one ChildLabor per unit of work that
// self._build_arguments() gives, appended to `processes` in order.
void add_children(native_function& f, PyObject* self, PyObject* processes) {
    const module_state& st = state(f);
    const constructing_scope scope(self);  // to the end: a replaced one may yield lazily
    ref units = call_method(self, st.names[s__build_arguments]);
    long index = 0;
    for_each(units.get(), [&](PyObject* unit) {
        // ChildLabor(index=index, queue=self._queue, **unit)
        ref kwargs = check(PyDict_New());
        check(
            PyDict_SetItem(kwargs.get(), st.names[s_index], check(PyLong_FromLong(index++)).get()));
        check(
            PyDict_SetItem(kwargs.get(), st.names[s_queue], attr(self, st.names[s__queue]).get()));
        ref child_labor = global(f.owner, st.names[s_ChildLabor]);
        merge_keywords(child_labor.get(), kwargs.get(), unit);
        ref empty = check(PyTuple_New(0));
        ref child = check(PyObject_Call(child_labor.get(), empty.get(), kwargs.get()));
        check(PyList_Append(processes, child.get()));
    });
}

// (self, targets, timeout, cargs, iargs, ckwargs, ikwargs, **varkwargs)
ref initializer(native_function& f, const bound_parameters<7>& a) {
    const module_state& st = state(f);
    auto [self, targets, timeout, cargs, iargs, ckwargs, ikwargs] = a;
    set_attr(self, st.names[s_targets], targets);
    set_attr(self, st.names[s_timeout], timeout);
    set_attr(self, st.names[s_cargs], cargs);
    set_attr(
        self, st.names[s_iargs],
        per_instance_list(iargs, nullptr, "'iargs' takes one tuple of arguments per child").get());
    set_attr(self, st.names[s_ckwargs], ckwargs);
    set_attr(self, st.names[s_ikwargs],
             per_instance_list(ikwargs, nullptr,
                               "'ikwargs' takes one dict of keyword arguments per child")
                 .get());

    ref varkwargs = check(PyDict_New());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.varkw(), &pos, &key, &value))
        check(PyDict_SetItem(varkwargs.get(), key, per_instance_list(value, key, nullptr).get()));
    set_attr(self, st.names[s_varkwargs], varkwargs.get());

    set_attr(self, st.names[s_results], Py_None);
    ref multiprocessing = global(f.owner, st.names[s_multiprocessing]);
    ref queue = call_method(multiprocessing.get(), st.names[s_SimpleQueue]);
    set_attr(self, st.names[s__queue], queue.get());
    ref processes = check(PyList_New(0));
    set_attr(self, st.names[s__processes], processes.get());
    add_children(f, self, processes.get());
    return ref::borrow(Py_None);
}

Py_ssize_t length(PyObject* o) {
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw python_error{};
    return n;
}

// What _build_arguments reads from the call: the inputs, and the variable
// keywords with their lists of values, in order (a list, not a
// std::vector<ref>: the vector's destructor is noexcept, and freeing a value
// may run Python code that ends the thread).
struct call_inputs {
    ref targets, iargs, ikwargs, varkwargs, cargs, ckwargs;
    ref keys, value_lists;
    bool single_target = false;
    Py_ssize_t n_iargs = 0, n_ikwargs = 0;
};

call_inputs read_inputs(const module_state& st, PyObject* self) {
    call_inputs in;
    in.targets = attr(self, st.names[s_targets]);
    in.iargs = attr(self, st.names[s_iargs]);
    in.ikwargs = attr(self, st.names[s_ikwargs]);
    in.varkwargs = attr(self, st.names[s_varkwargs]);
    in.cargs = attr(self, st.names[s_cargs]);
    in.ckwargs = attr(self, st.names[s_ckwargs]);
    in.single_target = PyCallable_Check(in.targets.get());
    return in;
}

// The per-instance inputs given (not empty), with their lengths; the
// variable keywords' values are read into `in` on the way.
std::vector<input_count> count_inputs(const module_state& st, call_inputs& in) {
    std::vector<input_count> given;
    auto count = [&](PyObject* name, PyObject* input, bool keyword) {
        const Py_ssize_t n = length(input);
        if (n != 0) given.push_back({name, n, keyword});
        return n;
    };
    if (!in.single_target) count(st.names[s_targets], in.targets.get(), false);
    in.n_iargs = count(st.names[s_iargs], in.iargs.get(), false);
    in.n_ikwargs = count(st.names[s_ikwargs], in.ikwargs.get(), false);
    in.keys = check(PyMapping_Keys(in.varkwargs.get()));
    in.value_lists = check(PyList_New(0));
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(in.keys.get()); k < n; ++k) {
        PyObject* key = PyList_GET_ITEM(in.keys.get(), k);
        ref values = check(PyObject_GetItem(in.varkwargs.get(), key));
        check(PyList_Append(in.value_lists.get(), values.get()));
        count(key, values.get(), true);
    }
    return given;
}

// Number of children: the smallest count of the given inputs; one for a
// single target with none.
Py_ssize_t children_of(const std::vector<input_count>& given, bool single_target) {
    Py_ssize_t children = -1;
    for (const input_count& input : given)
        if (children < 0 || input.count < children) children = input.count;
    if (children >= 0) return children;
    if (!single_target) raise(PyExc_ValueError, "min() arg is an empty sequence");
    return 1;
}

// Where the units take their targets from, one after the other.
ref target_source(native_function& f, const call_inputs& in) {
    const module_state& st = state(f);
    if (!in.single_target) return check(PyObject_GetIter(in.targets.get()));
    ref itertools = global(f.owner, st.names[s_itertools]);
    return check(PyObject_CallMethodOneArg(itertools.get(), st.names[s_repeat], in.targets.get()));
}

// The common positional arguments, then those of child `i`.
ref args_of(const call_inputs& in, Py_ssize_t i) {
    ref args = check(PySequence_Tuple(in.cargs.get()));
    if (in.n_iargs == 0) return args;
    ref own = check(PySequence_Tuple(check(PySequence_GetItem(in.iargs.get(), i)).get()));
    return check(PySequence_Concat(args.get(), own.get()));
}

// The keyword arguments of child `i`: the common ones, then its dict, then
// its variable keyword values, the later layer winning.
ref kwargs_of(const module_state& st, const call_inputs& in, Py_ssize_t i) {
    ref kwargs = call_method(in.ckwargs.get(), st.names[s_copy]);
    if (in.n_ikwargs != 0) {
        ref own = check(PySequence_GetItem(in.ikwargs.get(), i));
        ref ignored = check(PyObject_CallMethodOneArg(kwargs.get(), st.names[s_update], own.get()));
    }
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(in.value_lists.get()); k < n; ++k)
        check(PyObject_SetItem(
            kwargs.get(), PyList_GET_ITEM(in.keys.get(), k),
            check(PySequence_GetItem(PyList_GET_ITEM(in.value_lists.get(), k), i)).get()));
    return kwargs;
}

// next(source); a source that runs out is StopIteration.
ref next_target(PyObject* source) {
    ref target = ref::steal(PyIter_Next(source));
    if (!target) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw python_error{};
    }
    return target;
}

// Appends `target` to the list `asked`, unless it is there already.
void ask_once(PyObject* asked, PyObject* target) {
    for (Py_ssize_t t = 0, m = PyList_GET_SIZE(asked); t < m; ++t)
        if (PyList_GET_ITEM(asked, t) == target) return;
    check(PyList_Append(asked, target));
}

// The units of work, one dict per child, their targets taken from `source`;
// each target taken is added to `asked` (none: not looked at) for the
// near-miss warning.
ref units_of(const module_state& st, const call_inputs& in, PyObject* source, Py_ssize_t children,
             PyObject* asked) {
    ref units = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < children; ++i) {
        ref args = args_of(in, i);
        ref kwargs = kwargs_of(st, in, i);
        ref target = next_target(source);
        if (asked != nullptr) ask_once(asked, target.get());
        ref unit = check(PyDict_New());
        check(PyDict_SetItem(unit.get(), st.names[s_target], target.get()));
        check(PyDict_SetItem(unit.get(), st.names[s_args], args.get()));
        check(PyDict_SetItem(unit.get(), st.names[s_kwargs], kwargs.get()));
        check(PyList_Append(units.get(), unit.get()));
    }
    return units;
}

ref build_arguments(native_function& f, const bound_parameters<1>& a) {
    const module_state& st = state(f);
    auto [self] = a;
    call_inputs in = read_inputs(st, self);
    const std::vector<input_count> given = count_inputs(st, in);
    const Py_ssize_t children = children_of(given, in.single_target);
    // The warnings belong to the construction, not to a direct call.
    const bool warn = self == constructing;
    if (warn) warn_uneven(given, children);
    // The targets to ask whether they take a misspelt keyword, each once.
    ref asked;
    if (warn && any_near_miss(in.keys.get())) asked = check(PyList_New(0));
    // Held to the end of the build: the iterator's clean-up (a generator's
    // finally) comes after the warning.
    ref source = target_source(f, in);
    ref units = units_of(st, in, source.get(), children, asked.get());
    if (asked) warn_near_misses(f, in.keys.get(), asked.get());
    return units;
}

const function_def initializer_def{
    "__init__", "Pcall.__init__", nullptr,
    parameter_list{{"self", "targets", "timeout", "cargs", "iargs", "ckwargs", "ikwargs"},
                   nullptr,
                   {},
                   "varkwargs"},
    bound<initializer>};
const function_def build_arguments_def{"_build_arguments", "Pcall._build_arguments",
                                       build_arguments_doc, parameter_list{{"self"}},
                                       bound<build_arguments>};

// The one default dict of ckwargs, shared by every construction that omits it.
void initializer_defaults(PyObject* function, PyObject*) {
    ref shared_ckwargs = check(PyDict_New());
    ref empty = check(PyTuple_New(0));
    set_defaults(function, check(PyTuple_Pack(5, Py_None, empty.get(), empty.get(),
                                              shared_ckwargs.get(), empty.get())));
}

}  // namespace

ref make_pcall(PyObject* module) {
    const module_state& st = state(module);
    ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return make_class(
        module, st.function_type, reinterpret_cast<PyObject*>(&PyType_Type), "Pcall",
        pcall_class_doc, bases.get(),
        {
            {"pcall", pcall_def, member_kind::class_method},
            {"__init__", initializer_def, member_kind::plain, initializer_defaults},
            {"pids", pids_def, member_kind::property},
            {"start", start_def},
            {"join", join_def},
            {"terminate", terminate_def},
            {"kill", kill_def},
            {"livings", livings_def, member_kind::property},
            {"_build_arguments", build_arguments_def},
        },
        [](class_body& body) {
            // Pcall[int] in annotations and base classes, as the stubs type it.
            body.add(
                "__class_getitem__",
                as_classmethod(ref::borrow(reinterpret_cast<PyObject*>(&Py_GenericAliasType))));
        });
}

}  // namespace ombrel::fanout
