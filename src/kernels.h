// Internal kernels: plain functions over pointers and sizes, shared between
// the kernel files and the binding layer. Nothing here is exported.
#ifndef RUXA_KERNELS_H
#define RUXA_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"

namespace ruxa {

// Per-row filter choice over four h x w residual planes: out[y] is the index
// (0..3) of the plane whose row y has the smallest sum of |signed low byte|,
// ties going to the lowest index. Writes h bytes; with w <= 0 every entry is 0.
void select_best_filters_raw(const int16_t *r0, const int16_t *r1,
                             const int16_t *r2, const int16_t *r3, uint8_t *out,
                             int64_t h, int64_t w);

// Paeth residuals of one row of n samples, every row pointer contiguous:
// out[x] = arr[x] - paeth(left[x], above[x], above_left[x]), wrapped to 16 bits.
// `out` may be `arr` itself but must not overlap the other rows otherwise.
void paeth_filter_row(const int16_t *arr, const int16_t *left,
                      const int16_t *above, const int16_t *above_left,
                      int16_t *out, int64_t n);

// The residual of one sample; the scalar definition the row kernel follows.
inline int16_t paeth_residual(int32_t s, int32_t a, int32_t b, int32_t c) {
    int32_t p = a + b - c;
    int32_t pa = p > a ? p - a : a - p;
    int32_t pb = p > b ? p - b : b - p;
    int32_t pc = p > c ? p - c : c - p;
    int32_t pr = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(s - pr)));
}

// Quantise n band samples into dst: |v| < deadzone gives 0, anything else
// v / q rounded half away from zero, saturated to int32 (NaN gives 0), low
// 16 bits kept.
void quantise_band(const float *src, int16_t *dst, int64_t n, float q,
                   float deadzone);

// dst[i] = float(src[i]) * q for n values.
void dequantise_band(const int16_t *src, float *dst, int64_t n, float q);

// Writes the top-left h x w corner of a plane of row stride `stride` into
// every `step`-th byte of dst (one channel of interleaved pixels): values
// below 0 give 0, above 255 give 255, others are truncated toward zero.
void store_plane_u8(const float *plane, int64_t stride, int64_t h, int64_t w,
                    uint8_t *dst, int64_t step);

}  // namespace ruxa

#endif
