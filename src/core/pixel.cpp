// Pixel transforms: YCoCg-R colour transform and one Haar wavelet level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pixel.h"
#include "simd.h"

namespace {

// Two's-complement wrap of a 32-bit sum, without signed overflow.
RUXA_INLINE int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
RUXA_INLINE int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// floor(x) for every float, written with conversions the vectoriser maps to
// SSE2 as well as to AVX2. Floats of magnitude 2^23 and above (and NaN and
// infinities) are integral already; zero keeps its sign.
RUXA_INLINE float floor_exact(float x) {
    const bool small = x > -8388608.0f && x < 8388608.0f;
    const float t = static_cast<float>(static_cast<int32_t>(small ? x : 0.0f));
    const float f = t > x ? t - 1.0f : t;
    return small && x != 0.0f ? f : x;
}

// YCoCg-R lifting of n interleaved int32 (R, G, B) pixels in place; >> is an
// arithmetic shift.
RUXA_INLINE void ycocg_forward_scalar(int32_t *__restrict d, size_t n) {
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

#if RUXA_X86
// Eight interleaved pixels in three vectors v0 v1 v2 hold channel k of pixel
// j at element 3j + k. Every channel takes each position 0..7 from exactly
// one of the three vectors, so two blends gather it and one permutation puts
// it in pixel order; the inverse permutations and blends scatter it back.
struct pixel_order {
    __m256i gather[3], scatter[3];
};

RUXA_TARGET_AVX2 RUXA_INLINE pixel_order make_pixel_order() {
    return {{_mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5), _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6),
             _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7)},
            {_mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5), _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2),
             _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7)}};
}

RUXA_TARGET_AVX2 RUXA_INLINE void load_pixels(const float *p, const pixel_order &o, __m256 c[3]) {
    __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8), v2 = _mm256_loadu_ps(p + 16);
    c[0] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x92), v2, 0x24),
                                    o.gather[0]);
    c[1] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x24), v2, 0x49),
                                    o.gather[1]);
    c[2] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x49), v2, 0x92),
                                    o.gather[2]);
}

RUXA_TARGET_AVX2 RUXA_INLINE void store_pixels(float *p, const pixel_order &o, const __m256 c[3]) {
    __m256 a = _mm256_permutevar8x32_ps(c[0], o.scatter[0]);
    __m256 b = _mm256_permutevar8x32_ps(c[1], o.scatter[1]);
    __m256 d = _mm256_permutevar8x32_ps(c[2], o.scatter[2]);
    _mm256_storeu_ps(p, _mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), d, 0x24));
    _mm256_storeu_ps(p + 8, _mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), d, 0x49));
    _mm256_storeu_ps(p + 16, _mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), d, 0x92));
}

// Integer lanes travel through the same float shuffles as raw bits.
RUXA_TARGET_AVX2 void ycocg_forward_avx2(int32_t *d, size_t n) {
    const pixel_order o = make_pixel_order();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        float *p = reinterpret_cast<float *>(d + 3 * i);
        __m256 c[3];
        load_pixels(p, o, c);
        __m256i r = _mm256_castps_si256(c[0]), g = _mm256_castps_si256(c[1]);
        __m256i b = _mm256_castps_si256(c[2]);
        __m256i co = _mm256_sub_epi32(r, b);
        __m256i t = _mm256_add_epi32(b, _mm256_srai_epi32(co, 1));
        __m256i cg = _mm256_sub_epi32(g, t);
        __m256i y = _mm256_add_epi32(t, _mm256_srai_epi32(cg, 1));
        c[0] = _mm256_castsi256_ps(y);
        c[1] = _mm256_castsi256_ps(co);
        c[2] = _mm256_castsi256_ps(cg);
        store_pixels(p, o, c);
    }
    ycocg_forward_scalar(d + 3 * i, n - i);
}
#endif

RUXA_KERNEL(ycocg_forward_pixels, void(int32_t *, size_t), ycocg_forward_scalar,
            ycocg_forward_avx2);

// Inverse YCoCg-R of n interleaved float (Y, Co, Cg) pixels in place, in
// single precision.
RUXA_INLINE void ycocg_inverse_scalar(float *__restrict d, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        float y = d[3 * i], co = d[3 * i + 1], cg = d[3 * i + 2];
        float t = y - floor_exact(cg * 0.5f);
        float g = cg + t;
        float b = t - floor_exact(co * 0.5f);
        float r = b + co;
        d[3 * i] = r;
        d[3 * i + 1] = g;
        d[3 * i + 2] = b;
    }
}

