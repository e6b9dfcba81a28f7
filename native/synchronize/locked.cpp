// The locking wrapper: each call holds the lock kept in `self.__lock__`.
#include <string_view>
#include <vector>

#include "support/object.hpp"
#include "synchronize/state.hpp"

namespace ombrel::synchronize {
namespace {

constexpr const char* locked_doc =
    "Generic lock decorator.\n\n"
    "Adds the attribute __lock__ to the instance on its first locked call and\n"
    "holds that re-entrant multiprocessing lock (fork context) for the whole\n"
    "call. Warning: the lock must be made in the main process before forking,\n"
    "otherwise every child has a lock of its own.";

// Stores a lock made for `self` unless another thread stored one first. For
// an ordinary object the check-and-store is one dict operation, so two first
// calls racing on a fresh instance end up with the same lock; objects with
// their own attribute handling get a plain setattr.
void store_new_lock(PyObject* self, PyObject* lock, const module_state& st) {
    PyObject* name = st.names[s___lock__];
    if (Py_TYPE(self)->tp_setattro == PyObject_GenericSetAttr) {
        PyObject* on_type = nullptr;
        check(PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), name, &on_type));
        ref type_attr = ref::steal(on_type);
        if (!type_attr) {
            ref dict = ref::steal(PyObject_GenericGetDict(self, nullptr));
            if (dict && PyDict_Check(dict.get())) {
                check(PyDict_SetDefaultRef(dict.get(), name, lock, nullptr));
                return;
            }
            if (!dict) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw python_error{};
                PyErr_Clear();
            }
        }
    }
    set_attr(self, name, lock);
}

// lock.acquire(block=False)
bool try_acquire(PyObject* lock, module_state& st) {
    PyObject* args[] = {lock, Py_False};
    ref result = call_method_of(st.names[s_acquire], args, 1, st.kw_block, st.acquire_attr);
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    return check(PyObject_IsTrue(result.get())) != 0;
}

// lock.release()
void release(PyObject* lock, module_state& st) {
    PyObject* args[] = {lock};
    ref ignored = call_method_of(st.names[s_release], args, 1, nullptr, st.release_attr);
}

void warn_waiting(PyObject* module, PyObject* self, const module_state& st) {
    ref message = check(PyUnicode_FromFormat("Waiting for lock on %S", self));
    ref logger = global(module, st.names[s_logger]);
    PyObject* args[] = {logger.get(), message.get()};
    ref ignored = check(PyObject_VectorcallMethod(st.names[s_warning], args, 2, nullptr));
}

// Keyword names are nearly always interned: identity first, the text only
// for a name as long as "self" (a constant: no load on the call's path).
constexpr auto self_length = static_cast<Py_ssize_t>(std::string_view("self").size());

bool is_self(PyObject* key, PyObject* self_name) {
    if (key == self_name) return true;
    return PyUnicode_GET_LENGTH(key) == self_length && PyUnicode_Compare(key, self_name) == 0;
}

// The call's arguments with `self` first: as they came, or, when `self` was
// given by keyword, rebuilt with it moved to the front. `self` given both
// ways is a TypeError, as for `def _wrapped(self, *args, **kwargs)`.
class self_first {
public:
    self_first(native_function& f, const module_state& st, PyObject* const* args, size_t nargsf,
               PyObject* kwnames)
        : args_(args), nargsf_(nargsf), kwnames_(kwnames) {
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nkw == 0 && PyVectorcall_NARGS(nargsf) > 0) [[likely]]
            return;
        Py_ssize_t at = -1;
        for (Py_ssize_t k = 0; k < nkw && at < 0; ++k)
            if (is_self(PyTuple_GET_ITEM(kwnames, k), st.names[s_self])) at = k;
        if (PyVectorcall_NARGS(nargsf) > 0) {
            if (at >= 0)
                raise_format(PyExc_TypeError, "%U() got multiple values for argument 'self'",
                             f.qualname);
            return;
        }
        if (at < 0)
            raise_format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'",
                         f.qualname);
        storage_.reserve(static_cast<size_t>(nkw) + 1);
        storage_.push_back(nullptr);  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
        storage_.push_back(args[at]);
        owned_kwnames_ = check(PyTuple_New(nkw - 1));
        for (Py_ssize_t k = 0, j = 0; k < nkw; ++k) {
            if (k == at) continue;
            storage_.push_back(args[k]);
            PyTuple_SET_ITEM(owned_kwnames_.get(), j++, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
        }
        args_ = storage_.data() + 1;
        nargsf_ = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
        kwnames_ = nkw > 1 ? owned_kwnames_.get() : nullptr;
    }

    PyObject* self() const noexcept { return args_[0]; }
    ref call(PyObject* callable) const {
        return check(PyObject_Vectorcall(callable, args_, nargsf_, kwnames_));
    }

private:
    PyObject* const* args_;
    size_t nargsf_;
    PyObject* kwnames_;
    std::vector<PyObject*> storage_;
    ref owned_kwnames_;
};

// The wrapper's body. `make_lock` distinguishes the generic wrapper, which
// gives a lock-less instance its lock, from Lockable.locked, which never does.
template <bool make_lock>
ref locked_call(native_function& f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    module_state& st = state(f);
    self_first call(f, st, args, nargsf, kwnames);
    PyObject* self = call.self();
    PyObject* lock_name = st.names[s___lock__];

    if constexpr (make_lock) {
        if (!has_attr(self, lock_name, st.lock_attr)) {
            ref multiprocessing = global(f.owner, st.names[s_multiprocessing]);
            ref lock = call_method(multiprocessing.get(), st.names[s_RLock]);
            store_new_lock(self, lock.get(), st);
        }
    }

    if (!try_acquire(read_attr(self, lock_name, st.lock_attr).get(), st)) {
        warn_waiting(f.owner, self, st);
        ref ignored =
            call_method(read_attr(self, lock_name, st.lock_attr).get(), st.names[s_acquire]);
    }

    ref method = ref::borrow(f.data);
    ref result;
    try {
        result = call.call(method.get());
    } catch (const python_error&) {
        finally_after_error([&] { release(read_attr(self, lock_name, st.lock_attr).get(), st); });
    }
    release(read_attr(self, lock_name, st.lock_attr).get(), st);
    return result;
}

const function_def generic_wrapper{"_wrapped", "locked.<locals>._wrapped", nullptr,
                                   parameter_list{{"self"}, "args", {}, "kwargs"},
                                   raw<locked_call<true>>};

const function_def lockable_wrapper{"_wrapped", "Lockable.locked.<locals>._wrapped", nullptr,
                                    parameter_list{{"self"}, "args", {}, "kwargs"},
                                    raw<locked_call<false>>};

ref locked(native_function& f, const bound_parameters<1>& a) {
    auto [method] = a;
    return wrap_locked(f.owner, method, true);
}

const function_def locked_def{"locked", "locked", locked_doc, parameter_list{{"method"}},
                              bound<locked>};

}  // namespace

ref wrap_locked(PyObject* module, PyObject* method, bool make_lock) {
    const module_state& st = state(module);
    ref wrapper = make_function(st.function_type, module,
                                make_lock ? generic_wrapper : lockable_wrapper, method);
    ref functools = global(module, st.names[s_functools]);
    ref wraps = check(PyObject_CallMethodOneArg(functools.get(), st.names[s_wraps], method));
    return check(PyObject_CallOneArg(wraps.get(), wrapper.get()));
}

ref make_locked(PyObject* module) {
    return make_function(state(module).function_type, module, locked_def);
}

}  // namespace ombrel::synchronize
