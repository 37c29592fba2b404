// The interpreter's side of the core's interfaces (interpreter_glue.h).
#include "interpreter_glue.h"

#include <unistd.h>

#include <stdexcept>

#include "interpreter_lock.h"

namespace ruxa {

py::bytes new_bytes(const char *data, size_t size) {
    // With null data the interpreter leaves the contents uninitialised, and the caller must fill
    // all `size` bytes before sharing the object. The call returns a new reference, which the
    // steal below takes over without another increment.
    PyObject *raw = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

uint8_t *bytes_sink::room(size_t size) {
    return with_interpreter_lock([&] {
        // The object is stored before its address is handed out: the pointer stays good only while
        // stream_ holds it, until take() or another room().
        stream_ = new_bytes(nullptr, size);
        return reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(stream_.ptr()));
    });
}

bool interpreter_signals::stop_now() noexcept {
    return with_interpreter_lock([] { return PyErr_CheckSignals() != 0; });
}

signal_stop::signal_stop()
    : token_(_PyOS_IsMainThread() ? &signals_ : nullptr), process_(getpid()) {}

void signal_stop::raise() {
    // A pending exception goes first, so a handler's own error wins over the fork message.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (getpid() != process_)
        throw std::runtime_error("the call was stopped: the process forked inside it, and "
                                 "its worker threads stayed in the parent");
    throw std::runtime_error("the call was stopped");
}

void raise_on_failure(const call_status &status, signal_stop &stop) {
    switch (status.what()) {
    case call_status::ok:
        return;
    case call_status::stopped:
        // raise() does not return, so control cannot fall into the next case.
        stop.raise();
    case call_status::too_large:
    case call_status::no_memory:
        PyErr_NoMemory();
        throw py::error_already_set();
    case call_status::refused:
        throw std::invalid_argument(status.message());
    case call_status::overflow:
        throw std::overflow_error(status.message());
    case call_status::failed:
        throw std::runtime_error(status.message());
    }
}

}  // namespace ruxa
