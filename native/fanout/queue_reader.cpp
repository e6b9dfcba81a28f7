#include "fanout/queue_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/error.hpp"

namespace ombrel::fanout {
namespace {

constexpr int quarter_second_ms = 250;

// poll(2) for input on `fd` with the GIL released; true when readable (or at
// end of file). Signals are handled as the interpreter would.
bool wait_readable(int fd, int timeout_ms) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int n;
        Py_BEGIN_ALLOW_THREADS
        n = ::poll(&pfd, 1, timeout_ms);
        Py_END_ALLOW_THREADS
        if (n >= 0) return n > 0;
        if (errno != EINTR) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw python_error{};
        }
        if (PyErr_CheckSignals() < 0) throw python_error{};
    }
}

// read(2) with the GIL released; the count read (0 at end of file).
Py_ssize_t read_some(int fd, char* into, Py_ssize_t size) {
    for (;;) {
        ssize_t n;
        Py_BEGIN_ALLOW_THREADS
        n = ::read(fd, into, static_cast<size_t>(size));
        Py_END_ALLOW_THREADS
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw python_error{};
        }
        if (PyErr_CheckSignals() < 0) throw python_error{};
    }
}

}  // namespace

QueueReader::QueueReader(ref reader, ref loads, int fd)
    : reader_(std::move(reader)), loads_(std::move(loads)), fd_(fd) {}

std::optional<QueueReader> QueueReader::of(PyObject* queue) {
    // The queues module is loaded whenever one of its queues exists.
    ref name = check(PyUnicode_FromString("multiprocessing.queues"));
    ref queues = ref::steal(PyImport_GetModule(name.get()));
    if (!queues) {
        if (PyErr_Occurred()) throw python_error{};
        return std::nullopt;
    }
    ref simple_queue = check(PyObject_GetAttrString(queues.get(), "SimpleQueue"));
    if (reinterpret_cast<PyObject*>(Py_TYPE(queue)) != simple_queue.get()) return std::nullopt;
    ref reader = check(PyObject_GetAttrString(queue, "_reader"));
    ref fileno = check(PyObject_CallMethod(reader.get(), "fileno", nullptr));
    const int fd = PyLong_AsInt(fileno.get());
    if (fd == -1 && PyErr_Occurred()) throw python_error{};
    // What the queue's get() unpickles with.
    ref pickler = check(PyObject_GetAttrString(queues.get(), "_ForkingPickler"));
    ref loads = check(PyObject_GetAttrString(pickler.get(), "loads"));
    return QueueReader(std::move(reader), std::move(loads), fd);
}

QueueReader::Fill QueueReader::fill(char* into, Py_ssize_t size, bool at_record_start,
                                    const std::function<void()>& stalled) {
    Py_ssize_t got = 0;
    while (got < size) {
        if (!wait_readable(fd_, quarter_second_ms)) {
            stalled();
            continue;
        }
        const Py_ssize_t n = read_some(fd_, into + got, size - got);
        if (n == 0) {
            if (at_record_start && got == 0) return Fill::end_at_start;
            raise(PyExc_OSError, "got end of file during message");
        }
        got += n;
    }
    return Fill::done;
}

QueueReader::Next QueueReader::next(ref& record, const std::function<void()>& stalled) {
    if (!wait_readable(fd_, 0)) return Next::none_waiting;
    unsigned char header[8];
    if (fill(reinterpret_cast<char*>(header), 4, true, stalled) == Fill::end_at_start)
        return Next::end_of_stream;
    auto big_endian = [&](int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | header[i];
        return value;
    };
    const auto size32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(4)));
    std::uint64_t size = static_cast<std::uint64_t>(size32);
    if (size32 == -1) {
        fill(reinterpret_cast<char*>(header), 8, false, stalled);
        size = big_endian(8);
    } else if (size32 < 0) {
        raise(PyExc_OSError, "bad message length");
    }
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) raise(PyExc_OSError, "bad message length");
    ref payload = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    fill(PyBytes_AS_STRING(payload.get()), static_cast<Py_ssize_t>(size), false, stalled);
    record = check(PyObject_CallOneArg(loads_.get(), payload.get()));
    return Next::record;
}

}  // namespace ombrel::fanout
