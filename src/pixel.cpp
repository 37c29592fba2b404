// Pixel transforms: YCoCg-R colour transform and one Haar wavelet level.
#include <cmath>
#include <cstdint>

#include "kernels.h"

namespace {

// Two's-complement wrap of a 32-bit sum, without signed overflow.
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

// YCoCg-R lifting, in place over w*h pixels; >> is an arithmetic shift.
extern "C" void ycocg_forward_raw(int32_t *d, size_t w, size_t h) {
    const size_t n = w * h;
    for (size_t i = 0; i < n; ++i) {
        int32_t r = d[3 * i], g = d[3 * i + 1], b = d[3 * i + 2];
        int32_t co = wrap_sub(r, b);
        int32_t t = wrap_add(b, co >> 1);
        int32_t cg = wrap_sub(g, t);
        int32_t y = wrap_add(t, cg >> 1);
        d[3 * i] = y;
        d[3 * i + 1] = co;
        d[3 * i + 2] = cg;
    }
}

// Inverse YCoCg-R in single precision, in place over n pixels.
extern "C" void ycocg_inverse_raw(float *d, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        float y = d[3 * i], co = d[3 * i + 1], cg = d[3 * i + 2];
        float t = y - std::floor(cg * 0.5f);
        float g = cg + t;
        float b = t - std::floor(co * 0.5f);
        float r = b + co;
        d[3 * i] = r;
        d[3 * i + 1] = g;
        d[3 * i + 2] = b;
    }
}

// Haar analysis of an h x w plane into four (h/2) x (w/2) bands, not in place.
extern "C" void haar_2d_raw(const float *b, float *ll, float *hl, float *lh,
                            float *hh, int h, int w) {
    const int64_t oh = h / 2, ow = w / 2;
    if (oh <= 0 || ow <= 0) return;
    for (int64_t y = 0; y < oh; ++y) {
        const float *r0 = b + 2 * y * static_cast<int64_t>(w);
        const float *r1 = r0 + w;
        float *wll = ll + y * ow, *whl = hl + y * ow;
        float *wlh = lh + y * ow, *whh = hh + y * ow;
        for (int64_t x = 0; x < ow; ++x) {
            float a = r0[2 * x], b_v = r0[2 * x + 1];
            float c = r1[2 * x], d = r1[2 * x + 1];
            wll[x] = (((a + b_v) + c) + d) * 0.25f;
            whl[x] = (((a - b_v) + c) - d) * 0.25f;
            wlh[x] = (((a + b_v) - c) - d) * 0.25f;
            whh[x] = (((a - b_v) - c) + d) * 0.25f;
        }
    }
}

// Haar synthesis of four oh x ow bands into a (2*oh) x (2*ow) plane, not in place.
extern "C" void ihaar_2d_raw(const float *ll, const float *hl, const float *lh,
                             const float *hh, float *b, int oh, int ow) {
    if (oh <= 0 || ow <= 0) return;
    const int64_t w = 2 * static_cast<int64_t>(ow);
    for (int64_t y = 0; y < oh; ++y) {
        const float *rll = ll + y * ow, *rhl = hl + y * ow;
        const float *rlh = lh + y * ow, *rhh = hh + y * ow;
        float *w0 = b + 2 * y * w;
        float *w1 = w0 + w;
        for (int64_t x = 0; x < ow; ++x) {
            float a = rll[x], b_v = rhl[x], c = rlh[x], d = rhh[x];
            w0[2 * x] = ((a + b_v) + c) + d;
            w0[2 * x + 1] = ((a - b_v) + c) - d;
            w1[2 * x] = ((a + b_v) - c) - d;
            w1[2 * x + 1] = ((a - b_v) - c) + d;
        }
    }
}
