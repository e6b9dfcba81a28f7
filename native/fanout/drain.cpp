#include "fanout/drain.hpp"

#include "fanout/pcall.hpp"
#include "fanout/timing.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

// Files a record in the call's state and notes its index as reported.
void keep(collection_state& c, ref record) {
    // A tuple or a list names its child first; anything else is checked
    // (and refused) with the others.
    PyObject* r = record.get();
    ref index;
    if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) > 0) index = ref::borrow(PyTuple_GET_ITEM(r, 0));
    if (PyList_Check(r) && PyList_GET_SIZE(r) > 0) index = ref::borrow(PyList_GET_ITEM(r, 0));
    if (!index) {
        check(PyList_Append(c.unindexed.get(), r));
        return;
    }
    if (check(PySet_Contains(c.reported.get(), index.get()))) {
        if (!c.repeated_index) c.repeated_index = std::move(index);
        return;
    }
    check(PyDict_SetItem(c.records.get(), index.get(), r));
    check(PySet_Add(c.reported.get(), index.get()));
}

// A drain that has read what there was: whether the round ended meanwhile.
drain_end read_or_over(const joiner& j) {
    return j.round_over() ? drain_end::round_over : drain_end::read;
}

// A queue that is not the standard one: its own empty() and get(), one
// thread of the call at a time.
drain_end drain_by_get(joiner& j, PyObject* queue, drain_kind which) {
    while (j.c.foreign_drain) {
        if (which == drain_kind::in_the_loop) return read_or_over(j);
        if (past_time_limit(j.f, j.self)) return drain_end::time_limit;
        pause_briefly();
    }
    if (j.round_over()) return drain_end::round_over;
    j.c.foreign_drain = true;
    const flag_guard draining{j.c.foreign_drain};
    while (!truth(call_method(queue, j.st.names[s_empty]).get()))
        keep(j.c, call_method(queue, j.st.names[s_get]));
    return read_or_over(j);
}

// lock.acquire(True, poll_slice_seconds)
bool acquire_briefly(PyObject* lock, const module_state& st) {
    ref slice_seconds = check(PyFloat_FromDouble(poll_slice_seconds));
    PyObject* args[] = {lock, Py_True, slice_seconds.get()};
    ref got = check(PyObject_VectorcallMethod(st.names[s_acquire], args, 3, nullptr));
    return truth(got.get());
}

// Whether the writer of the record in progress can send no more of it. A
// record that names a child yet to report is that child's. Any other (only
// its header read, no child's index, or a reported child's: a grandchild's)
// comes from a writer that cannot be watched, taken for gone once every
// child yet to report has ended; `second` is set when it names a reported
// child.
bool partial_writer_gone(joiner& j, const queue_reader& reader, bool& second) {
    const auto index = reader.partial_index();
    ref wanted;
    if (index) wanted = check(PyLong_FromLongLong(*index));
    enum { not_named, named_alive, named_ended } named = not_named;
    bool unreported_alive = false;
    second = false;
    for_each_child(j.self, j.st, [&](PyObject* p) {
        ref own = attr(p, j.st.names[s__index]);
        const bool is_named =
            wanted && check(PyObject_RichCompareBool(own.get(), wanted.get(), Py_EQ)) != 0;
        if (check(PySet_Contains(j.c.reported.get(), own.get()))) {
            second = second || is_named;
            return;
        }
        const bool alive = truth(call_method(p, j.st.names[s_is_alive]).get());
        if (is_named) named = alive ? named_alive : named_ended;
        unreported_alive = unreported_alive || alive;
    });
    if (named != not_named) {
        second = false;
        return named == named_ended;
    }
    return !unreported_alive;
}

