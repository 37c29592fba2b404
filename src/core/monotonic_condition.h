// A condition variable whose timed waits measure on CLOCK_MONOTONIC and ask
// the C library only for what old ones have too: pthread_cond_timedwait on a
// condition variable made with pthread_condattr_setclock. The timed waits of
// std::condition_variable call pthread_cond_clockwait wherever the C library
// has it (glibc 2.30 and later), and a module that binds it needs a C library
// that new: older systems could no longer install the release wheel (README.md,
// "Wheels", names the oldest glibc it asks for). It works with the std::mutex
// and std::unique_lock of its callers.
#ifndef RUXA_MONOTONIC_CONDITION_H
#define RUXA_MONOTONIC_CONDITION_H

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

namespace ruxa {

class monotonic_condition {
  public:
    // Made without allocating or taking any lock, so that a child process
    // forked among threads may make one anew in place of an inherited one.
    monotonic_condition() noexcept {
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) == 0) {
            const bool made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                              pthread_cond_init(&cond_, &attr) == 0;
            pthread_condattr_destroy(&attr);
            if (made) return;
        }
        // Never on Linux, where these calls cannot fail: a condition variable
        // on the real-time clock, which a change of the clock may cut short
        // or draw out.
        const pthread_cond_t plain = PTHREAD_COND_INITIALIZER;
        cond_ = plain;
        clock_ = CLOCK_REALTIME;
    }
    ~monotonic_condition() { pthread_cond_destroy(&cond_); }
    monotonic_condition(const monotonic_condition &) = delete;
    monotonic_condition &operator=(const monotonic_condition &) = delete;

    void notify_all() noexcept { pthread_cond_broadcast(&cond_); }

    // Lets go of the lock that `hold` holds and waits until notified, woken
    // without cause or `timeout` has passed; holds the lock again on return.
    // Returns whether the time ran out.
    bool timed_wait(std::unique_lock<std::mutex> &hold, std::chrono::nanoseconds timeout) noexcept {
        const timespec at = deadline(timeout);
        return pthread_cond_timedwait(&cond_, hold.mutex()->native_handle(), &at) == ETIMEDOUT;
    }

    // Waits as above until done() is true, for `timeout` at most in all
    // (waking without cause does not end the wait); returns done().
    template <class Done>
    bool timed_wait(std::unique_lock<std::mutex> &hold, std::chrono::nanoseconds timeout,
                    Done done) {
        const timespec at = deadline(timeout);
        while (!done())
            if (pthread_cond_timedwait(&cond_, hold.mutex()->native_handle(), &at) == ETIMEDOUT)
                return done();
        return true;
    }

  private:
    // The time on clock_ when `timeout` (negative counts as none) will have
    // passed; the latest time a timespec holds when that lies beyond it.
    timespec deadline(std::chrono::nanoseconds timeout) const noexcept {
        constexpr int64_t second = 1000000000;
        timespec at{};
        clock_gettime(clock_, &at);
        const int64_t ns = timeout.count() > 0 ? timeout.count() : 0;
        int64_t whole = ns / second;  // no overflow: at most INT64_MAX / 10^9
        at.tv_nsec += static_cast<long>(ns % second);
        if (at.tv_nsec >= second) {
            at.tv_nsec -= second;
            ++whole;
        }
        if (__builtin_add_overflow(at.tv_sec, whole, &at.tv_sec)) {
            at.tv_sec = std::numeric_limits<time_t>::max();
            at.tv_nsec = second - 1;
        }
        return at;
    }

    pthread_cond_t cond_;
    clockid_t clock_ = CLOCK_MONOTONIC;
};

}  // namespace ruxa

#endif
