// Band codec kernels: two-level Haar decomposition with dead-zone
// quantisation, and the reconstruction of a channel from its quantised bands.
// Both work one band row at a time, so their scratch memory is a few rows.
#include <cstdint>
#include <memory>

#include "kernels.h"
#include "simd.h"

#if RUXA_X86
#include <immintrin.h>
#endif

namespace {

// round(x) with halves away from zero, written with conversions that
// vectorise on every instruction set. Floats of magnitude 2^23 and above,
// infinities and NaN are returned unchanged.
RUXA_INLINE float round_half_away(float x) {
    const bool small = x > -8388608.0f && x < 8388608.0f;
    const float t = static_cast<float>(static_cast<int32_t>(small ? x : 0.0f));
    const float f = x - t;  // exact: the fraction of x
    const float step = x < 0.0f ? -1.0f : 1.0f;
    const float r = (f >= 0.5f || f <= -0.5f) ? t + step : t;
    return small ? r : x;
}

// |v| < deadzone gives 0; anything else v / q rounded half away from zero,
// saturated to int32 (NaN gives 0), low 16 bits kept.
RUXA_INLINE void quantise_body(const float *__restrict src, int16_t *__restrict dst, int64_t n,
                               float q, float deadzone) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = src[i];
        const float r = round_half_away(v / q);
        // Saturate in float first so that the conversion is always defined
        // (and branch-free): below -2^31 gives INT32_MIN, from 2^31 on
        // INT32_MAX, NaN gives 0.
        const bool high = r >= 2147483648.0f;
        float c = r < -2147483648.0f ? -2147483648.0f : r;
        c = (high || c != c) ? 0.0f : c;
        int32_t k = high ? INT32_MAX : static_cast<int32_t>(c);
        k = (v < 0.0f ? -v : v) < deadzone ? 0 : k;
        dst[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(k)));
    }
}

#if RUXA_X86
// The quantiser on eight samples: the same steps as quantise_body, with
// truncation by the rounding instruction (exact) instead of a conversion.
// The conversion instruction gives 0x80000000 for NaN and for anything
// outside the int32 range, whose low 16 bits are the 0 that NaN and
// values below -2^31 must give; values from 2^31 on (low bits 0xFFFF of
// INT32_MAX) are set to all ones.
RUXA_TARGET_AVX2 RUXA_INLINE __m256i quantise8_avx2(__m256 v, __m256 q, __m256 deadzone) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 r = _mm256_div_ps(v, q);
    const __m256 t = _mm256_round_ps(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_andnot_ps(sign, _mm256_sub_ps(r, t));
    const __m256 away = _mm256_or_ps(_mm256_and_ps(r, sign), _mm256_set1_ps(1.0f));
    const __m256 up = _mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256 rounded = _mm256_add_ps(t, _mm256_and_ps(up, away));
    const __m256 high = _mm256_cmp_ps(rounded, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
    __m256i k = _mm256_or_si256(_mm256_cvttps_epi32(rounded), _mm256_castps_si256(high));
    const __m256 dead = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), deadzone, _CMP_LT_OQ);
    k = _mm256_andnot_si256(_mm256_castps_si256(dead), k);
    // Keep the low 16 bits, sign-extended, so that packing never saturates.
    return _mm256_srai_epi32(_mm256_slli_epi32(k, 16), 16);
}

RUXA_TARGET_AVX2 void quantise_avx2(const float *src, int16_t *dst, int64_t n, float q,
                                    float deadzone) {
    const __m256 vq = _mm256_set1_ps(q), vdz = _mm256_set1_ps(deadzone);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i k0 = quantise8_avx2(_mm256_loadu_ps(src + i), vq, vdz);
        __m256i k1 = quantise8_avx2(_mm256_loadu_ps(src + i + 8), vq, vdz);
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(k0, k1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), packed);
    }
    quantise_body(src + i, dst + i, n - i, q, deadzone);
}

void quantise(const float *src, int16_t *dst, int64_t n, float q, float deadzone) {
    if (ruxa::active_simd_level() >= ruxa::simd_avx2)
        quantise_avx2(src, dst, n, q, deadzone);
    else
        quantise_body(src, dst, n, q, deadzone);
}
#else
void quantise(const float *src, int16_t *dst, int64_t n, float q, float deadzone) {
    quantise_body(src, dst, n, q, deadzone);
}
#endif

RUXA_INLINE void dequantise_body(const int16_t *__restrict src, float *__restrict dst,
                                 int64_t n, float q) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * q;
}
RUXA_DISPATCH(void, dequantise, (const int16_t *src, float *dst, int64_t n, float q),
              (src, dst, n, q))

// Stores n samples clamped to 0..255 and truncated into every step-th byte.
RUXA_INLINE void store_row_body(const float *__restrict row, uint8_t *__restrict dst, int64_t n,
                                int64_t step) {
    for (int64_t x = 0; x < n; ++x) {
        const float v = row[x];
        const float c = !(v >= 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v);
        dst[x * step] = static_cast<uint8_t>(static_cast<int32_t>(c));
    }
}

#if RUXA_X86
// Sixteen samples clamped and truncated to bytes: max/min give 0 for NaN and
// below, 255 above, and the conversions then truncate in range.
RUXA_TARGET_AVX2 RUXA_INLINE __m128i clamp16_avx2(const float *row) {
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    __m256i a = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(row), zero), top));
    __m256i b =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(row + 8), zero), top));
    __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

RUXA_TARGET_AVX2 void store_row_avx2(const float *row, uint8_t *dst, int64_t n, int64_t step) {
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i bytes = clamp16_avx2(row + x);
        if (step == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), bytes);
            continue;
        }
        alignas(16) uint8_t tmp[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp), bytes);
        uint8_t *out = dst + x * step;
        for (int k = 0; k < 16; ++k) out[k * step] = tmp[k];
    }
    store_row_body(row + x, dst + x * step, n - x, step);
}

