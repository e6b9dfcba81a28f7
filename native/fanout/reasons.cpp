/*
 * Carries a short text from a forked child to its parent through shared memory. The parent opens
 * the channel, then forks inside a reason_scope, which leaves the mapping's address in a
 * thread-local that the child inherits. The child's leave_reason() claims its slot, copies the cut
 * texts and publishes them through the slot's state. The parent's read() returns views of a slot
 * only once it is published and its pid matches.
 */
#include "fanout/reasons.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace ombrel::fanout {
namespace {

// One page per child: the line and the last lines of a traceback fit, and
// a call of many children maps little more than it touches.
constexpr std::size_t slot_size = 4096;
// Of which the line takes at most this much.
constexpr std::size_t line_room = 512;

// A slot only moves forward through these states. Anonymous mappings start zeroed, so a new slot
// is already free.
enum : std::uint32_t { slot_free = 0, slot_writing = 1, slot_written = 2 };

struct slot_header {
    std::uint32_t state;
    std::int32_t pid;
    std::uint32_t line_size;
    std::uint32_t traceback_size;
};
// The header takes 16 bytes, which leaves 4080 for text; with a full line of 512, the traceback
// still has 3568.
constexpr std::size_t text_room = slot_size - sizeof(slot_header);

// What marks a traceback whose head was cut off.
constexpr std::string_view cut_mark = "[...]\n";

// UTF-8 bytes after the first of a character have the form 10xxxxxx.
bool continuation(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `room` bytes of `text` at most, ending on a character boundary.
std::string_view head(std::string_view text, std::size_t room) noexcept {
    if (text.size() <= room) return text;
    // text[end] is the first byte dropped. If a three-byte character begins at 511 and room is
    // 512, end steps back to 511 and the whole character goes.
    std::size_t end = room;
    while (end > 0 && continuation(text[end])) --end;
    return text.substr(0, end);
}

// The last `room` bytes of `text` at most, starting on a character boundary.
std::string_view tail(std::string_view text, std::size_t room) noexcept {
    if (text.size() <= room) return text;
    std::size_t start = text.size() - room;
    while (start < text.size() && continuation(text[start])) ++start;
    return text.substr(start);
}

}  // namespace

thread_local reason_scope::target reason_scope::current{nullptr, 0, 0};

reason_channel::~reason_channel() {
    // A forked child's copy of the state leaves the mapping to the child.
    if (base_ != nullptr && ::getpid() == owner_) ::munmap(base_, slots_ * slot_size);
}

bool reason_channel::open(std::size_t children) noexcept {
    if (base_ != nullptr) return true;
    // mmap() refuses a length of zero, and the division keeps the product below from overflowing.
    if (children == 0 || children > SIZE_MAX / slot_size) return false;
    void* mapped = ::mmap(nullptr, children * slot_size, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    base_ = static_cast<unsigned char*>(mapped);
    slots_ = children;
    owner_ = ::getpid();
    return true;
}

std::optional<reason_channel::reason> reason_channel::read(std::size_t index,
                                                           pid_t pid) const noexcept {
    if (base_ == nullptr || index >= slots_ || ::getpid() != owner_) return std::nullopt;
    unsigned char* slot = base_ + index * slot_size;
    auto* header = reinterpret_cast<slot_header*>(slot);
    // The acquire pairs with the release store in leave_reason(): once slot_written is seen, the
    // pid, sizes and text are too. A child killed while copying leaves slot_writing, which reads
    // as no reason.
    if (std::atomic_ref<std::uint32_t>(header->state).load(std::memory_order_acquire) !=
        slot_written)
        return std::nullopt;
    // line_size is bounded first, so the subtraction cannot wrap below zero.
    if (header->pid != pid || header->line_size > line_room ||
        header->traceback_size > text_room - header->line_size)
        return std::nullopt;
    const char* text = reinterpret_cast<const char*>(slot + sizeof(slot_header));
    return reason{{text, header->line_size}, {text + header->line_size, header->traceback_size}};
}

reason_scope::reason_scope(const reason_channel& channel) noexcept : saved_(current) {
    current = {channel.base_, channel.slots_, channel.owner_};
}

reason_scope::~reason_scope() {
    current = saved_;
}

void leave_reason(std::size_t index, std::string_view line, std::string_view traceback) noexcept {
    const reason_scope::target& to = reason_scope::current;
    if (to.base == nullptr || index >= to.slots || ::getppid() != to.owner) return;
    unsigned char* slot = to.base + index * slot_size;
    auto* header = reinterpret_cast<slot_header*>(slot);
    // The exchange lets one writer in; a later call for the same slot returns here, and the first
    // reason stays.
    std::uint32_t expected = slot_free;
    if (!std::atomic_ref<std::uint32_t>(header->state)
             .compare_exchange_strong(expected, slot_writing, std::memory_order_acquire))
        return;
    char* text = reinterpret_cast<char*>(slot + sizeof(slot_header));
    const std::string_view kept_line = head(line, line_room);
    std::memcpy(text, kept_line.data(), kept_line.size());
    std::size_t room = text_room - kept_line.size();
    char* out = text + kept_line.size();
    std::size_t traceback_size = 0;
    // After a line of 100 bytes room is 3980; a traceback of 5000 then gives the 6-byte mark and
    // at most its last 3974 bytes.
    if (traceback.size() > room) {
        std::memcpy(out, cut_mark.data(), cut_mark.size());
        room -= cut_mark.size();
        out += cut_mark.size();
        traceback_size = cut_mark.size();
        traceback = tail(traceback, room);
    }
    std::memcpy(out, traceback.data(), traceback.size());
    header->pid = static_cast<std::int32_t>(::getpid());
    header->line_size = static_cast<std::uint32_t>(kept_line.size());
    header->traceback_size = static_cast<std::uint32_t>(traceback_size + traceback.size());
    // Stored last, since a reader may use the other fields as soon as it sees this value.
    std::atomic_ref<std::uint32_t>(header->state).store(slot_written, std::memory_order_release);
}

}  // namespace ombrel::fanout
