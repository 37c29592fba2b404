// Internal kernels: plain functions over pointers and sizes, shared between
// the kernel files and the binding layer. Nothing here is exported.
//
// Sizes are signed 64-bit counts of the samples a kernel walks (a row's
// length, a plane's rows and columns), except where a kernel follows an
// exported one (decompose_channel takes the plane's int sides, as
// process_channel_to_bands does). The codec kernels speak of two Haar levels
// (level 1 from the plane, level 2 from level 1's LL band) whose bands travel
// in the three layers of the stream: layer 0 holds the level-2 LL band,
// layer 1 the level-2 details, layer 2 the level-1 details.
#ifndef RUXA_KERNELS_H
#define RUXA_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"

namespace ruxa {

// One band row of the Haar analysis (haar_row_fn): input rows r0 and r1
// (2*ow samples each are read) give ow samples of each of the four bands,
// ll, hl, lh and hh. One band row of the synthesis (ihaar_row_fn): ow
// samples of each band give the 2*ow samples of output rows w0 and w1.
// choose_haar_row and choose_ihaar_row give the implementations for the
// instruction set in use, for loops that run them row after row.
using haar_row_fn = void(const float *, const float *, float *, float *, float *, float *,
                         int64_t);
using ihaar_row_fn = void(const float *, const float *, const float *, const float *, float *,
                          float *, int64_t);
haar_row_fn *choose_haar_row();
ihaar_row_fn *choose_ihaar_row();

// Per-row filter choice over four h x w residual planes: out[y] is the index
// (0..3) of the plane whose row y has the smallest sum of |signed low byte|,
// ties going to the lowest index. Writes h bytes; with w <= 0 every entry is 0.
void select_best_filters_raw(const int16_t *r0, const int16_t *r1,
                             const int16_t *r2, const int16_t *r3, uint8_t *out,
                             int64_t h, int64_t w);

// Paeth residuals of an h x w block addressed by byte strides: planes[0..3]
// are arr, left, above, above_left with (row, column) strides[k]. `by_rows`
// promises aligned contiguous rows and an out that overlaps no input except
// arr at the same place; otherwise samples go one at a time in row-major
// order, any alignment.
void paeth_filter_strided(const char *const planes[4], const ptrdiff_t strides[4][2], char *out,
                          const ptrdiff_t out_strides[2], int64_t h, int64_t w, bool by_rows);

// The residual of one sample; the scalar definition the row kernel follows.
inline int16_t paeth_residual(int32_t s, int32_t a, int32_t b, int32_t c) {
    int32_t p = a + b - c;
    int32_t pa = p > a ? p - a : a - p;
    int32_t pb = p > b ? p - b : b - p;
    int32_t pc = p > c ? p - c : c - p;
    int32_t pr = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(s - pr)));
}

// Floats of scratch memory that decompose_channel needs for an h x w plane.
int64_t decompose_scratch_size(int h, int w);

// Two Haar analysis levels of an h x w plane, quantised row by row into the
// seven slots (slot order and steps as in ChannelBands: q1 for the level-1
// details, q2 for the level-2 ones, nf their dead zone). slots[k] receives
// its band row-major: (h/4)*(w/4) values for the level-2 slots 0..3,
// (h/2)*(w/2) for the level-1 slots 4..6.
void decompose_channel(const float *input, int h, int w, int16_t *const slots[7], float q1,
                       float q2, float nf, float *scratch);

// Floats of scratch memory that reconstruct_channel needs for gw block columns.
int64_t reconstruct_scratch_size(int64_t gw);

// Rebuilds one channel of a gh x gw grid of 16x16 blocks from its quantised
// bands and stores the top-left h x w samples, clamped to 0..255 and
// truncated, into every `step`-th byte of dst. The bands are row-major:
//   ll2          level-2 LL, step 1 (layer 0), 4*gh x 4*gw values;
//   details2[k]  level-2 HL, LH, HH, step q2 (layer 1), 4*gh x 4*gw each;
//   details1[k]  level-1 HL, LH, HH, step q1 (layer 2), 8*gh x 8*gw each.
void reconstruct_channel(const int16_t *ll2, const int16_t *const details2[3],
                         const int16_t *const details1[3], int64_t gh, int64_t gw, float q1,
                         float q2, int64_t h, int64_t w, uint8_t *dst, int64_t step,
                         float *scratch);

// Copies ny x nx blocks of 16x16 floats between two blocked arrays given by
// the address of the first block to copy and byte strides along (block row,
// row in block, block column, column in block). `element_order` copies one
// element at a time in the order (y, x, sy, sx), for arrays that share
// memory or a dst that aliases itself.
void copy_tile_blocks(const char *src, const ptrdiff_t src_strides[4], char *dst,
                      const ptrdiff_t dst_strides[4], int64_t ny, int64_t nx,
                      bool element_order);

// The four fields of a 17-byte container header, read as little-endian:
// fields[0] = bytes 4..7, fields[1] = bytes 8..11, fields[2] = byte 12,
// fields[3] = bytes 13..16. Bytes 0..3 are not read.
void read_header_fields(const uint8_t header[17], uint32_t fields[4]);

// An unsigned 32-bit little-endian integer at p, any alignment.
inline uint32_t read_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Quantiser settings of an encode or decode.
struct band_steps {
    float q1, q2, nf;
};

// The steps of a quality (0..15), in single precision; 10-bit images use
// four times the steps of 8-bit ones.
band_steps steps_for_quality(int quality, bool bit10);

// Builds the three layers of C planes of h x w floats (plane c at
// planes + c * plane_stride floats, each row-major and contiguous) into l0,
// l1 and l2, sized as layer_values_for_planes says; channels are spread over
// up to `threads` worker threads.
void build_layers(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                  const band_steps &st, unsigned threads, int16_t *l0, int16_t *l1, int16_t *l2);

// Rebuilds `chans` channels of an h x w image (gh x gw grid of 16x16 blocks)
// from its layers into interleaved bytes dst[(y * w + x) * chans + c], in
// runs of block rows on up to `threads` worker threads. Each layer must hold
// the values that layer_values_for_image says the image needs.
void reconstruct_image(const int16_t *l0, const int16_t *l1, const int16_t *l2, int64_t chans,
                       int64_t h, int64_t w, const band_steps &st, unsigned threads,
                       uint8_t *dst);

// Values (int16) of each of the three layers that the encoder builds from
// `chans` planes of h x w samples: chans*(h/4)*(w/4) in layer 0, three times
// that in layer 1, 3*chans*(h/2)*(w/2) in layer 2.
void layer_values_for_planes(int64_t chans, int h, int w, size_t values[3]);

// Values of each of the three layers that the decoder needs for an h x w
// image of `chans` channels: 16, 48 and 192 per channel and 16x16 block of
// the padded image; 0 for empty images, saturating at 2^62.
void layer_values_for_image(int64_t h, int64_t w, int64_t chans, uint64_t values[3]);

}  // namespace ruxa

#endif
