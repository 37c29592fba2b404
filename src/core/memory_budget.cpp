// The process's memory budget for the codec: its default and the holds.
#include "memory_budget.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include "layer_memory.h"
#include "monotonic_condition.h"
#include "settings.h"

namespace ruxa {

namespace {

// Reads the file at `path` into buf (n bytes, n >= 1), NUL-terminated and
// cut to n - 1 bytes; an empty string when it cannot be read. Allocates
// nothing, so that the budget is known even when memory has run out.
void read_file(const char *path, char *buf, size_t n) {
    size_t got = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got + 1 < n) {
            const ssize_t r = read(fd, buf + got, n - 1 - got);
            if (r > 0) {
                got += static_cast<size_t>(r);
            } else if (r == 0 || errno != EINTR) {
                break;
            }
        }
        close(fd);
    }
    buf[got] = '\0';
}

// The first number in a file, or 0 when it holds none (cgroup files say
// "max" for no limit).
uint64_t read_number(const char *path) {
    char text[64];
    read_file(path, text, sizeof text);
    uint64_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p)
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(*p - '0'), &v))
            return UINT64_MAX;
    return v;
}

// The least memory limit of the process's cgroup and its ancestors, 0 when
// there is none.
uint64_t cgroup_limit() {
    char lines[8192];
    read_file("/proc/self/cgroup", lines, sizeof lines);
    uint64_t limit = 0;
    const auto take = [&](uint64_t v) {
        // v1 reports "no limit" as a number near 2^63.
        if (v > 0 && v < (uint64_t(1) << 60) && (limit == 0 || v < limit)) limit = v;
    };
    for (char *line = lines; *line;) {
        char *end = std::strchr(line, '\n');
        if (end) *end = '\0';
        // hierarchy-id:controllers:path; v2 is "0::path".
        char *a = std::strchr(line, ':'), *b = a ? std::strchr(a + 1, ':') : nullptr;
        if (a && b) {
            *b = '\0';
            const bool v2 = b == a + 1, v1 = std::strstr(a + 1, "memory") != nullptr;
            const char *root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
            const char *file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
            char path[PATH_MAX + 64];
            if ((v1 || v2) && std::strlen(b + 1) < PATH_MAX) {
                // The cgroup's own file, then its ancestors' up to the root.
                char *dir = b + 1;
                for (;;) {
                    const bool top = *dir == '\0' || std::strcmp(dir, "/") == 0;
                    std::snprintf(path, sizeof path, "%s%s%s", root, top ? "" : dir, file);
                    take(read_number(path));
                    char *slash = top ? nullptr : std::strrchr(dir, '/');
                    if (!slash) break;
                    slash[slash == dir ? 1 : 0] = '\0';
                }
            }
        }
        if (!end) break;
        line = end + 1;
    }
    return limit;
}

