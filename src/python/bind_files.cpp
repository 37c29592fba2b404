// Bindings of whole-file reads and writes: the file operations run without
// the interpreter lock, on a stop that the interpreter's signal handlers
// decide.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "core/file_io.h"
#include "interpreter_glue.h"
#include "interpreter_lock.h"

namespace ruxa {

namespace {

// File names go to the C library as NUL-terminated strings: a name with a NUL
// inside would silently name another file.
void check_path(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("path contains a null byte");
}

void c_save_file(std::string path, py::bytes data) {
    check_path(path);
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(data.ptr(), &bytes, &size);
    signal_stop stop;
    call_status status;
    {
        lock_released unlocked;  // `data` is immutable and held by the call
        status = save_file(path.c_str(), bytes, static_cast<size_t>(size), stop.token());
    }
    raise_on_failure(status, stop);
}

py::bytes c_load_file(std::string path) {
    check_path(path);
    whole_file_reader file;
    signal_stop stop;
    call_status status;
    {
        lock_released unlocked;
        status = file.open(path.c_str(), stop.token());
    }
    raise_on_failure(status, stop);
    py::bytes out = new_bytes(nullptr, static_cast<size_t>(file.size()));
    char *raw = PyBytes_AS_STRING(out.ptr());
    std::string rest;
    uint64_t got = 0;
    {
        lock_released unlocked;  // `out` is the call's own, not yet shared
        status = file.read(raw, got, rest, stop.token());
    }
    raise_on_failure(status, stop);
    if (got < file.size()) return new_bytes(raw, static_cast<size_t>(got));
    if (rest.empty()) return out;
    const size_t size = static_cast<size_t>(file.size());
    py::bytes whole = new_bytes(nullptr, size + rest.size());  // filled here
    char *to = PyBytes_AS_STRING(whole.ptr());
    std::memcpy(to, raw, size);
    std::memcpy(to + size, rest.data(), rest.size());
    return whole;
}

}  // namespace

void bind_files(py::module_ &m) {
    m.def("c_save_file", &c_save_file);
    m.def("c_load_file", &c_load_file);
}

}  // namespace ruxa
