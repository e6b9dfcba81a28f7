/*
 * Builds the text of two RuntimeWarnings on a call's inputs and issues each through
 * PyErr_WarnFormat. Both look for misspelt keywords with close_parameter, which picks the
 * parameter name at the smallest edit distance under a limit that grows with the keyword. The
 * uneven-length warning needs only names and counts, while the near-miss one also asks the
 * targets' signatures, which can run Python code. When a warnings filter turns the warning into an
 * exception, it leaves through check like other errors.
 */
#include "fanout/input_warnings.hpp"

#include <algorithm>
#include <string_view>

#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

constexpr const char* parameter_names[] = {"targets", "timeout", "cargs",
                                           "iargs",   "ckwargs", "ikwargs"};

// Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the first
// i bytes of `a` into the first j of `b`. "timout" against "timeout" gives 1, the missing e. It
// compares bytes, so a non-ASCII letter can cost more than one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite: the next column needs the previous pass's value here as
            // its diagonal.
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Whether `target` is known to refuse the keyword `key`: its signature can
// be read, and binds neither a parameter of that name nor **kwargs.
// Reading it is an extra: an ordinary error there means "not known".
bool refuses_keyword(native_function& f, PyObject* target, PyObject* key) {
    const module_state& st = state(f);
    try {
        ref inspect = global(f.owner, st.names[s_inspect]);
        ref signature =
            check(PyObject_CallMethodOneArg(inspect.get(), st.names[s_signature], target));
        // bind_partial, unlike bind, does not complain of required parameters left out, so a
        // TypeError is about the keyword itself. The None bound to it is a mere placeholder.
        ref bind_partial = attr(signature.get(), st.names[s_bind_partial]);
        ref empty = check(PyTuple_New(0));
        ref keyword = check(PyDict_New());
        check(PyDict_SetItem(keyword.get(), key, Py_None));
        if (ref bound = ref::steal(PyObject_Call(bind_partial.get(), empty.get(), keyword.get())))
            return false;
        // Another kind of error says nothing about the keyword, so it goes to the handler below
        // and ends as "not known".
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw python_error{};
        PyErr_Clear();
        return true;
    } catch (const python_error&) {
        drop_ordinary_error();
        return false;
    }
}

// How the warning names a target: by its function's __name__ (a partial's
// own function), or as str() gives it.
ref target_name(native_function& f, PyObject* target) {
    const module_state& st = state(f);
    ref described = ref::borrow(target);
    ref partial = attr(global(f.owner, st.names[s_functools]).get(), st.names[s_partial]);
    if (check(PyObject_IsInstance(target, partial.get())))
        described = attr(target, st.names[s_func]);
    PyObject* found = nullptr;
    // A missing __name__ is no error here: `found` stays null and str() is used instead.
    check(PyObject_GetOptionalAttr(described.get(), st.names[s___name__], &found));
    ref name = ref::steal(found);
    if (name && PyUnicode_Check(name.get())) return name;
    return check(PyObject_Str(described.get()));
}

}  // namespace

// The result points into the static table, so the caller owns nothing. A key that is not a str, or
// has no UTF-8 form such as a lone surrogate, counts as not close, with the error cleared.
const char* close_parameter(PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const std::string_view given(text, static_cast<std::size_t>(size));
    const char* best = nullptr;
    std::size_t best_distance = given.size() / 3 + 1;  // one edit per three letters, at least one
    for (const char* name : parameter_names) {
        const std::size_t d = edit_distance(given, name);
        // Strictly less, so a tie keeps the earlier name. "kwargs" starts with a limit of 6 / 3 +
        // 1 = 3, takes "cargs" at 2, then "ckwargs" at 1, and "ikwargs", also at 1, does not
        // replace it.
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

void warn_uneven(const std::vector<input_count>& given, Py_ssize_t children) {
    const auto [shortest, longest] = std::minmax_element(
        given.begin(), given.end(), [](const auto& a, const auto& b) { return a.count < b.count; });
    // The empty test must come first: both iterators are then end() and cannot be dereferenced.
    if (given.empty() || shortest->count == longest->count) return;
    ref pieces = check(PyList_New(0));
    auto append = [&](ref piece) { check(PyList_Append(pieces.get(), piece.get())); };
    append(check(PyUnicode_FromFormat("Pcall runs %zd %s, the shortest input: ", children,
                                      children == 1 ? "child" : "children")));
    // The first input alone carries the noun, as in "targets has 3 items, iargs has 2".
    append(check(PyUnicode_FromFormat("%S has %zd %s", given[0].name, given[0].count,
                                      given[0].count == 1 ? "item" : "items")));
    for (std::size_t k = 1; k < given.size(); ++k)
        append(check(PyUnicode_FromFormat(", %S has %zd", given[k].name, given[k].count)));
    // Only variable keywords get the hint; targets, iargs and ikwargs are real parameters.
    for (const input_count& input : given)
        if (const char* close = input.keyword ? close_parameter(input.name) : nullptr)
            append(check(PyUnicode_FromFormat("; '%S' is a per-instance input: did you mean '%s'?",
                                              input.name, close)));
    ref empty = check(PyUnicode_FromString(""));
    ref message = check(PyUnicode_Join(empty.get(), pieces.get()));
    // The finished text goes in as an argument, so a percent sign in a name is not read as a
    // format.
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message.get()));
}

// Compares names only and reads no signature, so the caller can use it to decide whether targets
// are worth collecting.
bool any_near_miss(PyObject* keys) {
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(keys); k < n; ++k)
        if (close_parameter(PyList_GET_ITEM(keys, k))) return true;
    return false;
}

void warn_near_misses(native_function& f, PyObject* keys, PyObject* targets) {
    ref pieces = check(PyList_New(0));
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(keys); k < n; ++k) {
        PyObject* key = PyList_GET_ITEM(keys, k);
        const char* close = close_parameter(key);
        if (close == nullptr) continue;
        for (Py_ssize_t t = 0, m = PyList_GET_SIZE(targets); t < m; ++t) {
            PyObject* target = PyList_GET_ITEM(targets, t);
            if (!refuses_keyword(f, target, key)) continue;
            // Stays empty when naming the target fails, which selects the wording without a name
            // rather than losing the warning.
            ref name;
            try {
                name = target_name(f, target);
            } catch (const python_error&) {
                drop_ordinary_error();
            }
            ref piece = check(
                name ? PyUnicode_FromFormat(
                           "the keyword '%U' to %U(), which does not accept it: did you mean '%s'?",
                           key, name.get(), close)
                     : PyUnicode_FromFormat("the keyword '%U' to a target that does not accept "
                                            "it: did you mean '%s'?",
                                            key, close));
            check(PyList_Append(pieces.get(), piece.get()));
            // One refusing target is enough: each keyword adds at most one piece, however many
            // targets refuse it.
            break;
        }
    }
    // Reached with no pieces when no target is known to refuse a close keyword, for instance when
    // they all take **kwargs.
    if (PyList_GET_SIZE(pieces.get()) == 0) return;
    ref separator = check(PyUnicode_FromString("; "));
    ref joined = check(PyUnicode_Join(separator.get(), pieces.get()));
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "Pcall passes %U", joined.get()));
}

}  // namespace ombrel::fanout