void store_row(const float *row, uint8_t *dst, int64_t n, int64_t step) {
    if (ruxa::active_simd_level() >= ruxa::simd_avx2)
        store_row_avx2(row, dst, n, step);
    else
        store_row_body(row, dst, n, step);
}
#else
void store_row(const float *row, uint8_t *dst, int64_t n, int64_t step) {
    store_row_body(row, dst, n, step);
}
#endif

}  // namespace

namespace ruxa {

int64_t decompose_scratch_size(int h, int w) {
    if (h / 2 <= 0) return 1;
    const int64_t w1 = w / 2 > 0 ? w / 2 : 0;
    return 5 * w1 + 4 * (w1 / 2) + 1;
}

void decompose_channel(const float *input, int h, int w, int16_t *const slots[7], float q1,
                       float q2, float nf, float *scratch) {
    const int64_t h1 = h / 2 > 0 ? h / 2 : 0, w1 = w / 2 > 0 ? w / 2 : 0;
    const int64_t w2 = w1 / 2;
    // Level-1 rows: LL of an even and an odd row, then HL, LH, HH.
    float *ll[2] = {scratch, scratch + w1};
    float *hl = scratch + 2 * w1, *lh = hl + w1, *hh = lh + w1;
    // Level-2 rows: LL, HL, LH, HH.
    float *b2[4] = {hh + w1, hh + w1 + w2, hh + w1 + 2 * w2, hh + w1 + 3 * w2};
    for (int64_t y1 = 0; y1 < h1; ++y1) {
        const float *r0 = input + 2 * y1 * w;
        haar_row(r0, r0 + w, ll[y1 & 1], hl, lh, hh, w1);
        quantise(hl, slots[4] + y1 * w1, w1, q1, nf);
        quantise(lh, slots[5] + y1 * w1, w1, q1, nf);
        quantise(hh, slots[6] + y1 * w1, w1, q1, nf);
        if (y1 & 1) {
            const int64_t y2 = y1 / 2;
            haar_row(ll[0], ll[1], b2[0], b2[1], b2[2], b2[3], w2);
            quantise(b2[0], slots[0] + y2 * w2, w2, 1.0f, 0.0f);
            for (int k = 1; k <= 3; ++k) quantise(b2[k], slots[k] + y2 * w2, w2, q2, nf);
        }
    }
}

int64_t reconstruct_scratch_size(int64_t gw) {
    const int64_t b2w = 4 * gw, b1w = 8 * gw;
    return 4 * b2w + 5 * b1w + 2 * 2 * b1w + 1;
}

void reconstruct_channel(const int16_t *l0, const int16_t *const l1[3],
                         const int16_t *const l2[3], int64_t gh, int64_t gw, float q1, float q2,
                         int64_t h, int64_t w, uint8_t *dst, int64_t step, float *scratch) {
    const int64_t b2h = 4 * gh, b2w = 4 * gw, b1w = 8 * gw, full_w = 16 * gw;
    // Dequantised level-2 rows, two rebuilt level-1 LL rows, dequantised
    // level-1 detail rows and two rebuilt output rows.
    float *d2[4] = {scratch, scratch + b2w, scratch + 2 * b2w, scratch + 3 * b2w};
    float *ll1[2] = {scratch + 4 * b2w, scratch + 4 * b2w + b1w};
    float *d1[3] = {ll1[1] + b1w, ll1[1] + 2 * b1w, ll1[1] + 3 * b1w};
    float *out[2] = {d1[2] + b1w, d1[2] + b1w + full_w};
    const int64_t cols = w < full_w ? w : full_w;
    for (int64_t y2 = 0; y2 < b2h && 4 * y2 < h; ++y2) {
        dequantise(l0 + y2 * b2w, d2[0], b2w, 1.0f);
        for (int k = 0; k < 3; ++k) dequantise(l1[k] + y2 * b2w, d2[k + 1], b2w, q2);
        ihaar_row(d2[0], d2[1], d2[2], d2[3], ll1[0], ll1[1], b2w);
        for (int64_t j = 0; j < 2; ++j) {
            const int64_t y1 = 2 * y2 + j;
            for (int k = 0; k < 3; ++k) dequantise(l2[k] + y1 * b1w, d1[k], b1w, q1);
            ihaar_row(ll1[j], d1[0], d1[1], d1[2], out[0], out[1], b1w);
            for (int64_t r = 0; r < 2; ++r) {
                const int64_t y = 2 * y1 + r;
                if (y < h) store_row(out[r], dst + y * w * step, cols, step);
            }
        }
    }
}

}  // namespace ruxa

// Two Haar analysis levels of one h x w channel plane, quantised into seven
// slots (see ruxa_cpp.h). `input` is read only; `out` is resized and filled.
void process_channel_to_bands(const float *input, int h, int w, ChannelBands &out, float q1,
                              float q2, float nf) {
    const int64_t h1 = h / 2 > 0 ? h / 2 : 0, w1 = w / 2 > 0 ? w / 2 : 0;
    const int64_t sz_l1 = h1 * w1, sz_l2 = (h1 / 2) * (w1 / 2);
    int16_t *slots[7];
    for (int k = 0; k < 7; ++k) {
        out.bands[k].resize(static_cast<size_t>(k < 4 ? sz_l2 : sz_l1));
        slots[k] = out.bands[k].data();
    }
    std::unique_ptr<float[]> scratch(new float[ruxa::decompose_scratch_size(h, w)]);
    ruxa::decompose_channel(input, h, w, slots, q1, q2, nf, scratch.get());
}