// Address space the process has mapped.
uint64_t address_space_in_use() {
    return read_number("/proc/self/statm") * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What the host lets the process use, as host_memory_budget reads it: the
// physical memory and the cgroup's limit, read again once kHostRefresh has
// passed, and the address space that the RLIMIT_AS in force leaves free
// beside what the process held when that limit was first seen (the codec's
// own memory not counted), measured again whenever the limit changes. Kept
// in atomics, read and written without a lock (two threads may both read
// the files at once, and agree).
constexpr std::chrono::seconds kHostRefresh{1};
struct host_limits {
    std::atomic<int64_t> memory_read_at{INT64_MIN};  // steady clock, in ns
    std::atomic<uint64_t> memory{0};                 // physical and cgroup
    std::atomic<uint64_t> as_limit{RLIM_INFINITY};   // the RLIMIT_AS last seen
    std::atomic<uint64_t> as_free{0};                // the space it left free then
};
host_limits host;

// The budget that RUXA_MEMORY_BUDGET sets, 0 when it sets none: read once.
uint64_t budget_from_environment() {
    static const uint64_t bytes = [] {
        uint64_t mib = 0;
        const char *text = std::getenv("RUXA_MEMORY_BUDGET");
        return text && parse_setting(text, kMostBudgetMib, mib) ? mib << 20 : 0;
    }();
    return bytes;
}

// Whether the budget is a number that someone chose (RUXA_MEMORY_BUDGET or
// set_memory_budget) rather than the host's.
std::atomic<bool> budget_chosen{false};

// A call waiting for its reservation, in the queue of waiting calls (kept on
// the waiting call's stack: the budget allocates nothing). `forks` is the
// budget's fork count when it joined the queue: a child starts with an empty
// queue, and a waiter of the parent's queue is in none of the child's.
struct waiter {
    waiter *prev = nullptr, *next = nullptr;
    uint64_t forks = 0;
};

struct budget_state {
    std::mutex lock;
    monotonic_condition changed;
    uint64_t total = default_memory_budget();
    uint64_t reserved = 0;
    uint64_t forks = 0;                        // forks of the process since the budget was made
    waiter *first = nullptr, *last = nullptr;  // waiting calls, oldest first

    // Puts `w` in the queue: before `ahead_of` when it is queued in this
    // process, else last.
    void enqueue(waiter &w, waiter *ahead_of) {
        waiter *next = ahead_of && ahead_of->forks == forks ? ahead_of : nullptr;
        w.forks = forks;
        w.next = next;
        w.prev = next ? next->prev : last;
        (w.prev ? w.prev->next : first) = &w;
        (next ? next->prev : last) = &w;
    }
    void dequeue(waiter &w) {
        if (w.forks != forks) return;  // queued in the parent
        (w.prev ? w.prev->next : first) = w.next;
        (w.next ? w.next->prev : last) = w.prev;
    }
};

// The budget, made on first use (the binding layer's read at import) and never
// destroyed: threads may still be inside calls when the process exits.
budget_state *the_budget = nullptr;

// fork() handlers. Before: the lock is taken, so that the child copies a
// state that no thread is changing (nothing holds the lock for long, and
// nothing takes the interpreter lock while holding it). In the parent: the
// lock is let go. In the child, where only the forking thread is left: the
// lock and the condition variable are made anew over the inherited ones,
// which the vanished threads may still be counted in and which are never
// destroyed (destroying either could wait for those threads); nothing is
// reserved and nobody waits.
void lock_before_fork() { the_budget->lock.lock(); }
void unlock_after_fork() { the_budget->lock.unlock(); }
void renew_after_fork() {
    budget_state &s = *the_budget;
    new (&s.lock) std::mutex;
    new (&s.changed) monotonic_condition;
    s.reserved = 0;
    s.first = s.last = nullptr;
    ++s.forks;
}

budget_state &state() {
    static budget_state *const s = [] {
        alignas(budget_state) static unsigned char storage[sizeof(budget_state)];
        the_budget = new (storage) budget_state;
        pthread_atfork(lock_before_fork, unlock_after_fork, renew_after_fork);
        return the_budget;
    }();
    return *s;
}

// The holds of the calls on this thread, the innermost first, and the
// innermost of its calls that waits in the queue. A call that a signal
// handler makes runs on the thread of the call it interrupted, which cannot
// go on before it returns. Only the thread itself links and unlinks its
// holds, with the budget's lock held; its calls' workers may change what a
// hold has, with the lock held too.
thread_local memory_hold *holds_on_thread = nullptr;
thread_local waiter *waiting_on_thread = nullptr;

// A hold's fork count once its thread was abandoned: it returns nothing
// more, in any process.
constexpr uint64_t kAbandoned = UINT64_MAX;

}  // namespace

// What the holds of this thread's calls have, and their list.
struct hold_list {
    // With the budget's lock held.
    static uint64_t held_locked() {
        uint64_t held = 0;
        for (const memory_hold *h = holds_on_thread; h; h = h->next_on_thread_) held += h->bytes_;
        return held;
    }
    static void link(memory_hold &h) {
        if (h.listed_) return;
        h.next_on_thread_ = holds_on_thread;
        holds_on_thread = &h;
        h.listed_ = true;
    }
    static void unlink(memory_hold &h) {
        memory_hold **at = &holds_on_thread;
        while (*at && *at != &h) at = &(*at)->next_on_thread_;
        if (*at) *at = h.next_on_thread_;
        h.listed_ = false;
    }
    static void abandon(budget_state &s) {
        for (memory_hold *h = holds_on_thread; h; h = h->next_on_thread_) {
            if (h->forks_ == s.forks) s.reserved -= h->bytes_;
            h->forks_ = kAbandoned;
        }
    }
};

uint64_t host_memory_budget() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t read_at = host.memory_read_at.load(std::memory_order_relaxed);
    if (read_at == INT64_MIN || now - read_at >= std::chrono::nanoseconds(kHostRefresh).count()) {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        uint64_t memory =
            pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(1) << 32;
        const uint64_t group = cgroup_limit();
        if (group > 0) memory = std::min(memory, group);
        host.memory.store(memory, std::memory_order_relaxed);
        host.memory_read_at.store(now, std::memory_order_relaxed);
    }
    uint64_t limit = host.memory.load(std::memory_order_relaxed);
    rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        // as_free is stored before the limit it belongs to is published.
        if (host.as_limit.load(std::memory_order_acquire) != as.rlim_cur) {
            const uint64_t in_use = address_space_in_use(), codec = layer_memory_in_use();
            const uint64_t others = in_use > codec ? in_use - codec : 0;
            host.as_free.store(as.rlim_cur > others ? as.rlim_cur - others : 0,
                               std::memory_order_relaxed);
            host.as_limit.store(as.rlim_cur, std::memory_order_release);
        }
        limit = std::min(limit, host.as_free.load(std::memory_order_relaxed));
    } else {
        // A limit set again later is measured again.
        host.as_limit.store(RLIM_INFINITY, std::memory_order_release);
    }
    return std::max<uint64_t>(limit / 2, uint64_t(1) << 20);
}

