// The interpreter's lzma module as the general decoder of a layer.
#include "lzma_module.h"

#include <algorithm>

#include "interpreter_lock.h"

namespace ruxa {

layer_values decompress_layer(const py::module_ &lzma, const py::object &stream, size_t begin,
                              size_t len, size_t need_bytes) {
    constexpr size_t kDiscardChunk = size_t(1) << 20;
    constexpr size_t kFirstPiece = size_t(1) << 12, kLargestPiece = size_t(1) << 20;
    py::object decompressor_type = lzma.attr("LZMADecompressor");
    py::object lzma_error = lzma.attr("LZMAError");
    py::bytes empty("");
    const size_t end = begin + len;
    layer_values out;
    size_t next = begin;  // where the next stream starts
    for (bool first = true;; first = false) {
        py::object dec = decompressor_type();
        py::object decompress = dec.attr("decompress");
        const size_t stream_start = out.nbytes;
        size_t pos = next, piece = first ? len : kFirstPiece;
        bool eof = false;
        try {
            bool wants_input = true, fed = false;
            for (;;) {
                py::object data = empty;
                if (wants_input) {
                    if (pos == end && fed) break;  // input used up
                    const size_t n = std::min(piece, end - pos);
                    data = stream[py::slice(py::ssize_t(pos), py::ssize_t(pos + n), 1)];
                    pos += n;
                    fed = true;
                    piece = std::max(std::min(2 * piece, kLargestPiece), kFirstPiece);
                }
                // Ask for exactly the bytes still needed; past that, decode in
                // small pieces that are dropped.
                const size_t room = need_bytes > out.nbytes ? need_bytes - out.nbytes : 0;
                py::object chunk = call_interpreter(decompress, data, room ? room : kDiscardChunk);
                if (!PyBytes_Check(chunk.ptr()))
                    throw py::type_error("lzma decompressor returned a non-bytes object");
                if (room) {
                    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr()));
                    out.append(py::reinterpret_borrow<py::bytes>(chunk), n);
                }
                eof = py::cast<bool>(dec.attr("eof"));
                if (eof) break;
                wants_input = py::cast<bool>(dec.attr("needs_input"));
            }
        } catch (py::error_already_set &e) {
            if (!first && e.matches(lzma_error)) {
                out.truncate(stream_start);
                break;
            }
            throw;
        }
        if (!eof) {
            PyErr_SetString(lzma_error.ptr(),
                            "Compressed data ended before the end-of-stream marker was reached");
            throw py::error_already_set();
        }
        next = pos - static_cast<size_t>(py::len(dec.attr("unused_data")));
        if (next == end) break;
    }
    return out;
}

uint64_t interpreter_layers::decode(int layer, const layer_span &span, size_t need_bytes) {
    return with_interpreter_lock([&] {
        if (no_lzma_) throw py::error_already_set(*no_lzma_);
        // A view of the stream object itself: no copy, and it keeps the
        // stream alive for as long as the decompressor holds it.
        if (!view_) view_ = py::memoryview(stream_);
        layers_[layer] = decompress_layer(lzma_, view_, span.begin, span.len, need_bytes);
        return layers_[layer].count();
    });
}

uint64_t interpreter_layers::decode_corrupt(int, const layer_span &, size_t) {
    return with_interpreter_lock([&]() -> uint64_t {
        if (no_lzma_) throw py::error_already_set(*no_lzma_);
        PyErr_SetString(lzma_.attr("LZMAError").ptr(), "Corrupt input data");
        throw py::error_already_set();
    });
}

const int16_t *interpreter_layers::values(int layer) {
    return with_interpreter_lock([&] { return layers_[layer].values(); });
}

}  // namespace ruxa
