// The process's memory budget for the codec: its default and the holds.
#include "memory_budget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

namespace ruxa {

namespace {

// The first number in a file, or 0 when it holds none (cgroup files say
// "max" for no limit).
uint64_t read_number(const std::string &path) {
    std::ifstream in(path);
    uint64_t v = 0;
    if (!(in >> v)) return 0;
    return v;
}

// The least memory limit of the process's cgroup and its ancestors, 0 when
// there is none.
uint64_t cgroup_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    uint64_t limit = 0;
    const auto take = [&](uint64_t v) {
        // v1 reports "no limit" as a number near 2^63.
        if (v > 0 && v < (uint64_t(1) << 60) && (limit == 0 || v < limit)) limit = v;
    };
    while (std::getline(in, line)) {
        // hierarchy-id:controllers:path; v2 is "0::path".
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        const bool v2 = controllers.empty(), v1 = controllers.find("memory") != std::string::npos;
        if (!v2 && !v1) continue;
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char *file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
        for (;;) {
            take(read_number(root + (path == "/" ? "" : path) + file));
            if (path.empty() || path == "/") break;
            path = path.substr(0, path.rfind('/'));
            if (path.empty()) path = "/";
        }
    }
    return limit;
}

// Address space the process has mapped.
uint64_t address_space_in_use() {
    return read_number("/proc/self/statm") * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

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
    std::condition_variable changed;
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

// The budget, made on first use (the binding layer's import) and never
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
    new (&s.changed) std::condition_variable;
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

// What the calls on this thread hold, and the innermost of its calls that
// waits in the queue. A call that a signal handler makes runs on the thread
// of the call it interrupted, which cannot go on before it returns.
thread_local uint64_t held_on_thread = 0;
thread_local waiter *waiting_on_thread = nullptr;

}  // namespace

uint64_t default_memory_budget() {
    const char *set = std::getenv("RUXA_MEMORY_BUDGET");
    if (set && *set) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long mib = std::strtoull(set, &end, 10);
        if (errno == 0 && *end == '\0' && mib >= 1 && mib < (1ull << 40)) return mib << 20;
    }
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    uint64_t limit = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(1) << 32;
    const uint64_t group = cgroup_limit();
    if (group > 0) limit = std::min(limit, group);
    rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        const uint64_t used = address_space_in_use();
        limit = std::min<uint64_t>(limit, as.rlim_cur > used ? as.rlim_cur - used : 0);
    }
    return std::max<uint64_t>(limit / 2, uint64_t(1) << 20);
}

uint64_t memory_budget() {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.total;
}

void set_memory_budget(uint64_t bytes) {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.total = bytes;
    s.changed.notify_all();
}

uint64_t memory_reserved() {
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.reserved;
}

uint64_t memory_held_on_thread() { return held_on_thread; }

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
        held_on_thread += bytes;
    };
    if (held_on_thread > 0) {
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
        s.changed.wait_for(hold, kPollInterval);
        if (!fits() && stop.polled()) {
            hold.unlock();
            try {
                stop.poll();
            } catch (...) {
                hold.lock();
                leave();
                throw;
            }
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
    if (bytes >= bytes_) return;
    const uint64_t back = bytes_ - bytes;
    bytes_ = bytes;
    held_on_thread -= back;
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (forks_ != s.forks) return;  // granted in the parent
    s.reserved -= back;
    s.changed.notify_all();
}

std::string mebibytes(uint64_t bytes) {
    std::ostringstream out;
    out << (bytes + (uint64_t(1) << 20) - 1) / (uint64_t(1) << 20) << " MiB";
    return out.str();
}

}  // namespace ruxa