#if RUXA_X86
RUXA_TARGET_AVX2 void ycocg_inverse_avx2(float *d, size_t n) {
    const pixel_order o = make_pixel_order();
    const __m256 half = _mm256_set1_ps(0.5f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        float *p = d + 3 * i;
        __m256 c[3];
        load_pixels(p, o, c);
        const __m256 y = c[0], co = c[1], cg = c[2];
        __m256 t = _mm256_sub_ps(y, _mm256_floor_ps(_mm256_mul_ps(cg, half)));
        __m256 g = _mm256_add_ps(cg, t);
        __m256 b = _mm256_sub_ps(t, _mm256_floor_ps(_mm256_mul_ps(co, half)));
        c[0] = _mm256_add_ps(b, co);
        c[1] = g;
        c[2] = b;
        store_pixels(p, o, c);
    }
    ycocg_inverse_scalar(d + 3 * i, n - i);
}
#endif

RUXA_KERNEL(ycocg_inverse_pixels, void(float *, size_t), ycocg_inverse_scalar, ycocg_inverse_avx2);

// One output sample of each Haar band from the block a b / c d.
RUXA_INLINE void haar_block(float a, float b, float c, float d, float *ll, float *hl, float *lh,
                            float *hh) {
    *ll = (((a + b) + c) + d) * 0.25f;
    *hl = (((a - b) + c) - d) * 0.25f;
    *lh = (((a + b) - c) - d) * 0.25f;
    *hh = (((a - b) - c) + d) * 0.25f;
}

// Analysis of one band row: input rows r0 and r1 (2*ow samples each) give
// ow samples of each band. The vector kernels hand their tails to this.
RUXA_INLINE void haar_row_scalar(const float *r0, const float *r1, float *ll, float *hl, float *lh,
                                 float *hh, int64_t ow) {
    for (int64_t x = 0; x < ow; ++x)
        haar_block(r0[2 * x], r0[2 * x + 1], r1[2 * x], r1[2 * x + 1], ll + x, hl + x, lh + x,
                   hh + x);
}

// Synthesis of one band row: ow samples of each band give output rows w0 and
// w1 (2*ow samples each).
RUXA_INLINE void ihaar_row_scalar(const float *ll, const float *hl, const float *lh,
                                  const float *hh, float *w0, float *w1, int64_t ow) {
    for (int64_t x = 0; x < ow; ++x) {
        float a = ll[x], b = hl[x], c = lh[x], d = hh[x];
        w0[2 * x] = ((a + b) + c) + d;
        w0[2 * x + 1] = ((a - b) + c) - d;
        w1[2 * x] = ((a + b) - c) - d;
        w1[2 * x + 1] = ((a - b) - c) + d;
    }
}

#if RUXA_X86
void haar_row_sse2(const float *r0, const float *r1, float *ll, float *hl, float *lh, float *hh,
                   int64_t ow) {
    const __m128 q = _mm_set1_ps(0.25f);
    int64_t x = 0;
    for (; x + 4 <= ow; x += 4) {
        __m128 p0 = _mm_loadu_ps(r0 + 2 * x), p1 = _mm_loadu_ps(r0 + 2 * x + 4);
        __m128 p2 = _mm_loadu_ps(r1 + 2 * x), p3 = _mm_loadu_ps(r1 + 2 * x + 4);
        __m128 a = _mm_shuffle_ps(p0, p1, 0x88), b = _mm_shuffle_ps(p0, p1, 0xDD);
        __m128 c = _mm_shuffle_ps(p2, p3, 0x88), d = _mm_shuffle_ps(p2, p3, 0xDD);
        __m128 s = _mm_add_ps(a, b), t = _mm_sub_ps(a, b);
        _mm_storeu_ps(ll + x, _mm_mul_ps(_mm_add_ps(_mm_add_ps(s, c), d), q));
        _mm_storeu_ps(hl + x, _mm_mul_ps(_mm_sub_ps(_mm_add_ps(t, c), d), q));
        _mm_storeu_ps(lh + x, _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(s, c), d), q));
        _mm_storeu_ps(hh + x, _mm_mul_ps(_mm_add_ps(_mm_sub_ps(t, c), d), q));
    }
    haar_row_scalar(r0 + 2 * x, r1 + 2 * x, ll + x, hl + x, lh + x, hh + x, ow - x);
}

