// Container support (container.cpp): the byte-sum checksum, XOR deltas and
// frame differences, exported (ruxa_cpp.h), their forms for inputs of any
// layout, and the reading of the 17-byte file header.
#ifndef RUXA_CONTAINER_H
#define RUXA_CONTAINER_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"
#include "strided.h"

namespace ruxa {

// The four fields of a 17-byte container header, read as little-endian:
// fields[0] = bytes 4..7, fields[1] = bytes 8..11, fields[2] = byte 12,
// fields[3] = bytes 13..16. Bytes 0..3 are not read.
void read_header_fields(const uint8_t header[17], uint32_t fields[4]);

// calculate_frame_diff_raw into the n floats at `diff`, any address: at an
// odd one the floats are computed in aligned memory, then copied.
void frame_diff_at(const uint8_t *prev, const uint8_t *curr, char *diff, size_t n);

// block_xor_raw over the first n bytes of a source of any layout, taken in C
// order: each source byte is read just before the target byte it changes,
// so a source that lies inside the target sees the bytes already changed.
void block_xor_strided(uint8_t *target, const strided_view &source, size_t n);

// calculate_frame_diff_raw over the first n bytes of inputs of any layout,
// taken in C order, into the n floats at `diff`, any address: each pair of
// samples is read just before its difference is written, so inputs that
// share memory with `diff` see the floats already written.
void frame_diff_strided(const strided_view &prev, const strided_view &curr, char *diff, size_t n);

}  // namespace ruxa

#endif
