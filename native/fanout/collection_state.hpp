// What a Pcall keeps between its join() calls, and where it keeps it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "fanout/descendants.hpp"
#include "fanout/fork_watch.hpp"
#include "fanout/queue_reader.hpp"
#include "fanout/reasons.hpp"
#include "fanout/state.hpp"
#include "support/owning_list.hpp"
#include "support/ref.hpp"

namespace ombrel::fanout {

// A queue_reader shared by Python reference counting: it is owned by a
// capsule. Freeing it may run Python code (its connection's last reference),
// and std::shared_ptr would do that in a noexcept frame, where the forced
// unwind of a thread ended at interpreter exit is std::terminate.
class shared_reader {
public:
    shared_reader() noexcept = default;
    shared_reader(const shared_reader& other) noexcept
        : owner_(ref::borrow(other.owner_.get())), reader_(other.reader_) {}
    shared_reader(shared_reader&&) noexcept = default;
    shared_reader& operator=(shared_reader&& other) noexcept(false) {
        reader_ = std::exchange(other.reader_, nullptr);
        owner_ = std::move(other.owner_);
        return *this;
    }

    static shared_reader make(queue_reader&& made);

    void reset() noexcept(false) {
        reader_ = nullptr;
        owner_.reset();
    }
    queue_reader& operator*() const noexcept { return *reader_; }
    explicit operator bool() const noexcept { return reader_ != nullptr; }

private:
    shared_reader(ref owner, queue_reader* reader) noexcept
        : owner_(std::move(owner)), reader_(reader) {}
    ref owner_;
    queue_reader* reader_ = nullptr;
};

// What a Pcall keeps between its join() calls, held in `_collection`: the
// reader of its result queue (with the record in progress), the records read
// and not yet handed out, the indexes whose records have been read, and
// whether the call stopped a child itself (which excuses a missing record).
struct collection_state {
    // The queue whose reader has been chosen (none before the first drain),
    // and its reader, empty when that queue is not a standard one (a foreign
    // queue, read through its own get()). The reader is shared, so a drain
    // that is using it keeps it when another thread chooses again (the
    // call's `_queue` rebound).
    ref queue;
    shared_reader reader;
    // A thread is in a foreign queue's empty()/get(): one at a time, so two
    // joins never both get() the one record that empty() saw.
    bool foreign_drain = false;
    ref reported;  // set of indexes
    bool stopped = false;
    // The time limit has just asked every child to terminate: the clean-up
    // that follows only waits and kills.
    bool terminate_sent = false;
    // The pids of the children start() forked, as they reported them.
    fork_watch forks;
    // Why a child could not put its record, as it wrote it.
    reason_channel reasons;
    // Those of them that had no process object and that the clean-up
    // collected itself: their pids may name other processes now.
    std::vector<pid_t> reaped;
    // The process whose start() forked the children (0 before the first
    // start()): a child's copy of the call is not its to join or stop.
    pid_t starter = 0;
    bool started_elsewhere() const noexcept { return starter != 0 && starter != ::getpid(); }
    // What the children had started when the time limit asked them to
    // terminate (a child that ends leaves its descendants to init): the
    // clean-up that follows stops these too.
    descendant_tree descendants;

    // The records read by any join() and not yet handed out: index ->
    // record, and those that are not tuples in the order read; the first
    // index read twice. A record is filed here before the reader lock is
    // released, so a join that takes the lock next sees it.
    ref records;
    ref unindexed;
    ref repeated_index;

    // The join() calls that overlap make one round, and end alike: the first
    // to decide (the records checked, or the time limit) stores the outcome,
    // which the others of the round take up; a join that begins after that
    // starts the next round.
    std::uint64_t round = 0;
    int joining = 0;            // joins of the current round still running
    bool deciding = false;      // one of them is deciding the outcome
    unsigned long decider = 0;  // the thread that is, while `deciding`
    struct outcome {
        std::uint64_t round;
        int joining;  // joins of that round that have not yet taken it
        bool failed;
        ref value;  // `results`, or the exception to raise
    };
    owning_list<outcome> outcomes;  // of ended rounds still being taken up
};

// The Pcall's collection state, made on first use. The handle holds the
// capsule that owns it, so the state outlives a `_collection` rebound or
// deleted by other code while it is in use.
class collection_handle {
public:
    collection_handle() noexcept = default;  // none
    collection_handle(ref capsule, collection_state* state) noexcept
        : capsule_(std::move(capsule)), state_(state) {}
    collection_state* operator->() const noexcept { return state_; }
    collection_state& operator*() const noexcept { return *state_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    ref capsule_;
    collection_state* state_ = nullptr;
};

collection_handle collection_of(PyObject* self, const module_state& st);

}  // namespace ombrel::fanout
