// Band codec kernels: two-level decomposition with dead-zone quantisation,
// dequantisation, and the clamped store of a reconstructed plane.
#include <cmath>
#include <cstdint>
#include <memory>

#include "kernels.h"
#include "simd.h"

namespace {

// The branches are selects the compiler vectorises.
RUXA_INLINE void quantise_body(const float *__restrict src, int16_t *__restrict dst, int64_t n,
                               float q, float deadzone) {
    for (int64_t i = 0; i < n; ++i) {
        float v = src[i];
        float r = __builtin_roundf(v / q);
        int32_t k = r >= 2147483648.0f    ? INT32_MAX
                    : r >= -2147483648.0f ? static_cast<int32_t>(r)
                    : r < -2147483648.0f  ? INT32_MIN
                                          : 0;  // NaN
        if (__builtin_fabsf(v) < deadzone) k = 0;
        dst[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(k)));
    }
}
RUXA_DISPATCH(void, quantise,
              (const float *src, int16_t *dst, int64_t n, float q, float deadzone),
              (src, dst, n, q, deadzone))

RUXA_INLINE void dequantise_body(const int16_t *__restrict src, float *__restrict dst,
                                 int64_t n, float q) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * q;
}
RUXA_DISPATCH(void, dequantise, (const int16_t *src, float *dst, int64_t n, float q),
              (src, dst, n, q))

}  // namespace

namespace ruxa {

void quantise_band(const float *src, int16_t *dst, int64_t n, float q, float deadzone) {
    quantise(src, dst, n, q, deadzone);
}

void dequantise_band(const int16_t *src, float *dst, int64_t n, float q) {
    dequantise(src, dst, n, q);
}

void store_plane_u8(const float *plane, int64_t stride, int64_t h, int64_t w,
                    uint8_t *dst, int64_t step) {
    for (int64_t y = 0; y < h; ++y) {
        const float *row = plane + y * stride;
        uint8_t *out = dst + y * w * step;
        for (int64_t x = 0; x < w; ++x) {
            float v = row[x];
            float c = !(v >= 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v);
            out[x * step] = static_cast<uint8_t>(c);
        }
    }
}

}  // namespace ruxa

namespace {

// A float plane that is left uninitialised: every sample is written by the
// Haar kernel before it is read.
std::unique_ptr<float[]> make_plane(int64_t n) {
    return std::unique_ptr<float[]>(new float[n > 0 ? n : 1]);
}

}  // namespace

// Two Haar analysis levels of one h x w channel plane, quantised into seven
// slots (see ruxa_cpp.h). `input` is read only; `out` is resized and filled.
void process_channel_to_bands(const float *input, int h, int w,
                              ChannelBands &out, float q1, float q2, float nf) {
    const int h1 = h / 2 > 0 ? h / 2 : 0, w1 = w / 2 > 0 ? w / 2 : 0;
    const int h2 = h1 / 2, w2 = w1 / 2;
    const int64_t sz_l1 = static_cast<int64_t>(h1) * w1;
    const int64_t sz_l2 = static_cast<int64_t>(h2) * w2;

    auto l1_ll = make_plane(sz_l1), l1_hl = make_plane(sz_l1);
    auto l1_lh = make_plane(sz_l1), l1_hh = make_plane(sz_l1);
    auto l2_ll = make_plane(sz_l2), l2_hl = make_plane(sz_l2);
    auto l2_lh = make_plane(sz_l2), l2_hh = make_plane(sz_l2);

    haar_2d_raw(input, l1_ll.get(), l1_hl.get(), l1_lh.get(), l1_hh.get(), h, w);
    haar_2d_raw(l1_ll.get(), l2_ll.get(), l2_hl.get(), l2_lh.get(), l2_hh.get(), h1, w1);

    const float *src[7] = {l2_ll.get(), l2_hl.get(), l2_lh.get(), l2_hh.get(),
                           l1_hl.get(), l1_lh.get(), l1_hh.get()};
    for (int k = 0; k < 7; ++k) {
        const int64_t n = k < 4 ? sz_l2 : sz_l1;
        const float q = k == 0 ? 1.0f : (k < 4 ? q2 : q1);
        const float dz = k == 0 ? 0.0f : nf;
        out.bands[k].resize(static_cast<size_t>(n));
        ruxa::quantise_band(src[k], out.bands[k].data(), n, q, dz);
    }
}
