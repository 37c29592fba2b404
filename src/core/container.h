// Container support (container.cpp): the byte-sum checksum, XOR deltas and
// frame differences, exported (ruxa_cpp.h), and the reading of the 17-byte
// file header.
#ifndef RUXA_CONTAINER_H
#define RUXA_CONTAINER_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"

namespace ruxa {

// The four fields of a 17-byte container header, read as little-endian:
// fields[0] = bytes 4..7, fields[1] = bytes 8..11, fields[2] = byte 12,
// fields[3] = bytes 13..16. Bytes 0..3 are not read.
void read_header_fields(const uint8_t header[17], uint32_t fields[4]);

// calculate_frame_diff_raw into the n floats at `diff`, any address: at an
// odd one the floats are computed in aligned memory, then copied.
void frame_diff_at(const uint8_t *prev, const uint8_t *curr, char *diff, size_t n);

}  // namespace ruxa

#endif
