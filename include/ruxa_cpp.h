/*
 * ruxa_cpp.h - native kernels of the ruxa image format.
 *
 * The shared object ruxa_cpp.*.so is a CPython extension module, and it also
 * exports the kernels below for native callers, which may link it directly and
 * call them without the interpreter.
 *
 * Conventions shared by every kernel:
 *   - Kernels work on caller-owned, contiguous, row-major buffers. They
 *     allocate nothing (except process_channel_to_bands, which sizes the
 *     record it is given), keep no state, validate nothing and cannot fail.
 *   - A plane is h rows by w columns of 32-bit floats; sample (y, x) lives at
 *     offset y*w + x.
 *   - Haar bands always come in the order LL, HL, LH, HH: LL is the block
 *     mean, HL the horizontal detail (left column minus right column), LH the
 *     vertical detail (upper row minus lower row), HH the diagonal detail.
 *
 * Sizes, one convention per family, always describing the kernel's input:
 *   - YCoCg kernels: size_t counts of pixels (three values each), which the
 *     forward kernel takes as the two factors w and h.
 *   - Haar kernels and process_channel_to_bands: int rows and columns of the
 *     input, which is the plane for the analysis and the four bands for the
 *     synthesis.
 *   - Container kernels (checksum, XOR, frame difference): size_t counts of
 *     input elements, which are bytes.
 *
 * The lossy stream that the module's c_encode_lossy produces, and how its
 * layers hold the bands of ChannelBands below, is described byte by byte in
 * docs/stream-format.md; nothing declared here reads or writes it.
 */
#ifndef RUXA_CPP_H
#define RUXA_CPP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <array>
#include <vector>
#endif

/* Marks the symbols the shared object exports. */
#define RUXA_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* YCoCg-R forward, in place: w*h interleaved (R, G, B) int32 triples become
 * (Y, Co, Cg). Only the pixel count w*h is used. Arithmetic wraps in 32 bits;
 * channel values up to 2^29 in magnitude never wrap. */
RUXA_API void ycocg_forward_raw(int32_t *d, size_t w, size_t h);

/* YCoCg-R inverse, in place: n interleaved (Y, Co, Cg) float triples become
 * (R, G, B). Exact inverse of the forward transform for 8-bit pixels. */
RUXA_API void ycocg_inverse_raw(float *d, size_t n);

/* One Haar analysis level: the h x w plane b becomes four (h/2) x (w/2)
 * bands. An odd last row or column is not read. Does nothing when h/2 or
 * w/2 is 0 or less. */
RUXA_API void haar_2d_raw(const float *b, float *ll, float *hl, float *lh,
                          float *hh, int h, int w);

/* One Haar synthesis level: four oh x ow bands become the (2*oh) x (2*ow)
 * plane b. Note that the sizes are those of the bands, not of the plane. */
RUXA_API void ihaar_2d_raw(const float *ll, const float *hl, const float *lh,
                           const float *hh, float *b, int oh, int ow);

/* Sum of all size bytes, modulo 4294967295. */
RUXA_API uint32_t calculate_checksum_raw(const uint8_t *data, size_t size);

/* target[i] ^= source[i] for i = 0..size-1 in increasing order; overlapping
 * blocks give the result of that element-by-element loop. */
RUXA_API void block_xor_raw(uint8_t *target, const uint8_t *source,
                            size_t size);

#ifdef __cplusplus
}

/* The two kernels below are exported under C++ symbols, which encode their
 * parameter types as well as their names; native callers link against
 * those, so they are declared outside the extern "C" block and only for
 * C++. */

/* diff[i] = float(curr[i]) - float(prev[i]) for i = 0..size-1. */
RUXA_API void calculate_frame_diff_raw(const uint8_t *prev, const uint8_t *curr,
                                       float *diff, size_t size);

/* The seven quantised sub-bands of one channel:
 *     slot 0: level-2 LL              step 1, no dead zone   (layer 0)
 *     slot 1..3: level-2 HL, LH, HH   step q2, dead zone nf  (layer 1)
 *     slot 4..6: level-1 HL, LH, HH   step q1, dead zone nf  (layer 2)
 * Level-2 bands hold (h/4)*(w/4) values, level-1 bands (h/2)*(w/2).
 * The record stays in the global namespace: the exported symbol of
 * process_channel_to_bands encodes the type's full name, so a namespace
 * would change the symbol that native callers link against. */
struct ChannelBands {
    std::array<std::vector<int16_t>, 7> bands;
};

/* Two Haar analysis levels of the h x w plane `input`, quantised into `out`.
 * A coefficient v with |v| < nf becomes 0; any other becomes v / q rounded
 * half away from zero, saturated to the int32 range (NaN gives 0) and
 * stored as its low 16 bits. */
RUXA_API void process_channel_to_bands(const float *input, int h, int w,
                                       ChannelBands &out, float q1, float q2,
                                       float nf);
#endif

#endif /* RUXA_CPP_H */
