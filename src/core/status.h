// How a call of the core ended, and for a refused input why: the one report
// of failure inside the core. Memory that the core's own allocations cannot
// get is thrown instead (std::bad_alloc, memory_error in memory_budget.h),
// and the binding layer turns a status into what its caller sees (one
// translation for every kind, raise_on_failure in the binding layer).
#ifndef RUXA_STATUS_H
#define RUXA_STATUS_H

#include <string>
#include <utility>

namespace ruxa {

class call_status {
  public:
    // Done; stopped by the call's stop token; asking for more memory than
    // the whole budget (memory_budget.h); a system call that found no
    // memory; its input refused, with a message; a size that its field in
    // the output cannot hold, with a message; an operation that failed
    // although the call's input was sound (the system refusing a file
    // operation, liblzma refusing the encoder's own options), with a message.
    enum kind { ok, stopped, too_large, no_memory, refused, overflow, failed };

    call_status(kind k = ok) : kind_(k) {}
    static call_status refusal(std::string message) { return with(refused, std::move(message)); }
    static call_status overflowing(std::string message) {
        return with(overflow, std::move(message));
    }
    static call_status failure(std::string message) { return with(failed, std::move(message)); }

    kind what() const { return kind_; }
    friend bool operator==(const call_status &s, kind k) { return s.kind_ == k; }
    friend bool operator!=(const call_status &s, kind k) { return s.kind_ != k; }
    // The message of a refusal, an overflow or a failure; empty for the other
    // kinds.
    const std::string &message() const { return message_; }

  private:
    static call_status with(kind k, std::string message) {
        call_status s(k);
        s.message_ = std::move(message);
        return s;
    }

    kind kind_;
    std::string message_;
};

}  // namespace ruxa

#endif
