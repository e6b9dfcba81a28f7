#include "fanout/queue_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fanout/timing.hpp"
#include "support/error.hpp"
#include "support/gil.hpp"
#include "support/object.hpp"

namespace ombrel::fanout {
namespace {

constexpr int pipe_size = 1 << 20;  // the default limit for unprivileged users

// poll(2) for input on `fd` with the GIL released at `site`; true when
// readable (or at end of file).
bool wait_readable(const char* site, int fd, int timeout_ms) {
    pollfd pfd{fd, POLLIN, 0};
    const int n = without_gil(site, [&]() noexcept { return ::poll(&pfd, 1, timeout_ms); });
    const int error = errno;
    check_signals();
    if (n >= 0) return n > 0;
    if (error == EINTR) return false;
    raise_from_errno(error);
}

// read(2) with the GIL released: the count read, 0 at end of file, -1 when
// nothing could be read after all (back to the wait).
Py_ssize_t read_some(int fd, char* into, Py_ssize_t size) {
    const ssize_t n = without_gil(
        "reader.read", [&]() noexcept { return ::read(fd, into, static_cast<size_t>(size)); });
    const int error = errno;
    // The caller counts what was read before it looks at the signals: a
    // handler's exception must not lose bytes already taken from the pipe.
    if (n >= 0) return n;
    check_signals();
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return -1;
    raise_from_errno(error);
}

std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

queue_reader::queue_reader(ref connection, ref loads, int fd)
    : connection_(std::move(connection)), loads_(std::move(loads)), fd_(fd) {}

queue_reader queue_reader::of(const module_state& st, PyObject* queue) {
    // The queues module is loaded whenever one of its queues exists.
    ref name = check(PyUnicode_FromString("multiprocessing.queues"));
    ref queues = ref::steal(PyImport_GetModule(name.get()));
    if (!queues) {
        if (PyErr_Occurred()) throw python_error{};
        return {};
    }
    ref simple_queue = attr(queues.get(), st.names[s_SimpleQueue]);
    if (reinterpret_cast<PyObject*>(Py_TYPE(queue)) != simple_queue.get()) return {};
    ref connection = attr(queue, st.names[s__reader]);
    ref fileno = call_method(connection.get(), st.names[s_fileno]);
    const int fd = PyLong_AsInt(fileno.get());
    if (fd == -1 && PyErr_Occurred()) throw python_error{};
    // A larger pipe lets a child write a big record in fewer, larger pieces
    // and wakes the reader less often; best effort (the system may refuse).
    (void)::fcntl(fd, F_SETPIPE_SZ, pipe_size);
    // What the queue's get() unpickles with.
    ref pickler = attr(queues.get(), st.names[s__ForkingPickler]);
    ref loads = attr(pickler.get(), st.names[s_loads]);
    return queue_reader(std::move(connection), std::move(loads), fd);
}

bool queue_reader::bytes_waiting() const {
    return wait_readable("reader.poll", fd_, 0);
}

void queue_reader::clear_record() {
    header_got_ = 0;
    header_size_ = 4;
    payload_.reset();
    payload_size_ = payload_got_ = 0;
}

std::optional<std::int64_t> queue_reader::partial_index() const {
    if (!payload_) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(payload_.get()));
    const Py_ssize_t n = payload_got_;
    Py_ssize_t at = 0;
    if (at + 2 <= n && p[at] == 0x80) at += 2;  // PROTO
    if (at < n && p[at] == 0x95) at += 9;       // FRAME
    if (at + 2 <= n && p[at] == 0x28) ++at;     // MARK (protocol 0 and 1 tuples)
    if (at >= n) return std::nullopt;
    auto little = [&](int count) {
        std::uint64_t v = 0;
        for (int i = count - 1; i >= 0; --i) v = (v << 8) | p[at + 1 + i];
        return v;
    };
    switch (p[at]) {
        case 'K':  // BININT1
            if (at + 2 <= n) return static_cast<std::int64_t>(p[at + 1]);
            break;
        case 'M':  // BININT2
            if (at + 3 <= n) return static_cast<std::int64_t>(little(2));
            break;
        case 'J':  // BININT
            if (at + 5 <= n) return static_cast<std::int64_t>(static_cast<std::int32_t>(little(4)));
            break;
    }
    return std::nullopt;
}

queue_reader::read_step queue_reader::next(ref& record) {
    // A writer that sends a byte now and then never stalls: hand back after
    // a slice anyway, so the caller can look at the time limit.
    const auto slice_end = std::chrono::steady_clock::now() + poll_slice;
    for (;;) {
        // Whole header: the payload may still be empty (a record of no bytes).
        if (header_got_ == header_size_) {
            // May fail (MemoryError) and be tried again by the next call.
            if (!payload_) payload_ = check(PyBytes_FromStringAndSize(nullptr, payload_size_));
            if (payload_got_ == payload_size_) {
                const std::optional<std::int64_t> index = partial_index();
                ref payload = std::move(payload_);
                clear_record();
                record = ref::steal(PyObject_CallOneArg(loads_.get(), payload.get()));
                if (!record) {
                    // Raised as unpickling raised it, with the record's child named.
                    add_note_to_raised([&] {
                        return index ? check(PyUnicode_FromFormat(
                                           "while unpickling the result record of process-%lld",
                                           static_cast<long long>(*index)))
                                     : check(PyUnicode_FromString(
                                           "while unpickling a result record"));
                    });
                    throw python_error{};
                }
                return read_step::record;
            }
        }
        // Every read waits here first: a writer may stop at any byte, and a
        // read of an empty pipe would block past every limit. Between
        // records it only looks (join()'s poll); inside one it waits.
        const bool inside = inside_record();
        if (!wait_readable(inside ? "reader.wait" : "reader.poll", fd_,
                           inside ? static_cast<int>(poll_slice.count()) : 0))
            return inside ? read_step::stalled : read_step::nothing_waiting;

        Py_ssize_t n;
        const bool in_header = header_got_ < header_size_;
        if (in_header) {
            n = read_some(fd_, reinterpret_cast<char*>(header_) + header_got_,
                          header_size_ - header_got_);
            if (n > 0) header_got_ += static_cast<int>(n);
        } else {
            n = read_some(fd_, PyBytes_AS_STRING(payload_.get()) + payload_got_,
                          payload_size_ - payload_got_);
            if (n > 0) payload_got_ += n;
        }
        if (n == 0) {
            clear_record();
            return read_step::end_of_stream;
        }
        // A header just made whole gives its length before the signals are
        // checked: a handler's exception must not leave it unread.
        if (in_header && header_got_ == header_size_) take_length();
        check_signals();  // with the bytes counted: the place is kept
        if (inside_record() && std::chrono::steady_clock::now() >= slice_end)
            return read_step::in_progress;
    }
}

void queue_reader::take_length() {
    if (header_size_ == 4) {
        const auto size32 =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(header_, 4)));
        if (size32 == -1) {
            header_size_ = 12;  // an 8-byte length follows
            return;
        }
        if (size32 < 0) {
            clear_record();
            raise(PyExc_OSError, "bad message length");
        }
        payload_size_ = size32;
        return;
    }
    const std::uint64_t size = big_endian(header_ + 4, 8);
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        clear_record();
        raise(PyExc_OSError, "bad message length");
    }
    payload_size_ = static_cast<Py_ssize_t>(size);
}

}  // namespace ombrel::fanout
