// The process's memory budget for the codec: its default and the holds.
#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
// the waiting call's stack: the budget allocates nothing).
struct waiter {
    waiter *prev = nullptr, *next = nullptr;
};

struct budget_state {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t total = default_memory_budget();
    uint64_t reserved = 0;
    waiter *first = nullptr, *last = nullptr;  // waiting calls, oldest first

    void enqueue(waiter &w) {
        w.prev = last;
        (last ? last->next : first) = &w;
        last = &w;
    }
    void dequeue(waiter &w) {
        (w.prev ? w.prev->next : first) = w.next;
        (w.next ? w.next->prev : last) = w.prev;
    }
};

budget_state &state() {
    static budget_state s;
    return s;
}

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

call_status memory_hold::reserve(uint64_t bytes, stop_token &stop) {
    if (bytes == 0) return call_status::ok;
    budget_state &s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    if (bytes > s.total) return call_status::too_large;
    waiter me;
    s.enqueue(me);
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
            stop.poll();
            hold.lock();
        }
    }
    s.dequeue(me);
    if (status == call_status::ok) {
        s.reserved += bytes;
        bytes_ += bytes;
    }
    // The next call in line may fit now.
    s.changed.notify_all();
    return status;
}

void memory_hold::shrink_to(uint64_t bytes) {
    if (bytes >= bytes_) return;
    budget_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.reserved -= bytes_ - bytes;
    bytes_ = bytes;
    s.changed.notify_all();
}

std::string mebibytes(uint64_t bytes) {
    std::ostringstream out;
    out << (bytes + (uint64_t(1) << 20) - 1) / (uint64_t(1) << 20) << " MiB";
    return out.str();
}

}  // namespace ruxa
