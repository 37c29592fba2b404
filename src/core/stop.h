// Stopping a codec call early. The call's workers look at a stop token
// between pieces of work (a job, a slice of liblzma's input or output, a run
// of rows) and end there; the calling thread, while it waits for its workers
// or for memory, asks its caller in slices of kPollInterval whether the call
// must stop (the binding layer checks the interpreter's signal handlers).
// Plain C++: the caller supplies the question as a stop_poll.
#ifndef RUXA_STOP_H
#define RUXA_STOP_H

#include <atomic>
#include <chrono>

namespace ruxa {

// How often a waiting calling thread asks its caller.
constexpr std::chrono::milliseconds kPollInterval{20};

// The caller's side of a stop: asked on the calling thread only.
class stop_poll {
  public:
    virtual ~stop_poll() = default;
    // True when the call must stop.
    virtual bool stop_now() = 0;
};

// One call's stop: a flag any thread may set and every worker reads, and the
// caller's poll, if it has one.
class stop_token {
  public:
    explicit stop_token(stop_poll *poll = nullptr) : poll_(poll) {}
    stop_token(const stop_token &) = delete;
    stop_token &operator=(const stop_token &) = delete;

    bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    void request_stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    // Whether a waiting calling thread should ask poll() in slices at all.
    bool polled() const noexcept { return poll_ != nullptr; }
    // Calling thread only: asks the caller, and sets the flag when it says
    // stop. True once the call is to stop.
    bool poll() {
        if (!stop_requested() && poll_ && poll_->stop_now()) request_stop();
        return stop_requested();
    }

  private:
    std::atomic<bool> stopped_{false};
    stop_poll *poll_;
};

}  // namespace ruxa

#endif
