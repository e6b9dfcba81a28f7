// Binding a call's arguments to a native function's declared parameters,
// and the adapters that run a body with them.
//
// The binder follows a Python function's rules, messages included: keywords
// first, then the count of positional arguments, then the defaults (read
// live from `__defaults__` and `__kwdefaults__`), then what is missing.
#pragma once

#include <Python.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/error.hpp"
#include "support/function_type.hpp"
#include "support/ref.hpp"
#include "support/stack.hpp"

namespace ombrel {

// The arguments of one call bound to the declared parameters, defaults
// applied. Holds its own references for the duration of the call.
class bound_arguments {
public:
    bound_arguments(native_function& f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
        const Py_ssize_t npos = f.n_positional;
        const Py_ssize_t nnamed = npos + f.n_kwonly;  // at most max_named_parameters

        const Py_ssize_t bound_pos = nargs < npos ? nargs : npos;
        for (Py_ssize_t i = 0; i < bound_pos; ++i) slots_[i] = ref::borrow(args[i]);
        if (f.varargs_name != nullptr) {
            varargs_ = check(PyTuple_New(nargs - bound_pos));
            for (Py_ssize_t i = bound_pos; i < nargs; ++i)
                PyTuple_SET_ITEM(varargs_.get(), i - bound_pos, Py_NewRef(args[i]));
        }
        if (f.varkw_name != nullptr) varkw_ = check(PyDict_New());

        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            Py_ssize_t index = find_name(f, key);
            if (index >= 0) {
                if (slots_[index])
                    raise_format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                                 f.qualname, key);
                slots_[index] = ref::borrow(value);
            } else if (varkw_) {
                check(PyDict_SetItem(varkw_.get(), key, value));
            } else {
                raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                             f.qualname, key);
            }
        }

        // As for a Python function: keyword errors first, then the count.
        if (nargs > npos && f.varargs_name == nullptr) too_many_positional(f, nargs);

        const Py_ssize_t ndefaults = f.defaults ? PyTuple_GET_SIZE(f.defaults) : 0;
        const Py_ssize_t first_default = npos - ndefaults;
        for (Py_ssize_t i = bound_pos; i < npos; ++i)
            if (!slots_[i] && i >= first_default)
                slots_[i] = ref::borrow(PyTuple_GET_ITEM(f.defaults, i - first_default));
        for (Py_ssize_t i = npos; i < nnamed; ++i) {
            if (slots_[i] || f.kwdefaults == nullptr) continue;
            PyObject* value = nullptr;
            check(PyDict_GetItemRef(f.kwdefaults, PyTuple_GET_ITEM(f.names, i), &value));
            slots_[i] = ref::steal(value);
        }
        report_missing(f, 0, npos, "positional");
        report_missing(f, npos, nnamed, "keyword-only");
    }

    // Borrowed: the value of the i-th named parameter (positional, then kwonly).
    PyObject* operator[](Py_ssize_t i) const noexcept { return slots_[i].get(); }
    PyObject* varargs() const noexcept { return varargs_.get(); }
    PyObject* varkw() const noexcept { return varkw_.get(); }

