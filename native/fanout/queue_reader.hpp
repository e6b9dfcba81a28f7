// Reading the result queue's pipe directly, in the queue's own framing.
#pragma once

#include <functional>
#include <optional>

#include "support/ref.hpp"

namespace ombrel::fanout {

// The records of a standard multiprocessing SimpleQueue, read from its pipe
// as `get()` would read them (a 4-byte length, or -1 and an 8-byte length,
// then the pickle), but without ever waiting for the rest of a record in
// one blocking read: while a record is incomplete the reader waits a
// quarter second at a time and lets the caller look at the clock.
class QueueReader {
public:
    // Empty when `queue` is not a standard SimpleQueue.
    static std::optional<QueueReader> of(PyObject* queue);

    enum class Next { record, none_waiting, end_of_stream };

    // Reads the next record into `record` if one has begun to arrive.
    // `stalled` runs each time the rest of a record has not come for a
    // quarter second; it may throw. An end of file inside a record raises
    // OSError, as the queue does; a record that cannot be unpickled raises
    // what unpickling raised (its bytes are consumed).
    Next next(ref& record, const std::function<void()>& stalled);

private:
    QueueReader(ref reader, ref loads, int fd);
    enum class Fill { done, end_at_start };
    Fill fill(char* into, Py_ssize_t size, bool at_record_start,
              const std::function<void()>& stalled);

    ref reader_;  // the Connection, kept alive while its descriptor is used
    ref loads_;
    int fd_;
};

}  // namespace ombrel::fanout
