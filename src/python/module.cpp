// The module ruxa_cpp: its import, which refuses subinterpreters and wrong
// settings and reads the environment once, and the registration of its
// sixteen functions, which live by subject in the bind_*.cpp files
// (bindings.h). The kernels they call live in src/core and never see the
// interpreter.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.h"
#include "core/memory_budget.h"
#include "core/settings.h"
#include "core/simd.h"
#include "core/workers.h"
#include "thread_runtime.h"

namespace py = pybind11;

namespace {

// The module's functions in the order its namespace lists them.
constexpr const char *kFunctions[] = {"ycocg_forward",        "ycocg_inverse",       "haar_level",
                                      "ihaar_level",          "calculate_checksum",  "block_xor",
                                      "calculate_frame_diff", "select_best_filters", "parse_header",
                                      "c_encode_lossy",       "c_decode_lossy",      "c_save_file",
                                      "c_load_file",          "paeth_filter",        "tile_copy",
                                      "untile_copy"};

}  // namespace

// pybind11 keeps its state per process and takes the interpreter lock of the
// main interpreter to set it up, which a subinterpreter already holding its
// own lock would wait for forever. The entry point pybind11 generates is
// therefore renamed, and the real one refuses subinterpreters first.
#define PyInit_ruxa_cpp init_bindings_ruxa_cpp
PYBIND11_MODULE(ruxa_cpp, m) {
    // The environment (RUXA_THREADS, RUXA_SIMD, RUXA_MEMORY_BUDGET; the entry
    // point has checked the settings) is read once, here, with the
    // interpreter lock held: never later from a thread that runs without it.
    // A budget that RUXA_MEMORY_BUDGET does not set follows the host's
    // limits from call to call.
    ruxa::codec_threads();
    ruxa::active_simd_level();
    ruxa::memory_budget();
    ruxa::load_c_library_unwinder();
    ruxa::bind_kernels(m);
    ruxa::bind_container(m);
    ruxa::bind_codec(m);
    ruxa::bind_files(m);
    // Each function is taken out and put back, in the order above.
    for (const char *name : kFunctions) {
        py::object function = m.attr(name);
        py::delattr(m, name);
        py::setattr(m, name, function);
    }
}
#undef PyInit_ruxa_cpp

extern "C" PYBIND11_EXPORT PyObject *PyInit_ruxa_cpp() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module ruxa_cpp does not support loading in subinterpreters");
        return nullptr;
    }
    // A setting that is not a number it can be is refused, as Python refuses
    // a value of the wrong form: ValueError, which `except ImportError` does
    // not take for a missing module.
    const std::string refused = ruxa::settings_error();
    if (!refused.empty()) {
        PyErr_SetString(PyExc_ValueError, refused.c_str());
        return nullptr;
    }
    return init_bindings_ruxa_cpp();
}