// The reader of `queue`, the call's `_queue`: chosen again when `_queue`
// has been rebound since the last choice; empty for a foreign queue.
shared_reader reader_for(const module_state& st, collection_state& c, PyObject* queue) {
    if (c.queue.get() != queue) {
        c.reader.reset();
        // Unchosen until the choice is made: of() may fail.
        const ref previous = std::move(c.queue);
        if (queue_reader made = queue_reader::of(st, queue))
            c.reader = shared_reader::make(std::move(made));
        c.queue = ref::borrow(queue);
    }
    return c.reader;
}

// Called with the reader lock held, when the record in progress has stalled:
// if its writer is gone (decided under the lock, so no other reader is
// half-way through the record; once the writer is gone, a byte that is not
// waiting now never comes), drops the record and releases the write lock
// that the writer still holds, for the siblings. True when dropped.
bool recover_dead_writer(joiner& j, PyObject* queue, queue_reader& reader) {
    bool second = false;
    if (!partial_writer_gone(j, reader, second) || reader.bytes_waiting()) return false;
    const auto index = reader.partial_index();
    reader.clear_record();
    if (second && !j.c.repeated_index) j.c.repeated_index = check(PyLong_FromLongLong(*index));
    ref wlock = attr(queue, j.st.names[s__wlock]);
    // The dead writer holds it, unless it never took it: a free lock is
    // taken first, so the release below gives it back as it was.
    if (wlock.get() != Py_None) {
        PyObject* args[] = {wlock.get(), Py_False};
        ref ignored = check(PyObject_VectorcallMethod(j.st.names[s_acquire], args, 2, nullptr));
        ignored = call_method(wlock.get(), j.st.names[s_release]);
    }
    return true;
}

// One step of the reader, under the reader lock (taken by the caller,
// released here whatever happens): a whole record is filed, a stalled one
// whose writer is gone dropped.
struct locked_read {
    queue_reader::read_step step;
    bool dropped;
};

locked_read read_under_lock(joiner& j, PyObject* queue, queue_reader& reader, PyObject* rlock) {
    auto release_rlock = [&] { ref ignored = call_method(rlock, j.st.names[s_release]); };
    locked_read got{};
    try {
        ref record;
        got.step = reader.next(record);
        if (got.step == queue_reader::read_step::record) keep(j.c, std::move(record));
        if (got.step == queue_reader::read_step::stalled)
            got.dropped = recover_dead_writer(j, queue, reader);
    } catch (const python_error&) {
        finally_after_error(release_rlock);
    }
    release_rlock();
    return got;
}

// The standard queue's records, each read under the queue's reader lock, as
// get() does. A record that is slow to come keeps the reader waiting a
// poll slice at a time while the time limit is watched.
drain_end drain_by_reader(joiner& j, PyObject* queue, queue_reader& reader, drain_kind which) {
    ref rlock = attr(queue, j.st.names[s__rlock]);
    for (;;) {
        if (j.round_over()) return drain_end::round_over;
        // Another thread of this process is reading a record.
        if (!acquire_briefly(rlock.get(), j.st)) {
            if (which == drain_kind::in_the_loop) return drain_end::read;
            if (past_time_limit(j.f, j.self)) return drain_end::time_limit;
            continue;
        }
        const locked_read got = read_under_lock(j, queue, reader, rlock.get());
        switch (got.step) {
            case queue_reader::read_step::record: continue;
            case queue_reader::read_step::nothing_waiting:
            case queue_reader::read_step::end_of_stream: return read_or_over(j);
            case queue_reader::read_step::stalled:
            case queue_reader::read_step::in_progress:
                if (!got.dropped && past_time_limit(j.f, j.self)) return drain_end::time_limit;
                continue;
        }
    }
}

}  // namespace

drain_end drain(joiner& j, drain_kind which) {
    ref queue = attr(j.self, j.st.names[s__queue]);
    const shared_reader in_use = reader_for(j.st, j.c, queue.get());
    if (!in_use) return drain_by_get(j, queue.get(), which);
    return drain_by_reader(j, queue.get(), *in_use, which);
}

}  // namespace ombrel::fanout
