// Worker threads of the codec: how many a call may use, and the one way a
// call spreads its jobs over them. Every call starts its own threads and
// joins them before it returns; no thread is shared between calls.
#ifndef RUXA_WORKERS_H
#define RUXA_WORKERS_H

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "monotonic_condition.h"
#include "settings.h"
#include "status.h"
#include "stop.h"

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

// The workers of a stage that hands out `jobs` jobs over `layer_bytes`
// bytes of layers: threads_for's count, never more than the jobs, at least
// one.
inline unsigned threads_for_jobs(uint64_t layer_bytes, size_t jobs, unsigned threads) {
    threads = threads_for(layer_bytes, threads);
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, jobs)));
}

// The order in which a stage hands out `jobs` jobs: the most work first
// (work(i) estimates that of job i; equal ones keep their order), so that no
// long job starts last. The order changes no byte of a result.
template <class F>
std::vector<size_t> longest_first(size_t jobs, F &&work) {
    std::vector<size_t> order(jobs);
    for (size_t i = 0; i < jobs; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return work(a) > work(b); });
    return order;
}

// How a job, or a whole run of jobs, ended: done; stopped (by the call's
// stop token, or given up); memory ran out; or refused (its input is wrong,
// or liblzma failed otherwise). Jobs on worker threads report failure this
// way and never throw: the first exception on a thread makes the C++ runtime
// create that thread's exception state, which fails for good (and ends the
// process) when memory has run out. The calling thread raises what a status
// calls for after the join. Jobs report through this small type, not
// through the core's call_status (status.h): a refusal there carries its
// message in a string, and a job must not allocate in its failing path.
enum class job_status { ok, stopped, no_memory, refused };

// The status of a call whose jobs ended as `s`, carried as it is; a refusal
// there has no message (a stage whose jobs refuse gives its own).
inline call_status status_of(job_status s) {
    switch (s) {
    case job_status::ok:
        return call_status::ok;
    case job_status::stopped:
        return call_status::stopped;
    case job_status::no_memory:
        return call_status::no_memory;
    case job_status::refused:
        return call_status::refused;
    }
    return call_status::refused;
}

// Runs fn(job, worker) for job = 0 .. jobs - 1 on up to `threads` workers
// started for this call (0, 1, ...), each taking the next job in order; a
// worker's index lets it keep state of its own between jobs. No job starts
// once `stop` is requested, and jobs look at `stop` (look()) between their
// slices of work. A call whose stop is polled and that has work for several
// workers waits meanwhile in slices of kPollInterval, asking its caller; any
// other call, and one that could start no worker, works as worker 0 itself
// (and starts one thread fewer), its looks then asking the caller as often.
// fn is noexcept and returns a job_status: the first that is not ok stops
// the hand-out of jobs and is what run_jobs returns after the join; else
// stopped when the call was stopped, ok when every job ran. A worker
// that cannot be started leaves its jobs to the others. In a child forked
// by the poll (a signal handler) the call returns stopped at once, its
// workers left behind in the parent.
template <class F>
job_status run_jobs(unsigned threads, size_t jobs, stop_token &stop, F &&fn) {
    static_assert(noexcept(fn(size_t(0), 0u)), "jobs report failure as status values");
    std::atomic<size_t> next{0};
    std::atomic<job_status> failure{job_status::ok};
    std::mutex lock;  // guards running
    monotonic_condition finished;
    size_t running = 0;
    auto work = [&](unsigned worker) noexcept {
        while (failure.load(std::memory_order_relaxed) == job_status::ok && !stop.look()) {
            const size_t j = next.fetch_add(1);
            if (j >= jobs) return;
            const job_status status = fn(j, worker);
            job_status none = job_status::ok;
            if (status != job_status::ok) failure.compare_exchange_strong(none, status);
        }
    };
    const size_t used = std::min<size_t>(threads, jobs);
    const bool waits = stop.polled() && used > 1;
    std::vector<std::thread> pool;
    try {
        pool.reserve(used);
        for (size_t i = waits ? 0 : 1; i < used; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                ++running;
            }
            try {
                pool.emplace_back([&, i]() noexcept {
                    work(static_cast<unsigned>(i));
                    std::lock_guard<std::mutex> hold(lock);
                    if (--running == 0) finished.notify_all();
                });
            } catch (...) {
                std::lock_guard<std::mutex> hold(lock);
                --running;
                throw;
            }
        }
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    if (!waits || pool.empty()) {
        work(0);
    } else {
        const pid_t process = getpid();
        std::unique_lock<std::mutex> hold(lock);
        while (!finished.timed_wait(hold, kPollInterval, [&] { return running == 0; })) {
            hold.unlock();
            stop.poll();
            if (getpid() != process) {
                // A signal handler forked inside the poll and this is the
                // child, where the workers do not exist: the call stops
                // without them (one may have held the lock at the fork).
                stop.request_stop();
                for (std::thread &t : pool) t.detach();
                return job_status::stopped;
            }
            hold.lock();
        }
    }
    for (std::thread &t : pool) t.join();
    const job_status status = failure.load();
    if (status != job_status::ok) return status;
    return stop.stop_requested() ? job_status::stopped : job_status::ok;
}

inline unsigned detect_threads() {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    // RUXA_THREADS=N caps the count (settings.h: the binding layer refuses
    // other values when the module is imported).
    const char *cap = std::getenv("RUXA_THREADS");
    uint64_t v = 0;
    if (cap && parse_setting(cap, kMostThreads, v) && v < n) n = static_cast<unsigned>(v);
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
