#include "fanout/descendants.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrel::fanout {
namespace {

// How many times a search for new descendants is made before it is given
// up: each signalled descendant may have forked once more meanwhile.
constexpr int passes = 32;

// Room for the directory records of /proc read at once, and for the part of
// a /proc/<pid>/stat that holds the fields read.
constexpr std::size_t dir_bytes = 4096;
constexpr std::size_t stat_bytes = 1024;

// One process as /proc/<pid>/stat shows it.
struct process_stat {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    unsigned long long start = 0;
};

bool runs(char state) noexcept {
    return state != 'Z' && state != 'X' && state != 'x';
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Everything below is async-signal-safe: the parent-death handler runs it.

// Reads /proc/<pid>/stat, with `buf` to read into.
bool read_stat(pid_t pid, process_stat& out, char* buf, std::size_t size) noexcept {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (auto v = static_cast<unsigned long>(pid); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", sizeof "/stat");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got;
    do {
        got = ::read(fd, buf, size);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    // The command name may hold anything, ')' too: the fields follow its
    // last ')'. After it: state, ppid, and the start time as the 20th.
    const char* const end = buf + got;
    const char* p = end;
    while (p > buf && p[-1] != ')') --p;
    if (p == buf) return false;
    out.pid = pid;
    for (int field = 0; field <= 19; ++field) {
        while (p < end && *p == ' ') ++p;
        if (p == end) return false;
        if (field == 0) {
            out.state = *p;
        } else if (field == 1 || field == 19) {
            unsigned long long value = 0;
            for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
            if (field == 1)
                out.ppid = static_cast<pid_t>(value);
            else
                out.start = value;
        }
        while (p < end && *p != ' ') ++p;
    }
    return true;
}

// Calls visit(stat) for each process in /proc; false if /proc cannot be
// read. `dir` must be aligned for the directory records.
template <class Visit>
bool for_each_process(char* dir, std::size_t dir_size, char* buf, std::size_t buf_size,
                      Visit&& visit) {
    const fd_closer proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (proc.fd < 0) return false;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc.fd, dir, dir_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        // linux_dirent64: inode (8 bytes), offset (8), record length (2),
        // type (1), then the name.
        for (long at = 0; at < got;) {
            const char* record = dir + at;
            unsigned short length = 0;
            std::memcpy(&length, record + 16, sizeof length);
            if (length == 0) break;
            at += length;
            const char* name = record + 19;
            long pid = 0;
            for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
            if (*name != '\0' || pid <= 0) continue;  // not a process
            process_stat stat;
            if (read_stat(static_cast<pid_t>(pid), stat, buf, buf_size)) visit(stat);
        }
    }
}

// Sends `sig` to `pid` if it still is the process that started at `start`
// and runs. Through a pidfd, which names one process for good, opened before
// the check; by kill(2) where there are none (before Linux 5.3), or none is
// left to open.
bool send(pid_t pid, unsigned long long start, int sig, char* buf, std::size_t size) noexcept {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) return false;
    process_stat now;
    bool sent = read_stat(pid, now, buf, size) && now.start == start && runs(now.state);
    if (sent) {
        sent = fd >= 0 ? ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0
                       : ::kill(pid, sig) == 0;
    }
    if (fd >= 0) ::close(fd);
    return sent;
}

// The parent-death signal: a real-time one, which Python and its standard
// library leave alone, and whose default action also ends the process (a
// child that has executed another program).
const int death_signal = SIGRTMAX;
// The child that asked for it; a fork of that child inherits the handler.
pid_t owner = 0;

// The handler's buffers: it may run on a thread with a small stack.
alignas(8) char handler_dir[dir_bytes];
char handler_stat[stat_bytes];
constexpr std::size_t handler_capacity = 4096;
pid_t handler_tree[handler_capacity];
std::atomic<bool> dying{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Kills every descendant of this process, the newly forked and the newly
// adopted included, until a search finds none that runs.
void kill_own_descendants() noexcept {
    const pid_t self = ::getpid();
    std::size_t n = 0;
    auto known = [&](pid_t pid) {
        return pid == self || std::find(handler_tree, handler_tree + n, pid) != handler_tree + n;
    };
    for (int pass = 0; pass < passes; ++pass) {
        bool found = false;
        for_each_process(handler_dir, sizeof handler_dir, handler_stat, sizeof handler_stat,
                         [&](const process_stat& s) {
                             if (!runs(s.state) || s.pid == self || !known(s.ppid)) return;
                             // Known and running: sent SIGKILL already, still dying.
                             if (known(s.pid)) return;
                             if (n < handler_capacity) handler_tree[n++] = s.pid;
                             send(s.pid, s.start, SIGKILL, handler_stat, sizeof handler_stat);
                             found = true;
                         });
        if (!found) return;
    }
}

void on_parent_death(int sig) {
    const int saved_errno = errno;
    if (::getpid() != owner) {
        // A fork of the child: it has the handler but asked for no signal,
        // so one sent to it does what it would by default.
        struct sigaction by_default{};
        by_default.sa_handler = SIG_DFL;
        ::sigaction(sig, &by_default, nullptr);
        ::raise(sig);
        errno = saved_errno;
        return;
    }
    // The signal may come twice (real-time signals queue), to two threads:
    // the first does it all, with the one set of buffers.
    if (!dying.exchange(true)) kill_own_descendants();
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

bool is_stopped(pid_t pid) noexcept {
    char buf[stat_bytes];
    process_stat now;
    return read_stat(pid, now, buf, sizeof buf) && (now.state == 'T' || now.state == 't');
}

void adopt_orphans() noexcept {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void ask_for_parent_death_signal() noexcept {
    int sig = SIGKILL;
    struct sigaction old{};
    // A handler the caller installed stays, and the child is killed alone.
    if (::sigaction(death_signal, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        (old.sa_handler == SIG_DFL || old.sa_handler == on_parent_death)) {
        struct sigaction handler{};
        handler.sa_handler = on_parent_death;
        sigfillset(&handler.sa_mask);
        owner = ::getpid();
        if (::sigaction(death_signal, &handler, nullptr) == 0) sig = death_signal;
    }
    ::prctl(PR_SET_PDEATHSIG, sig);
}

void unblock_parent_death_signal() noexcept {
    if (owner != ::getpid()) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, death_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

namespace {

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

bool descendant_tree::scan(const std::vector<pid_t>& root_pids) {
    // With no root left, what was found is still looked at (and below it).
    if (root_pids.empty() && members_.empty()) return false;
    const std::vector<pid_t> roots = sorted(root_pids);
    std::vector<process_stat> table;
    // On the heap: the clean-up may run in a thread with a small stack.
    std::vector<std::uint64_t> dir(dir_bytes / sizeof(std::uint64_t));
    std::vector<char> buf(stat_bytes);
    if (!for_each_process(reinterpret_cast<char*>(dir.data()), dir_bytes, buf.data(), stat_bytes,
                          [&](const process_stat& s) { table.push_back(s); }))
        return false;
    std::sort(table.begin(), table.end(),
              [](const process_stat& a, const process_stat& b) { return a.pid < b.pid; });
    auto stat_of = [&](pid_t pid) -> const process_stat* {
        auto it = std::lower_bound(table.begin(), table.end(), pid,
                                   [](const process_stat& s, pid_t p) { return s.pid < p; });
        return it != table.end() && it->pid == pid ? &*it : nullptr;
    };
    auto member_of = [&](pid_t pid) -> member* {
        auto it = std::lower_bound(members_.begin(), members_.end(), pid,
                                   [](const member& m, pid_t p) { return m.pid < p; });
        return it != members_.end() && it->pid == pid ? &*it : nullptr;
    };
    for (member& m : members_) {
        const process_stat* s = stat_of(m.pid);
        m.running = s != nullptr && s->start == m.start && runs(s->state);
    }

    // Each process is below a root, or below a member that runs (adopted
    // by init since its child ended), or not: found by walking up its
    // parents, each verdict kept for the next walk.
    enum class verdict : unsigned char { unknown, outside, inside };
    std::vector<verdict> verdicts(table.size(), verdict::unknown);
    std::vector<pid_t> root_of(table.size(), 0);
    std::vector<std::size_t> path;
    std::vector<member> added;
    for (std::size_t i = 0; i < table.size(); ++i) {
        path.clear();
        std::size_t k = i;
        verdict v = verdict::outside;
        pid_t root = 0;
        for (;;) {
            if (verdicts[k] != verdict::unknown) {
                v = verdicts[k];
                root = root_of[k];
                break;
            }
            path.push_back(k);
            const pid_t parent = table[k].ppid;
            if (std::binary_search(roots.begin(), roots.end(), parent)) {
                v = verdict::inside;
                root = parent;
                break;
            }
            if (const member* m = member_of(parent); m != nullptr && m->running) {
                v = verdict::inside;
                root = m->root;
                break;
            }
            const process_stat* up = stat_of(parent);
            if (up == nullptr || path.size() > table.size()) break;  // outside
            k = static_cast<std::size_t>(up - table.data());
        }
        for (std::size_t p : path) {
            verdicts[p] = v;
            root_of[p] = root;
        }
    }

    bool found = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const process_stat& s = table[i];
        if (verdicts[i] != verdict::inside || !runs(s.state)) continue;
        member* m = member_of(s.pid);
        if (m != nullptr && m->start == s.start) continue;
        found = true;
        if (m != nullptr)
            *m = {s.pid, s.start, root_of[i], true, 0};  // the pid names another one now
        else
            added.push_back({s.pid, s.start, root_of[i], true, 0});
    }
    members_.insert(members_.end(), added.begin(), added.end());
    std::sort(members_.begin(), members_.end(),
              [](const member& a, const member& b) { return a.pid < b.pid; });
    return found;
}

bool descendant_tree::signal(int sig, const std::vector<pid_t>& root_pids) {
    const std::vector<pid_t> roots = sorted(root_pids);
    std::vector<char> buf(stat_bytes);
    bool any = false;
    for (member& m : members_) {
        if (!m.running || m.signalled == sig ||
            (!std::binary_search(roots.begin(), roots.end(), m.root) &&
             std::find(held_.begin(), held_.end(), m.root) == held_.end()))
            continue;
        m.signalled = sig;
        if (send(m.pid, m.start, sig, buf.data(), buf.size()))
            any = true;
        else
            m.running = false;
    }
    return any;
}

void descendant_tree::hold(const std::vector<pid_t>& roots) {
    held_.insert(held_.end(), roots.begin(), roots.end());
}

void descendant_tree::stop(int sig, const std::vector<pid_t>& roots) {
    if (roots.empty() && held_.empty()) return;
    for (int pass = 0; pass < passes; ++pass) {
        const bool found = scan(roots);
        if (!signal(sig, roots) && !found) return;
    }
}

bool descendant_tree::any_running() const noexcept {
    return std::any_of(members_.begin(), members_.end(), [](const member& m) { return m.running; });
}

}  // namespace ombrel::fanout
