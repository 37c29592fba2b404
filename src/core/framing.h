// The lossy stream's framing: a header byte, then each of the three layers
// preceded by its length as a 32-bit little-endian integer. encode_stream
// (xz_encode.h) writes it; split_layers finds the layers in it.
#ifndef RUXA_FRAMING_H
#define RUXA_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_order.h"

namespace ruxa {

// Position of one compressed layer inside a lossy stream.
struct layer_span {
    size_t begin = 0, len = 0;
};

// Reads the length fields of a lossy stream of `size` bytes (size >= 1).
// Returns how many layers are complete (0..3), fills their spans, and for
// fewer than three puts the refusal of the next layer into `error`.
inline int split_layers(const uint8_t *data, size_t size, layer_span spans[3], std::string &error) {
    size_t offset = 1;
    for (int k = 0; k < 3; ++k) {
        if (size - offset < 4) {
            error = "lossy stream ends inside the length of layer " + std::to_string(k);
            return k;
        }
        const uint32_t len = read_le32(data + offset);
        offset += 4;
        if (size - offset < len) {
            error = "lossy stream ends inside layer " + std::to_string(k) + ": " +
                    std::to_string(len) + " bytes announced, " + std::to_string(size - offset) +
                    " present";
            return k;
        }
        spans[k].begin = offset;
        spans[k].len = len;
        offset += len;
    }
    return 3;
}

}  // namespace ruxa

#endif
