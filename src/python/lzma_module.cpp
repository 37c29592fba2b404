// The interpreter's lzma module as the fallback decoder of a layer.
#include "lzma_module.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "interpreter_lock.h"

namespace ruxa {

void layer_values::append(const char *data, size_t n, size_t most) {
    // Also keeps memcpy away from the null block of an object that has stored nothing yet.
    if (n == 0) return;
    if (n > room_ - nbytes_) {
        // Doubles the block, capped at `most` but never below what this append needs. With 4096
        // bytes of room, 4000 used and 200 to add, the new size is 8192, or 5000 if `most` is
        // 5000.
        const size_t want = std::min(std::max(2 * room_, nbytes_ + n), std::max(most, nbytes_ + n));
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // alive, and bytes_ must still own it for the destructor.
        char *grown = static_cast<char *>(std::realloc(bytes_, want));
        if (!grown) throw std::bad_alloc();
        bytes_ = grown;
        room_ = want;
    }
    std::memcpy(bytes_ + nbytes_, data, n);
    nbytes_ += n;
}

layer_values decompress_layer(const py::module_ &lzma, const py::object &stream, size_t begin,
                              size_t len, size_t need_bytes) {
    constexpr size_t kFirstPiece = size_t(1) << 12, kLargestPiece = size_t(1) << 20;
    py::object decompressor_type = lzma.attr("LZMADecompressor");
    py::object lzma_error = lzma.attr("LZMAError");
    py::bytes empty("");
    const size_t end = begin + len;
    layer_values out;
    size_t next = begin;  // where the next stream starts
    // One pass per concatenated stream, each with a fresh decompressor, since one that has reached
    // its end takes no more input.
    for (bool first = true;; first = false) {
        py::object dec = decompressor_type();
        py::object decompress = dec.attr("decompress");
        const size_t stream_start = out.nbytes();
        size_t pos = next, piece = kFirstPiece;
        bool eof = false;
        try {
            bool wants_input = true, fed = false;
            for (;;) {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                py::object data = empty;
                if (wants_input) {
                    // `fed` makes sure that each stream makes at least one call, even for an empty
                    // range. The loop then leaves with eof false, which raises the error below.
                    if (pos == end && fed) break;  // input used up
                    const size_t n = std::min(piece, end - pos);
                    data = stream[py::slice(py::ssize_t(pos), py::ssize_t(pos + n), 1)];
                    pos += n;
                    fed = true;
                    piece = std::min(2 * piece, kLargestPiece);
                }
                // Ask for the bytes still needed; past that, decode in pieces
                // that are dropped.
                const size_t room = need_bytes > out.nbytes() ? need_bytes - out.nbytes() : 0;
                py::object chunk = call_interpreter(
                    decompress, data, room ? std::min(room, kOutputSlice) : kOutputSlice);
                if (!PyBytes_Check(chunk.ptr()))
                    throw py::type_error("lzma decompressor returned a non-bytes object");
                if (room) {
                    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr()));
                    out.append(PyBytes_AS_STRING(chunk.ptr()), std::min(n, room), need_bytes);
                }
                eof = py::cast<bool>(dec.attr("eof"));
                if (eof) break;
                // False while the decompressor still holds output that the size limit kept back;
                // the next call then passes empty data to drain it.
                wants_input = py::cast<bool>(dec.attr("needs_input"));
            }
        } catch (py::error_already_set &e) {
            // An LZMAError after the first stream means trailing data that is no stream: what it
            // produced is cut off and the earlier streams stand. Errors in the first stream, and
            // other exceptions in any stream, propagate.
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
        // The last piece may reach past the stream's end. With pos at 4096 and 1000 unused bytes,
        // the next stream starts at 3096.
        next = pos - static_cast<size_t>(py::len(dec.attr("unused_data")));
        if (next == end) break;
    }
    return out;
}

// stream_ is a reference, so the caller's bytes object must outlive the decoder.
interpreter_decoder::interpreter_decoder(const py::bytes &stream) : stream_(stream) {
    try {
        lzma_ = py::module_::import("lzma");
    } catch (py::error_already_set &e) {
        no_lzma_.reset(new py::error_already_set(std::move(e)));
    }
}

uint64_t interpreter_decoder::decode(int layer, const layer_span &span, size_t need_bytes) {
    return with_interpreter_lock([&] {
        // Throws a copy, so the kept error is still there for another layer.
        if (no_lzma_) throw py::error_already_set(*no_lzma_);
        // A view of the stream object itself: no copy, and it keeps the
        // stream alive for as long as the decompressor holds it.
        if (!view_) view_ = py::memoryview(stream_);
        // `layer` indexes an array of three, so it must be 0, 1 or 2. The count returned is in
        // int16 values: 7 bytes give 3.
        layers_[layer] = decompress_layer(lzma_, view_, span.begin, span.len, need_bytes);
        return layers_[layer].count();
    });
}

uint64_t interpreter_decoder::decode_corrupt(int, const layer_span &, size_t) {
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void.
    return with_interpreter_lock([&]() -> uint64_t {
        if (no_lzma_) throw py::error_already_set(*no_lzma_);
        PyErr_SetString(lzma_.attr("LZMAError").ptr(), "Corrupt input data");
        throw py::error_already_set();
    });
}

const int16_t *interpreter_decoder::values(int layer) {
    // The pointer refers to the layer's own block, so decoding that layer again or destroying the
    // decoder invalidates it.
    return with_interpreter_lock([&] { return layers_[layer].values(); });
}

}  // namespace ruxa