uint64_t default_memory_budget() {
    const uint64_t chosen = budget_from_environment();
    return chosen ? chosen : host_memory_budget();
}

bool budget_set_by_environment() { return budget_from_environment() != 0; }

uint64_t memory_budget() {
    // Read before the lock: it may read files.
    const bool chosen = budget_chosen.load() || budget_from_environment() != 0;
    const uint64_t host_now = chosen ? 0 : host_memory_budget();
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!chosen && !budget_chosen.load() && s.total != host_now) {
        s.total = host_now;
        s.changed.notify_all();
    }
    return s.total;
}

void set_memory_budget(uint64_t bytes) {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    budget_chosen = true;
    s.total = bytes;
    s.changed.notify_all();
}

uint64_t memory_reserved() {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.reserved;
}

uint64_t memory_held_on_thread() {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return hold_list::held_locked();
}

call_status memory_hold::reserve(uint64_t bytes, stop_token &stop) {
    if (bytes == 0) return call_status::ok;
    budget_state &s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    if (bytes > s.total) return call_status::too_large;
    // Granted with the lock held. Bytes this hold got before a fork are
    // memory in use here too, and join the child's budget with the new ones.
    const auto grant = [&] {
        if (forks_ != s.forks) s.reserved += bytes_;
        forks_ = s.forks;
        s.reserved += bytes;
        bytes_ += bytes;
        hold_list::link(*this);
    };
    if (hold_list::held_locked() > 0) {
        // Waiting would wait for this thread's own calls.
        if (s.reserved + bytes > s.total) return call_status::too_large;
        grant();
        return call_status::ok;
    }
    waiter me;
    waiter *const outer = waiting_on_thread;
    s.enqueue(me, outer);
    waiting_on_thread = &me;
    const auto leave = [&] {
        s.dequeue(me);
        waiting_on_thread = outer;
        // The next call in line may fit now.
        s.changed.notify_all();
    };
    const auto fits = [&] { return s.first == &me && s.reserved + bytes <= s.total; };
    call_status::kind status = call_status::ok;
    while (!fits()) {
        if (bytes > s.total) {
            status = call_status::too_large;
            break;
        }
        if (stop.stop_requested()) {
            status = call_status::stopped;
            break;
        }
        s.changed.timed_wait(hold, kPollInterval);
        if (!fits() && stop.polled()) {
            // The poll never throws: the waiter stays queued only until
            // leave().
            hold.unlock();
            stop.poll();
            hold.lock();
            // A signal handler run by the poll forked, and this is the
            // child: the call waits in the child's queue.
            if (me.forks != s.forks) s.enqueue(me, outer);
        }
    }
    if (status == call_status::ok) grant();
    leave();
    return status;
}

void memory_hold::shrink_to(uint64_t bytes) {
    if (!listed_) return;  // never granted
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (bytes >= bytes_) return;
    const uint64_t back = bytes_ - bytes;
    bytes_ = bytes;
    if (forks_ != s.forks) return;  // granted in the parent, or abandoned
    s.reserved -= back;
    s.changed.notify_all();
}

memory_hold::~memory_hold() {
    if (!listed_) return;
    shrink_to(0);
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    hold_list::unlink(*this);
}

void abandon_thread_holds() noexcept {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    hold_list::abandon(s);
    s.changed.notify_all();
}

call_status wait_for_returned_memory(stop_token &stop) {
    budget_state &s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    uint64_t seen = s.reserved;  // held by the other calls, as last seen
    // Nothing to wait for when no other thread's call holds memory: what
    // this thread's interrupted calls hold comes back only after this one.
    if (seen <= hold_list::held_locked()) return call_status::no_memory;
    for (;;) {
        if (stop.stop_requested()) return call_status::stopped;
        s.changed.timed_wait(hold, kPollInterval);
        if (s.reserved < seen) return call_status::ok;
        seen = s.reserved;  // calls that reserved since count too
        if (stop.polled()) {
            hold.unlock();
            stop.poll();
            hold.lock();
        }
    }
}

std::string mebibytes(uint64_t bytes) {
    std::ostringstream out;
    out << (bytes + (uint64_t(1) << 20) - 1) / (uint64_t(1) << 20) << " MiB";
    return out.str();
}

}  // namespace ruxa
