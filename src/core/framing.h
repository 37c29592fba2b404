// The lossy stream's framing: a header byte, then each of the three layers
// preceded by its length as a 32-bit little-endian integer. write_stream
// writes it around the layers; split_layers finds the layers in it.
#ifndef RUXA_FRAMING_H
#define RUXA_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_order.h"
#include "status.h"

namespace ruxa {

// Position of one compressed layer inside a lossy stream.
struct layer_span {
    size_t begin = 0, len = 0;
};

// The header byte of a stream encoded at `quality` (0..15), and the quality
// a header byte gives.
inline uint8_t header_byte(int quality) { return static_cast<uint8_t>(quality * 16 + 9); }
inline int quality_of(uint8_t header) { return header >> 4; }

// Where a stream goes: the room for all of it, asked for once its size is
// known, so that it is written in one pass to where it stays.
class stream_sink {
  public:
    virtual ~stream_sink() = default;
    // `size` bytes of room for the stream; throws when there is none.
    virtual uint8_t *room(size_t size) = 0;
};

// A sink that keeps the stream in a vector.
class vector_sink final : public stream_sink {
  public:
    explicit vector_sink(std::vector<uint8_t> &out) : out_(out) {}
    uint8_t *room(size_t size) override {
        out_.resize(size);
        return out_.data();
    }

  private:
    std::vector<uint8_t> &out_;
};

// Writes the stream of three compressed layers into the room `sink` gives:
// the header byte, then each layer's length and bytes. `layers` tells the
// length of layer k as layers.size(k) and writes its bytes with
// layers.write(k, at), which returns a call_status. Returns ok; overflow
// ("compressed layer is too large"), before asking the sink, for a layer
// that its length cannot hold; what a layer's write returns when it fails.
template <class Layers>
call_status write_stream(uint8_t header, const Layers &layers, stream_sink &sink) {
    uint64_t len[3], total = 1;
    for (int k = 0; k < 3; ++k) {
        len[k] = layers.size(k);
        if (len[k] > 0xFFFFFFFFu) return call_status::overflowing("compressed layer is too large");
        total += 4 + len[k];
    }
    uint8_t *p = sink.room(static_cast<size_t>(total));
    *p++ = header;
    for (int k = 0; k < 3; ++k) {
        put_le32(p, static_cast<uint32_t>(len[k]));
        const call_status written = layers.write(k, p + 4);
        if (written != call_status::ok) return written;
        p += 4 + len[k];
    }
    return call_status::ok;
}

// The layers that a lossy stream's length fields find: how many are complete
// (0..3), where they lie, and for fewer than three the refusal of the next.
struct framed_layers {
    layer_span spans[3];
    int complete = 0;
    call_status status;
};

// Reads the length fields of a lossy stream of `size` bytes (size >= 1).
inline framed_layers split_layers(const uint8_t *data, size_t size) {
    framed_layers out;
    size_t offset = 1;
    for (int k = 0; k < 3; ++k) {
        if (size - offset < 4) {
            out.status = call_status::refusal("lossy stream ends inside the length of layer " +
                                              std::to_string(k));
            return out;
        }
        const uint32_t len = read_le32(data + offset);
        offset += 4;
        if (size - offset < len) {
            out.status = call_status::refusal(
                "lossy stream ends inside layer " + std::to_string(k) + ": " + std::to_string(len) +
                " bytes announced, " + std::to_string(size - offset) + " present");
            return out;
        }
        out.spans[k].begin = offset;
        out.spans[k].len = len;
        out.complete = k + 1;
        offset += len;
    }
    return out;
}

}  // namespace ruxa

#endif
