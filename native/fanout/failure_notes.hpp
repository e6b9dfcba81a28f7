// The texts of a join's failures: the exception raised for a child and its
// notes, the RuntimeError of a child that ended without reporting, and the
// note on the time limit's TimeoutError.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "fanout/collection_state.hpp"
#include "fanout/state.hpp"
#include "support/error.hpp"

namespace ombrel::fanout {

// `raise obj`, for an exception instance or class.
[[noreturn]] void raise_object(PyObject* obj);

// template.format(**kwargs)
ref format(const module_state& st, const char* text, PyObject* kwargs);

// Adds the note that `make` gives; an empty one means there is nothing to
// say. A note that cannot be made is left out.
template <class Make>
void add_note_if_any(PyObject* exc, Make&& make) {
    ref note;
    try {
        note = std::forward<Make>(make)();
    } catch (const python_error&) {
        drop_ordinary_error();
        return;
    }
    if (note) add_note(exc, [&] { return std::move(note); });
}

enum class failure_kind { none, step_failed, raised };

// How a record's flag reads: record_flag::step_terminated is the
// step-terminating signal (a step that failed), any false value an
// exception, and the rest a result.
failure_kind kind_of(PyObject* success);

// A record the reader was inside when the time limit came: how far it had
// come, and the child it names, when enough of it had come to tell.
struct cut_record {
    queue_reader::progress progress;
    std::optional<std::int64_t> index;
};

// The record the call's reader is inside, if any.
std::optional<cut_record> record_in_progress(const collection_state& c);

// The note on the time limit's TimeoutError: the `living` children (a list)
// with their `log_lines`, then those whose failure record was read into `c`,
// then those that had ended with no record read (each list at most 20
// lines, the rest counted), and the record `cut` when its writer is no
// running child. Nothing more is read from the queue.
ref time_limit_note(const module_state& st, PyObject* self, const collection_state& c,
                    PyObject* living, PyObject* log_lines, const cut_record* cut);

// The children that failed besides the one raised, for its second note:
// the failure records among `records` (in index order) and the children in
// `missing` (in index order, with no record, and what they left in
// `reasons`), the raised one skipped.
struct other_failures {
    PyObject* records;
    PyObject* missing;
    Py_ssize_t raised_record = -1;
    Py_ssize_t raised_missing = -1;
    const reason_channel* reasons = nullptr;
};

// `raise failure`, with a note naming the child and one on the other
// failures; a note that cannot be made or added is left out.
[[noreturn]] void raise_failure(const module_state& st, PyObject* failure, PyObject* child,
                                const other_failures& others);

// A child that ended without a record is a failure at its index: a
// RuntimeError, with what the child left in `others.reasons` and the note on
// the other failures.
[[noreturn]] void raise_missing(PyObject* module, const module_state& st, PyObject* child,
                                const other_failures& others);

}  // namespace ombrel::fanout
