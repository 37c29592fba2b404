// One memory budget for the codec's large memory (layers, compressors,
// dictionaries) across every call in the process. A call reserves what it
// will hold before it allocates it; a reservation that does not fit beside
// the others waits, in the order the calls asked, until running calls
// return theirs. Plain C++: the wait asks the call's stop token.
//
// A child made by fork() starts with the budget as a fresh process has it:
// nothing reserved, nobody waiting, its lock free, whatever the parent's
// threads were doing. What a call held or waited for in the parent before
// the fork (the forking thread's own call, when a signal handler run inside
// it forks) is none of the child's budget.
#ifndef RUXA_MEMORY_BUDGET_H
#define RUXA_MEMORY_BUDGET_H

#include <cstdint>
#include <new>
#include <string>

#include "status.h"
#include "stop.h"

namespace ruxa {

// Not enough memory for a codec call: std::bad_alloc with a message that
// names what ran out (the binding layer raises it as MemoryError).
class memory_error : public std::bad_alloc {
  public:
    explicit memory_error(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// Half of the memory the host lets the process use now: the least of the
// physical memory, the limit of its memory cgroup (v2 or v1) and, when
// RLIMIT_AS is set, the address space it leaves free beside what the process
// held (the codec's own memory aside) when that limit was set; at least
// 1 MiB. Follows the limits as they change: RLIMIT_AS is asked on every
// call, the files of the physical memory and the cgroup read again at most
// once a second. Allocates nothing.
uint64_t host_memory_budget();

// The budget when nothing sets it: RUXA_MEMORY_BUDGET=N (mebibytes, a
// positive decimal number, settings.h; read once), else host_memory_budget().
uint64_t default_memory_budget();
// Whether RUXA_MEMORY_BUDGET sets the budget.
bool budget_set_by_environment();

// The budget in bytes: default_memory_budget() until set_memory_budget
// changes it (the native drivers do; the binding layer only reads the budget
// at import, so that RUXA_MEMORY_BUDGET is read with the interpreter lock
// held). A budget that follows the host is brought up to date by every call
// of memory_budget(), which every codec call makes before it reserves.
uint64_t memory_budget();
void set_memory_budget(uint64_t bytes);

// Bytes reserved right now by all calls.
uint64_t memory_reserved();

// Bytes held right now by the calls on the calling thread. A call made
// while they run (by a signal handler that runs inside one of them) cannot
// wait for them to end.
uint64_t memory_held_on_thread();

// One call's share of the budget, returned when the hold ends. A call has
// one hold and reserves through it once (it may then shrink it), so that no
// call waits while holding a reservation. A hold is reserved and ended on
// the thread of its call, which keeps its holds in a list of its own; the
// call's workers may shrink it meanwhile.
class memory_hold {
  public:
    memory_hold() = default;
    memory_hold(const memory_hold &) = delete;
    memory_hold &operator=(const memory_hold &) = delete;
    ~memory_hold();

    // Reserves `bytes`: at once when they fit beside the other calls' holds
    // and no earlier call waits, else after waiting (asking `stop` every
    // kPollInterval while its poll is set): ok once granted; too_large,
    // without waiting, for more than the whole budget; stopped when `stop`
    // ends the wait. A call on a
    // thread whose calls hold memory (memory_held_on_thread) never waits: ok
    // when the bytes fit beside what is reserved now, else too_large. One on
    // a thread whose call waits for memory goes before that call in the
    // queue.
    call_status reserve(uint64_t bytes, stop_token &stop);
    // Returns what the hold has beyond `bytes`.
    void shrink_to(uint64_t bytes);
    uint64_t bytes() const { return bytes_; }

  private:
    friend struct hold_list;
    uint64_t bytes_ = 0;
    uint64_t forks_ = 0;                     // the budget's fork count when the bytes were granted
    memory_hold *next_on_thread_ = nullptr;  // the thread's hold made before this one
    bool listed_ = false;                    // in its thread's list
};

// For a thread that will never run again (the interpreter, exiting, ended
// it inside a call): returns every reservation of its calls' holds to the
// budget now, since their ends will never come. Their workers may still
// shrink them; that returns nothing more.
void abandon_thread_holds() noexcept;

// For a call whose allocation the system refused although the budget had
// room, with its own hold returned: waits, asking `stop` as reserve() does,
// until a call that holds a reservation returns some of it, so that the call
// may try once more. ok then; stopped when `stop` ended the wait; no_memory
// at once when no call of another thread holds any reservation (nothing
// will come back while this one runs).
call_status wait_for_returned_memory(stop_token &stop);

// "N MiB": bytes in whole mebibytes, rounded up.
std::string mebibytes(uint64_t bytes);

}  // namespace ruxa

#endif
