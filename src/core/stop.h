// Stopping a codec call early. The call's workers look at a stop token
// between pieces of work (a job, a slice of liblzma's input or output, a run
// of rows) and end there; the calling thread asks its caller at most every
// kPollInterval whether the call must stop (the binding layer checks the
// interpreter's signal handlers): while it waits for its workers or for
// memory, and between the slices it works on itself. Plain C++: the caller
// supplies the question as a stop_poll.
#ifndef RUXA_STOP_H
#define RUXA_STOP_H

#include <atomic>
#include <chrono>
#include <thread>

namespace ruxa {

// How often the calling thread asks its caller.
constexpr std::chrono::milliseconds kPollInterval{20};

// The caller's side of a stop: asked on the calling thread only.
class stop_poll {
  public:
    virtual ~stop_poll() = default;
    // True when the call must stop. Never throws: the call's waits ask it
    // while they are queued, and what the caller must raise once the call
    // has stopped is the caller's to keep.
    virtual bool stop_now() noexcept = 0;
};

// One call's stop: a flag any thread may set and every worker reads, and the
// caller's poll, if it has one, asked on the thread that made the token (the
// calling thread) only.
class stop_token {
  public:
    explicit stop_token(stop_poll *poll = nullptr)
        : poll_(poll), caller_(std::this_thread::get_id()), asked_(clock::now()) {}
    stop_token(const stop_token &) = delete;
    stop_token &operator=(const stop_token &) = delete;

    bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    void request_stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    // Whether a waiting calling thread should ask poll() in slices at all.
    bool polled() const noexcept { return poll_ != nullptr; }
    // Calling thread only: asks the caller, and sets the flag when it says
    // stop. True once the call is to stop.
    bool poll() noexcept {
        asked_ = clock::now();
        if (!stop_requested() && poll_ && poll_->stop_now()) request_stop();
        return stop_requested();
    }
    // Between two slices of work, on any thread: true once the call is to
    // stop. On the calling thread of a polled call it also asks the caller
    // (poll) when kPollInterval has passed since it last did; anywhere
    // else, and in between, it costs a load (and on the calling thread a
    // read of the clock).
    bool look() noexcept {
        if (stop_requested()) return true;
        if (!poll_ || std::this_thread::get_id() != caller_) return false;
        if (clock::now() - asked_ < kPollInterval) return false;
        return poll();
    }

  private:
    using clock = std::chrono::steady_clock;
    std::atomic<bool> stopped_{false};
    stop_poll *poll_;
    std::thread::id caller_;
    clock::time_point asked_;  // calling thread only
};

}  // namespace ruxa

#endif
