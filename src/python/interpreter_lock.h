// Letting the interpreter lock go around native work and taking it back,
// safely while the interpreter exits. Every place in the binding layer that
// takes the lock back goes through take_interpreter_lock.
//
// Once the interpreter is finalizing, it ends every thread but the
// finalizing one that asks for the lock, with a forced unwind
// (pthread_exit). That unwind must not reach frames that cannot unwind: a
// destructor (noexcept) that takes the lock back, a job's noexcept lambda, a
// joinable std::thread, or pybind11's frames that then release objects
// without the lock. Such a thread is parked instead: the process is exiting
// and the call it was making is abandoned. Its workers, if it had any, run
// to their end without touching the interpreter.
#ifndef RUXA_INTERPRETER_LOCK_H
#define RUXA_INTERPRETER_LOCK_H

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cxxabi.h>

#include <utility>

#include "core/memory_budget.h"

namespace ruxa {

namespace py = pybind11;

// Blocks the calling thread until the process ends, its calls' memory
// given back to the budget first (their ends will never come, and a call
// made at exit, by a finalizer, may need it).
[[noreturn]] inline void park_thread() noexcept {
    abandon_thread_holds();
    for (;;) pause();
}

// Takes the interpreter lock for `state`, the calling thread's own state, or
// parks the thread when the interpreter, exiting, ends it instead. (Whether
// the interpreter is finalizing is not asked first: the thread that
// finalizes it, running finalizers that call the module, gets the lock.)
inline void take_interpreter_lock(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        park_thread();  // never leaves the handler: the thread is not to unwind
    }
}

// Lets the interpreter lock go for the scope and takes it back at its end
// (when the scope is left by an exception too).
class lock_released {
  public:
    lock_released() : state_(PyEval_SaveThread()) {}
    ~lock_released() { take_interpreter_lock(state_); }
    lock_released(const lock_released &) = delete;
    lock_released &operator=(const lock_released &) = delete;

  private:
    PyThreadState *state_;
};

// Runs body() with the interpreter lock, on a thread that let it go in a
// lock_released scope, and lets it go again; returns what body returns. The
// interpreter may end the thread inside body (interpreter code that lets
// the lock go and asks for it again): the thread is then parked here.
template <class F>
auto with_interpreter_lock(F &&body) -> decltype(body()) {
    PyThreadState *state = PyGILState_GetThisThreadState();
    take_interpreter_lock(state);
    struct release_at_end {
        ~release_at_end() { PyEval_SaveThread(); }
    } at_end;
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
}

// callable(args...), as pybind11's call operator makes it, for interpreter
// code that lets the lock go and asks for it again (the lzma module's
// work). If the interpreter ends the thread there, the thread is parked
// here, before any frame of the binding layer unwinds and releases objects
// without the lock.
template <class... Args>
py::object call_interpreter(const py::handle &callable, Args &&...args) {
    py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
    PyObject *result;
    try {
        result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace ruxa

#endif