// Even and odd samples of 16 consecutive floats, each in order. Loading the
// quarters as (0, 2) and (1, 3) keeps every shuffle inside its 128-bit lane.
RUXA_TARGET_AVX2 RUXA_INLINE void split_pairs(const float *p, __m256 *even, __m256 *odd) {
    __m256 v0 = _mm256_loadu2_m128(p + 8, p), v1 = _mm256_loadu2_m128(p + 12, p + 4);
    *even = _mm256_shuffle_ps(v0, v1, 0x88);
    *odd = _mm256_shuffle_ps(v0, v1, 0xDD);
}

RUXA_TARGET_AVX2 void haar_row_avx2(const float *r0, const float *r1, float *ll, float *hl,
                                    float *lh, float *hh, int64_t ow) {
    const __m256 q = _mm256_set1_ps(0.25f);
    int64_t x = 0;
    for (; x + 8 <= ow; x += 8) {
        __m256 a, b, c, d;
        split_pairs(r0 + 2 * x, &a, &b);
        split_pairs(r1 + 2 * x, &c, &d);
        __m256 s = _mm256_add_ps(a, b), t = _mm256_sub_ps(a, b);
        _mm256_storeu_ps(ll + x, _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(s, c), d), q));
        _mm256_storeu_ps(hl + x, _mm256_mul_ps(_mm256_sub_ps(_mm256_add_ps(t, c), d), q));
        _mm256_storeu_ps(lh + x, _mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(s, c), d), q));
        _mm256_storeu_ps(hh + x, _mm256_mul_ps(_mm256_add_ps(_mm256_sub_ps(t, c), d), q));
    }
    haar_row_scalar(r0 + 2 * x, r1 + 2 * x, ll + x, hl + x, lh + x, hh + x, ow - x);
}

void ihaar_row_sse2(const float *ll, const float *hl, const float *lh, const float *hh, float *w0,
                    float *w1, int64_t ow) {
    int64_t x = 0;
    for (; x + 4 <= ow; x += 4) {
        __m128 a = _mm_loadu_ps(ll + x), b = _mm_loadu_ps(hl + x);
        __m128 c = _mm_loadu_ps(lh + x), d = _mm_loadu_ps(hh + x);
        __m128 s = _mm_add_ps(a, b), t = _mm_sub_ps(a, b);
        __m128 e0 = _mm_add_ps(_mm_add_ps(s, c), d), o0 = _mm_sub_ps(_mm_add_ps(t, c), d);
        __m128 e1 = _mm_sub_ps(_mm_sub_ps(s, c), d), o1 = _mm_add_ps(_mm_sub_ps(t, c), d);
        _mm_storeu_ps(w0 + 2 * x, _mm_unpacklo_ps(e0, o0));
        _mm_storeu_ps(w0 + 2 * x + 4, _mm_unpackhi_ps(e0, o0));
        _mm_storeu_ps(w1 + 2 * x, _mm_unpacklo_ps(e1, o1));
        _mm_storeu_ps(w1 + 2 * x + 4, _mm_unpackhi_ps(e1, o1));
    }
    ihaar_row_scalar(ll + x, hl + x, lh + x, hh + x, w0 + 2 * x, w1 + 2 * x, ow - x);
}

// Stores the interleaving e0 o0 e1 o1 ... of two vectors at p (16 floats);
// each 128-bit half of the in-lane unpacks goes straight to its place.
RUXA_TARGET_AVX2 RUXA_INLINE void store_pairs(float *p, __m256 even, __m256 odd) {
    __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu2_m128(p + 8, p, lo);
    _mm256_storeu2_m128(p + 12, p + 4, hi);
}

RUXA_TARGET_AVX2 void ihaar_row_avx2(const float *ll, const float *hl, const float *lh,
                                     const float *hh, float *w0, float *w1, int64_t ow) {
    int64_t x = 0;
    for (; x + 8 <= ow; x += 8) {
        __m256 a = _mm256_loadu_ps(ll + x), b = _mm256_loadu_ps(hl + x);
        __m256 c = _mm256_loadu_ps(lh + x), d = _mm256_loadu_ps(hh + x);
        __m256 s = _mm256_add_ps(a, b), t = _mm256_sub_ps(a, b);
        store_pairs(w0 + 2 * x, _mm256_add_ps(_mm256_add_ps(s, c), d),
                    _mm256_sub_ps(_mm256_add_ps(t, c), d));
        store_pairs(w1 + 2 * x, _mm256_sub_ps(_mm256_sub_ps(s, c), d),
                    _mm256_add_ps(_mm256_sub_ps(t, c), d));
    }
    ihaar_row_scalar(ll + x, hl + x, lh + x, hh + x, w0 + 2 * x, w1 + 2 * x, ow - x);
}

