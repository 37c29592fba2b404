// Worker threads of the codec: how many a call may use, and the one way a
// call spreads its jobs over them. Every call starts its own threads and
// joins them before it returns; nothing is shared between calls.
#ifndef RUXA_WORKERS_H
#define RUXA_WORKERS_H

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace ruxa {

// Work over fewer bytes of layers than this runs on the calling thread
// alone: starting workers would cost more than it gains. Builds that test
// the threaded paths on small inputs (the fuzz target) lower it with
// RUXA_SMALL_WORK.
#ifndef RUXA_SMALL_WORK
#define RUXA_SMALL_WORK (size_t(256) << 10)
#endif
constexpr size_t kSmallWork = RUXA_SMALL_WORK;

// The small-work rule, the same for every stage of the codec: the threads a
// stage may use for work over `layer_bytes` bytes of layers (the int16 band
// values it builds, compresses, decodes or rebuilds from, uncompressed), out
// of the `threads` its call was given.
inline unsigned threads_for(uint64_t layer_bytes, unsigned threads) {
    return layer_bytes < kSmallWork ? 1 : threads;
}

// Runs fn(job, worker) for job = 0 .. jobs - 1 on the calling thread
// (worker 0) and up to threads - 1 workers (1, 2, ...) started for this call,
// each taking the next job in order; a worker's index lets it keep state of
// its own between jobs. fn never throws: a job that fails keeps its failure
// as a status value for the calling thread to raise after the join, and
// returns false, which stops the hand-out of further jobs. A worker thread
// runs no code that throws, since the first exception on a thread makes the
// C++ runtime create that thread's exception state, which fails for good
// (and ends the process) when memory has run out. A worker that cannot be
// started leaves its jobs to the others.
template <class F>
void run_jobs(unsigned threads, size_t jobs, F &&fn) {
    static_assert(noexcept(fn(size_t(0), 0u)), "jobs report failure as status values");
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&](unsigned worker) noexcept {
        while (!failed.load(std::memory_order_relaxed)) {
            const size_t j = next.fetch_add(1);
            if (j >= jobs) return;
            if (!fn(j, worker)) failed = true;
        }
    };
    const size_t used = std::min<size_t>(threads, jobs);
    std::vector<std::thread> pool;
    try {
        pool.reserve(used > 0 ? used - 1 : 0);
        for (size_t i = 1; i < used; ++i) pool.emplace_back(work, static_cast<unsigned>(i));
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    work(0);
    for (std::thread &t : pool) t.join();
}

inline unsigned detect_threads() {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    // RUXA_THREADS=N caps the count; anything but a positive decimal number
    // is ignored.
    const char *cap = std::getenv("RUXA_THREADS");
    if (cap && *cap) {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(cap, &end, 10);
        if (errno == 0 && *end == '\0' && v >= 1 && static_cast<unsigned long>(v) < n)
            n = static_cast<unsigned>(v);
    }
    return n;
}

// Worker threads a call may use: the cores the process may run on, capped by
// the environment variable RUXA_THREADS=N (read once per process).
inline unsigned codec_threads() {
    static const unsigned n = detect_threads();
    return n;
}

}  // namespace ruxa

#endif
