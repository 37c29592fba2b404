// Little-endian 32-bit integers at any byte address: the lengths of the
// lossy stream's layers and the fields of the container header.
#ifndef RUXA_BYTE_ORDER_H
#define RUXA_BYTE_ORDER_H

#include <cstdint>

namespace ruxa {

// An unsigned 32-bit little-endian integer at p, any alignment.
inline uint32_t read_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes v at p as four little-endian bytes, any alignment.
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace ruxa

#endif