#endif

RUXA_KERNEL(haar_row, ruxa::haar_row_fn, RUXA_ON_X86(haar_row_sse2, haar_row_scalar),
            haar_row_avx2);
RUXA_KERNEL(ihaar_row, ruxa::ihaar_row_fn, RUXA_ON_X86(ihaar_row_sse2, ihaar_row_scalar),
            ihaar_row_avx2);

}  // namespace

namespace ruxa {

haar_row_fn *choose_haar_row() { return haar_row.best(); }
ihaar_row_fn *choose_ihaar_row() { return ihaar_row.best(); }

}  // namespace ruxa

// YCoCg-R lifting, in place over w*h pixels; >> is an arithmetic shift.
extern "C" void ycocg_forward_raw(int32_t *d, size_t w, size_t h) {
    ycocg_forward_pixels.best()(d, w * h);
}

// Inverse YCoCg-R in single precision, in place over n pixels.
extern "C" void ycocg_inverse_raw(float *d, size_t n) { ycocg_inverse_pixels.best()(d, n); }

// Haar analysis of an h x w plane into four (h/2) x (w/2) bands, not in place.
extern "C" void haar_2d_raw(const float *b, float *ll, float *hl, float *lh, float *hh, int h,
                            int w) {
    const int64_t oh = h / 2, ow = w / 2;
    if (oh <= 0 || ow <= 0) return;
    ruxa::haar_row_fn *const analyse = ruxa::choose_haar_row();
    for (int64_t y = 0; y < oh; ++y) {
        const float *r0 = b + 2 * y * static_cast<int64_t>(w);
        analyse(r0, r0 + w, ll + y * ow, hl + y * ow, lh + y * ow, hh + y * ow, ow);
    }
}

// Haar synthesis of four oh x ow bands into a (2*oh) x (2*ow) plane, not in place.
extern "C" void ihaar_2d_raw(const float *ll, const float *hl, const float *lh, const float *hh,
                             float *b, int oh, int ow) {
    if (oh <= 0 || ow <= 0) return;
    const int64_t w = 2 * static_cast<int64_t>(ow);
    ruxa::ihaar_row_fn *const synthesise = ruxa::choose_ihaar_row();
    for (int64_t y = 0; y < oh; ++y) {
        float *w0 = b + 2 * y * w;
        synthesise(ll + y * ow, hl + y * ow, lh + y * ow, hh + y * ow, w0, w0 + w, ow);
    }
}

namespace ruxa {

void ycocg_inverse_at(void *pixels, size_t n) {
    if (reinterpret_cast<uintptr_t>(pixels) % alignof(float) == 0) {
        ycocg_inverse_raw(static_cast<float *>(pixels), n);
        return;
    }
    std::unique_ptr<float[]> copy(new float[3 * n]);
    std::memcpy(copy.get(), pixels, 3 * n * sizeof(float));
    ycocg_inverse_raw(copy.get(), n);
    std::memcpy(pixels, copy.get(), 3 * n * sizeof(float));
}

void haar_planes(const float *planes, int64_t count, int h, int w, float *ll, float *hl, float *lh,
                 float *hh) {
    const int64_t plane = int64_t(h) * w, band = int64_t(h / 2) * (w / 2);
    for (int64_t k = 0; k < count; ++k)
        haar_2d_raw(planes + k * plane, ll + k * band, hl + k * band, lh + k * band, hh + k * band,
                    h, w);
}

void ihaar_planes(const float *ll, const float *hl, const float *lh, const float *hh, int64_t count,
                  int oh, int ow, float *planes) {
    const int64_t band = int64_t(oh) * ow;
    for (int64_t k = 0; k < count; ++k)
        ihaar_2d_raw(ll + k * band, hl + k * band, lh + k * band, hh + k * band,
                     planes + 4 * k * band, oh, ow);
}

}  // namespace ruxa