private:
    static Py_ssize_t find_name(native_function& f, PyObject* key) {
        const Py_ssize_t n = PyTuple_GET_SIZE(f.names);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(f.names, i) == key) return i;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int eq = check(PyObject_RichCompareBool(PyTuple_GET_ITEM(f.names, i), key, Py_EQ));
            if (eq) return i;
        }
        return -1;
    }

    // Called once the keywords are bound: the keyword-only ones given are
    // part of the message.
    [[noreturn]] void too_many_positional(native_function& f, Py_ssize_t given) const {
        const Py_ssize_t most = f.n_positional;
        const Py_ssize_t ndefaults = f.defaults ? PyTuple_GET_SIZE(f.defaults) : 0;
        const Py_ssize_t least = most - (ndefaults < most ? ndefaults : most);
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = most; i < most + f.n_kwonly; ++i)
            if (slots_[i]) ++kwonly_given;
        ref takes = check(ndefaults ? PyUnicode_FromFormat("from %zd to %zd", least, most)
                                    : PyUnicode_FromFormat("%zd", most));
        ref kwonly = check(
            kwonly_given ? PyUnicode_FromFormat(
                               " positional argument%s (and %zd keyword-only argument%s)",
                               given == 1 ? "" : "s", kwonly_given, kwonly_given == 1 ? "" : "s")
                         : PyUnicode_FromString(""));
        raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     f.qualname, takes.get(), ndefaults || most != 1 ? "s" : "", given,
                     kwonly.get(), given == 1 && !kwonly_given ? "was" : "were");
    }

    void report_missing(native_function& f, Py_ssize_t begin, Py_ssize_t end, const char* kind) {
        std::vector<PyObject*> missing;
        for (Py_ssize_t i = begin; i < end; ++i)
            if (!slots_[i]) missing.push_back(PyTuple_GET_ITEM(f.names, i));
        if (missing.empty()) return;
        // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
        ref text = check(PyUnicode_FromString(""));
        for (size_t i = 0; i < missing.size(); ++i) {
            const char* sep =
                i == 0
                    ? ""
                    : (missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", "));
            text = check(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, missing[i]));
        }
        raise_format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f.qualname,
                     static_cast<Py_ssize_t>(missing.size()), kind, missing.size() == 1 ? "" : "s",
                     text.get());
    }

    ref slots_[max_named_parameters];
    ref varargs_;
    ref varkw_;
};

// The named parameters of a body that declares N of them, for a structured
// binding: `auto [self, timeout] = a;`. The values are borrowed for the call.
template <std::size_t N>
class bound_parameters {
public:
    explicit bound_parameters(const bound_arguments& a) noexcept : a_(a) {}
    template <std::size_t I>
    PyObject* get() const noexcept {
        static_assert(I < N);
        return a_[static_cast<Py_ssize_t>(I)];
    }
    PyObject* varargs() const noexcept { return a_.varargs(); }
    PyObject* varkw() const noexcept { return a_.varkw(); }

private:
    const bound_arguments& a_;
};

}  // namespace ombrel

template <std::size_t N>
struct std::tuple_size<ombrel::bound_parameters<N>> : std::integral_constant<std::size_t, N> {};
template <std::size_t I, std::size_t N>
struct std::tuple_element<I, ombrel::bound_parameters<N>> {
    using type = PyObject*;
};

namespace ombrel {

// Implementation adapters. `bound<Body>` binds the call's arguments to the
// declared parameters first and hands the body their view; `raw<Body>`
// hands the vectorcall arguments over as they came.
namespace detail {

template <class>
struct body_arity;
template <std::size_t N>
struct body_arity<ref (*)(native_function&, const bound_parameters<N>&)>
    : std::integral_constant<std::size_t, N> {};

template <auto Body>
PyObject* call_bound(native_function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    constexpr std::size_t n = body_arity<decltype(Body)>::value;
    return entry([&] {
        check_stack_room();
        bound_arguments a(*f, args, PyVectorcall_NARGS(nargsf), kwnames);
        return Body(*f, bound_parameters<n>(a));
    });
}

template <ref (*Body)(native_function&, PyObject* const*, size_t, PyObject*)>
PyObject* call_raw(native_function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return entry([&] {
        check_stack_room();
        return Body(*f, args, nargsf, kwnames);
    });
}

}  // namespace detail

template <auto Body>
inline constexpr function_entry bound{
    detail::call_bound<Body>, static_cast<Py_ssize_t>(detail::body_arity<decltype(Body)>::value)};

template <ref (*Body)(native_function&, PyObject* const*, size_t, PyObject*)>
inline constexpr function_entry raw{detail::call_raw<Body>, -1};

}  // namespace ombrel
