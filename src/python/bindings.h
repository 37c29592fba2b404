// The module's functions by subject: each bind_* function registers its
// subject's functions on the module (module.cpp calls them all at import).
#ifndef RUXA_BINDINGS_H
#define RUXA_BINDINGS_H

#include <pybind11/pybind11.h>

namespace ruxa {

namespace py = pybind11;

// Pixel transforms, Haar levels, tile copies and prediction filters.
void bind_kernels(py::module_ &m);
// Checksum, XOR delta, frame difference and header fields of the container.
void bind_container(py::module_ &m);
// The band codec: lossy encode and decode.
void bind_codec(py::module_ &m);
// Whole-file reads and writes.
void bind_files(py::module_ &m);

}  // namespace ruxa

#endif
