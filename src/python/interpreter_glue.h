// The interpreter's side of the core's interfaces, for the binding files:
// result bytes objects, the interpreter's signal handlers as a call's stop,
// and the one translation from a call_status to the exception its caller
// sees.
#ifndef RUXA_INTERPRETER_GLUE_H
#define RUXA_INTERPRETER_GLUE_H

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/framing.h"
#include "core/status.h"
#include "core/stop.h"

namespace ruxa {

namespace py = pybind11;

// A new bytes object of `size` bytes, copied from `data` unless it is null;
// MemoryError (the interpreter's own) when it cannot be allocated.
py::bytes new_bytes(const char *data, size_t size);

// The bytes object that an encode returns, made once the stream's size is
// known and filled in place by the encoder. Made and destroyed with the
// lock held; room() takes the lock back for the object's making.
class bytes_sink final : public stream_sink {
  public:
    uint8_t *room(size_t size) override;
    py::bytes take() { return py::reinterpret_steal<py::bytes>(stream_.release()); }

  private:
    py::object stream_;
};

// The interpreter's signal handlers, for a call that asks whether it must
// stop (a file operation when a signal interrupts one of its system calls,
// a call's calling thread every kPollInterval while it waits or works):
// stop_now() takes the lock and runs them, and a handler that raises
// (Ctrl-C's KeyboardInterrupt) stops the call, its exception left set for
// signal_stop::raise(). Asked without the lock, on the thread that made the
// call.
class interpreter_signals final : public stop_poll {
  public:
    bool stop_now() noexcept override;
};

// The stop of a call: polled on the main thread, where the interpreter
// runs its signal handlers; other threads never run handlers, and their
// calls are not polled. Made and used with the lock held. A call in the
// child of a fork made by a handler inside it stops when its worker threads,
// which stayed in the parent, are missing.
class signal_stop {
  public:
    signal_stop();
    stop_token &token() { return token_; }
    // After a stopped call: raises what asking the handlers threw, what a
    // handler raised, or that the call lost its workers to a fork.
    [[noreturn]] void raise();

  private:
    interpreter_signals signals_;
    stop_token token_;
    pid_t process_;
};

// Returns when `status` is ok; otherwise raises, with the lock held, what
// the caller of any module function sees for it: the stop's exception for
// stopped (signal_stop::raise), MemoryError for too_large and no_memory,
// ValueError for refused, OverflowError for overflow, RuntimeError for
// failed, each with the status's message.
void raise_on_failure(const call_status &status, signal_stop &stop);

}  // namespace ruxa

#endif
