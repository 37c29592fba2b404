// The interpreter's lzma module as the general decoder of a layer: for
// layers that are not one .xz stream (other formats, concatenated streams,
// trailing data, damage), so that results and exceptions are that module's
// own. Binding layer only: it calls the interpreter. The lossy pipeline
// (lossy.h) reaches it through interpreter_layers.
#ifndef RUXA_LZMA_MODULE_H
#define RUXA_LZMA_MODULE_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/lossy.h"

namespace ruxa {

namespace py = pybind11;

// The first values of one decompressed layer, as the output pieces that the
// decompressor returned.
struct layer_values {
    std::vector<py::bytes> parts;
    size_t nbytes = 0;
    std::unique_ptr<int16_t[]> joined;

    void append(py::bytes part, size_t n) {
        if (n == 0) return;
        parts.push_back(std::move(part));
        nbytes += n;
    }
    void truncate(size_t n) {
        while (nbytes > n) {
            nbytes -= static_cast<size_t>(PyBytes_GET_SIZE(parts.back().ptr()));
            parts.pop_back();
        }
    }
    size_t count() const { return nbytes / 2; }
    // The values in one block: the single piece itself, or a joined copy.
    const int16_t *values() {
        if (parts.size() == 1)
            return reinterpret_cast<const int16_t *>(PyBytes_AS_STRING(parts[0].ptr()));
        joined.reset(new int16_t[(nbytes + 1) / 2]);  // an odd last byte is copied too
        char *p = reinterpret_cast<char *>(joined.get());
        for (const py::bytes &part : parts) {
            const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(part.ptr()));
            std::memcpy(p, PyBytes_AS_STRING(part.ptr()), n);
            p += n;
        }
        parts.clear();
        return joined.get();
    }
};

// Decompresses the layer at [begin, begin + len) of `stream` (a memoryview)
// the way lzma.decompress does: concatenated streams, trailing data that is
// not a stream ignored, the same exceptions. The first stream gets the whole
// layer at once, so a layer of one stream comes out in one piece; later
// streams get their input in growing pieces, so that the leftover input the
// decompressor copies at each stream's end stays small and many tiny streams
// cost linear time. Output comes out bounded: only the first `need_bytes`
// bytes are kept, while the rest is still decoded so that every integrity
// check runs.
layer_values decompress_layer(const py::module_ &lzma, const py::object &stream, size_t begin,
                              size_t len, size_t need_bytes);

// decompress_layer as the general decoder of the lossy pipeline, for the
// layers of `stream` that the native decoder refuses. The pipeline runs
// without the interpreter lock; each call takes it back for its own work.
// The decoder holds interpreter objects: it is made and destroyed with the
// lock held.
class interpreter_layers final : public layer_decoder {
  public:
    // `lzma` is the interpreter's lzma module, imported by the caller before
    // the work starts, or null with the import's failure in `no_lzma`, which
    // the first layer that needs the module raises.
    interpreter_layers(const py::bytes &stream, py::module_ lzma,
                       std::unique_ptr<py::error_already_set> no_lzma)
        : stream_(stream), lzma_(std::move(lzma)), no_lzma_(std::move(no_lzma)) {}
    uint64_t decode(int layer, const layer_span &span, size_t need_bytes) override;
    // Raises the lzma module's refusal of corrupt data, as its decompressor
    // does (LZMAError "Corrupt input data").
    uint64_t decode_corrupt(int layer, const layer_span &span, size_t need_bytes) override;
    const int16_t *values(int layer) override;

  private:
    const py::bytes &stream_;
    py::module_ lzma_;
    std::unique_ptr<py::error_already_set> no_lzma_;
    py::object view_;
    layer_values layers_[3];
};

}  // namespace ruxa

#endif
