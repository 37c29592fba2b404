// The interpreter's lzma module as the fallback decoder of a layer: for
// layers that are not one .xz stream (other formats, concatenated streams,
// trailing data, damage), so that results and exceptions are that module's
// own. Binding layer only: it calls the interpreter. The lossy pipeline
// (lossy.h) reaches it through interpreter_decoder.
#ifndef RUXA_LZMA_MODULE_H
#define RUXA_LZMA_MODULE_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/lossy.h"

namespace ruxa {

namespace py = pybind11;

// The first bytes of one decompressed layer, gathered in one native block
// that grows as the decompressor's output pieces are copied in.
class layer_values {
  public:
    layer_values() = default;
    layer_values(layer_values &&other) noexcept { swap(other); }
    layer_values &operator=(layer_values &&other) noexcept {
        swap(other);
        return *this;
    }
    ~layer_values() { std::free(bytes_); }

    // Appends n bytes; the block grows to twice its size, or to `most`
    // bytes at most. Throws std::bad_alloc when memory runs out.
    void append(const char *data, size_t n, size_t most);
    // Keeps the first n bytes.
    void truncate(size_t n) { nbytes_ = std::min(nbytes_, n); }
    size_t nbytes() const { return nbytes_; }
    // Values (int16): an odd last byte is not one.
    size_t count() const { return nbytes_ / 2; }
    const int16_t *values() const { return reinterpret_cast<const int16_t *>(bytes_); }

  private:
    void swap(layer_values &other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(nbytes_, other.nbytes_);
        std::swap(room_, other.room_);
    }
    char *bytes_ = nullptr;  // malloc's, aligned for int16
    size_t nbytes_ = 0, room_ = 0;
};

// Decompresses the layer at [begin, begin + len) of `stream` (a memoryview)
// the way lzma.decompress does: concatenated streams, trailing data that is
// not a stream ignored, the same exceptions. Each stream gets its input in
// growing pieces, so that the leftover input the decompressor copies at each
// stream's end stays small and many tiny streams cost linear time, and each
// decompress() call gives at most kOutputSlice bytes; between two calls the
// interpreter's signal handlers run, and what one raises propagates. Only
// the first `need_bytes` bytes are kept, while the rest is still decoded so
// that every integrity check runs.
layer_values decompress_layer(const py::module_ &lzma, const py::object &stream, size_t begin,
                              size_t len, size_t need_bytes);

// The most output one decompress() call of decompress_layer gives.
constexpr size_t kOutputSlice = size_t(1) << 20;

// decompress_layer as the fallback layer decoder of the lossy pipeline, for
// the layers of `stream` that the native decoder refuses. The pipeline runs
// without the interpreter lock; each call takes it back for its own work.
// The decoder holds interpreter objects: it is made and destroyed with the
// lock held.
class interpreter_decoder final : public layer_decoder {
  public:
    // Imports the interpreter's lzma module now, before the work starts, so
    // that the import never runs short of memory that the decode holds. A
    // failed import is kept: only the first layer that needs the module
    // raises it.
    explicit interpreter_decoder(const py::bytes &stream);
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
