// Bindings of the band codec: the lossy encode and decode run without the
// interpreter lock, on the call's worker threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "array_view.h"
#include "bindings.h"
#include "core/lossy.h"
#include "core/workers.h"
#include "interpreter_glue.h"
#include "interpreter_lock.h"
#include "lzma_module.h"

namespace ruxa {

namespace {

// The key "bit10" of a codec call's meta marks 10-bit images.
bool is_bit10(const py::dict &meta) { return meta.contains("bit10"); }

// Builds the layers and compresses them without the interpreter lock: the
// work runs on the call's own memory and on the planes read in place.
py::bytes c_encode_lossy(f32_array input, int chans, int quality, std::string preset,
                         py::dict meta) {
    require_ndim<3>(input);
    if (quality < 0 || quality > 15)
        throw std::invalid_argument("quality must lie between 0 and 15, not " +
                                    std::to_string(quality));
    if (chans > input.shape(0))
        throw std::invalid_argument("chans is " + std::to_string(chans) + " but input has " +
                                    std::to_string(input.shape(0)) + " planes");
    const int64_t C = chans > 0 ? chans : 0;
    const int H = C > 0 ? to_side(input.shape(1)) : 0, W = C > 0 ? to_side(input.shape(2)) : 0;
    const bool bit10 = is_bit10(meta);
    const int level = preset == "Extreme" ? 9 : 2;
    const bool any = C > 0 && H / 2 > 0 && W / 2 > 0;
    f32_array planes = any ? c_contiguous(input) : input;
    const float *base = any ? planes.data() : nullptr;
    const unsigned threads = codec_threads();
    bytes_sink stream;
    signal_stop stop;
    call_status status;
    {
        lock_released unlocked;
        status = encode_lossy(base, int64_t(H) * W, any ? C : 0, H, W, quality, bit10, level,
                              threads, stop.token(), stream);
    }
    raise_on_failure(status, stop);
    return stream.take();
}

// The stream is decoded without the interpreter lock. Failures keep their
// order: a layer's refusal comes before the framing error of a later layer,
// NumPy's refusal of the result after all layers, missing values last (a
// decode without a result checks no values, so the refusal that comes
// before NumPy's is then always the framing's).
u8_array c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta) {
    char *raw = nullptr;
    Py_ssize_t raw_size = 0;
    PyBytes_AsStringAndSize(data_bytes.ptr(), &raw, &raw_size);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(raw);
    const size_t size = static_cast<size_t>(raw_size);
    if (size == 0) throw std::invalid_argument(kEmptyStreamError);
    const bool bit10 = is_bit10(meta);
    const unsigned threads = codec_threads();
    // The fallback decoder of damaged or foreign layers imports the
    // interpreter's lzma module now, before any work (interpreter_decoder).
    interpreter_decoder fallback(data_bytes);

    // The result is created now, so that layers are never kept beyond what a
    // result that exists can use; NumPy's refusal (negative or impossible
    // sizes) is raised only after the layers, where callers expect it.
    u8_array result;
    std::unique_ptr<py::error_already_set> refused;
    try {
        result = u8_array({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});
    } catch (py::error_already_set &e) {
        refused.reset(new py::error_already_set(std::move(e)));
    }
    uint8_t *dst = refused ? nullptr : result.mutable_data();
    signal_stop stop;
    call_status status;
    {
        lock_released unlocked;  // `data_bytes` is immutable and held by the call
        status = decode_lossy(data, size, h, w, chans, bit10, threads, stop.token(), fallback, dst);
    }
    raise_on_failure(status, stop);
    if (refused) throw py::error_already_set(*refused);
    return result;
}

}  // namespace

void bind_codec(py::module_ &m) {
    m.def("c_encode_lossy", &c_encode_lossy);
    m.def("c_decode_lossy", &c_decode_lossy);
}

}  // namespace ruxa
