// Reading the result queue's pipe directly, in the queue's own framing.
#pragma once

#include <cstdint>
#include <optional>

#include "fanout/state.hpp"
#include "support/ref.hpp"

namespace ombrel::fanout {

// The records of a standard multiprocessing SimpleQueue, read from its pipe
// as `get()` reads them (a 4-byte length, or -1 and an 8-byte length, then
// the pickle), but never blocking for long: a record that has begun keeps
// its place in the reader between calls, so a call may give up half-way
// (an exception, a time limit) and the next one goes on where it stopped.
// The caller holds the queue's reader lock around each call.
class queue_reader {
public:
    // An empty reader (false) when `queue` is not a standard SimpleQueue.
    // Not a std::optional: its noexcept reset would drop the references.
    static queue_reader of(const module_state& st, PyObject* queue);

    queue_reader() noexcept = default;
    explicit operator bool() const noexcept { return fd_ >= 0; }

    enum class read_step {
        record,           // a whole record, unpickled, is in `record`
        nothing_waiting,  // between records, and no byte is waiting
        stalled,          // inside a record, and no byte came for a poll slice
        in_progress,      // inside a record, still coming after a poll slice
        end_of_stream,    // every write end is closed (a record cut short is dropped)
    };

    // Reads on, each read after a wait of at most a poll slice, so a
    // writer that stops at any byte leaves the caller in charge. Signals are
    // checked after each wait and each read, and a handler's exception
    // propagates at once, the place kept. A record that cannot be unpickled
    // raises what unpickling raised (its bytes are consumed, the reader is
    // between records again).
    read_step next(ref& record);

    bool inside_record() const noexcept { return header_got_ > 0; }
    // How far the record in progress has come: the bytes of its header, and
    // once that is whole, the bytes of its payload out of the length it gave.
    struct progress {
        int header_got;
        bool header_whole;
        Py_ssize_t payload_got;
        Py_ssize_t payload_size;
    };
    progress record_progress() const noexcept {
        return {header_got_, header_got_ == header_size_, payload_got_, payload_size_};
    }
    // Whether a byte is waiting now (or the end of file).
    bool bytes_waiting() const;
    // The index the record in progress starts with (the first item of the
    // pickled tuple), when enough of it has come to tell: never while only
    // its header has come.
    std::optional<std::int64_t> partial_index() const;
    // Forgets the record in progress, whole or not: the reader is between
    // records again.
    void clear_record();

private:
    queue_reader(ref connection, ref loads, int fd);
    // The header has just become whole: takes the payload's length from it,
    // or learns that 8 more bytes give it.
    void take_length();

    ref connection_;  // kept alive while its descriptor is used
    ref loads_;
    int fd_ = -1;

    unsigned char header_[12] = {};
    int header_got_ = 0;
    int header_size_ = 4;
    ref payload_;  // allocated once the header is complete
    Py_ssize_t payload_size_ = 0;
    Py_ssize_t payload_got_ = 0;
};

}  // namespace ombrel::fanout
