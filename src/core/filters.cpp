// Prediction filters: Paeth residuals and per-row filter choice.
#include <cstdint>
#include <cstring>

#include "filters.h"
#include "simd.h"

namespace {

// Paeth residuals of one row of n samples into `out`, which overlaps no input.
RUXA_INLINE void paeth_row_apart(const int16_t *__restrict arr, const int16_t *__restrict left,
                                 const int16_t *__restrict above,
                                 const int16_t *__restrict above_left, int16_t *__restrict out,
                                 int64_t n) {
    for (int64_t x = 0; x < n; ++x)
        out[x] = ruxa::paeth_residual(arr[x], left[x], above[x], above_left[x]);
}

// The same with the output written over the samples.
RUXA_INLINE void paeth_row_in_place(int16_t *__restrict arr, const int16_t *__restrict left,
                                    const int16_t *__restrict above,
                                    const int16_t *__restrict above_left, int64_t n) {
    for (int64_t x = 0; x < n; ++x)
        arr[x] = ruxa::paeth_residual(arr[x], left[x], above[x], above_left[x]);
}

// Paeth residuals of one row, `out` being `arr` or apart from every input.
RUXA_INLINE void paeth_row_scalar(const int16_t *arr, const int16_t *left, const int16_t *above,
                                  const int16_t *above_left, int16_t *out, int64_t n) {
    if (out == arr)
        paeth_row_in_place(out, left, above, above_left, n);
    else
        paeth_row_apart(arr, left, above, above_left, out, n);
}

#if RUXA_X86
// Paeth prediction of eight samples widened to 32 bits.
RUXA_TARGET_AVX2 RUXA_INLINE __m256i paeth8_avx2(__m256i s, __m256i a, __m256i b, __m256i c) {
    __m256i p = _mm256_sub_epi32(_mm256_add_epi32(a, b), c);
    __m256i pa = _mm256_abs_epi32(_mm256_sub_epi32(p, a));
    __m256i pb = _mm256_abs_epi32(_mm256_sub_epi32(p, b));
    __m256i pc = _mm256_abs_epi32(_mm256_sub_epi32(p, c));
    // Left wins unless pa > pb or pa > pc; then above unless pb > pc.
    __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi32(pa, pb), _mm256_cmpgt_epi32(pa, pc));
    __m256i pr = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi32(pb, pc));
    pr = _mm256_blendv_epi8(a, pr, not_a);
    // Low 16 bits of the residual, sign-extended so that packing never saturates.
    __m256i r = _mm256_sub_epi32(s, pr);
    return _mm256_srai_epi32(_mm256_slli_epi32(r, 16), 16);
}

RUXA_TARGET_AVX2 RUXA_INLINE __m256i widen_low(__m256i v) {
    return _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v));
}
RUXA_TARGET_AVX2 RUXA_INLINE __m256i widen_high(__m256i v) {
    return _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1));
}
RUXA_TARGET_AVX2 RUXA_INLINE __m256i load16(const int16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Sixteen residuals; `out` may be `arr` (all loads come before the store).
RUXA_TARGET_AVX2 RUXA_INLINE void paeth16_avx2(const int16_t *arr, const int16_t *left,
                                               const int16_t *above, const int16_t *above_left,
                                               int16_t *out) {
    __m256i s = load16(arr), a = load16(left), b = load16(above), c = load16(above_left);
    __m256i lo = paeth8_avx2(widen_low(s), widen_low(a), widen_low(b), widen_low(c));
    __m256i hi = paeth8_avx2(widen_high(s), widen_high(a), widen_high(b), widen_high(c));
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), packed);
}

RUXA_TARGET_AVX2 void paeth_row_avx2(const int16_t *arr, const int16_t *left, const int16_t *above,
                                     const int16_t *above_left, int16_t *out, int64_t n) {
    int64_t x = 0;
    for (; x + 16 <= n; x += 16)
        paeth16_avx2(arr + x, left + x, above + x, above_left + x, out + x);
    paeth_row_scalar(arr + x, left + x, above + x, above_left + x, out + x, n - x);
}
#endif

// Paeth residuals of one row of n contiguous samples: out[x] = arr[x] -
// paeth(left[x], above[x], above_left[x]), wrapped to 16 bits; out may be arr.
using paeth_row_fn = void(const int16_t *, const int16_t *, const int16_t *, const int16_t *,
                          int16_t *, int64_t);
RUXA_KERNEL(paeth_row, paeth_row_fn, paeth_row_scalar, paeth_row_avx2);

// Cost of one residual: magnitude of its low byte read as a signed byte.
RUXA_INLINE int32_t low_byte_cost(int16_t v) {
    int32_t s = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint16_t>(v)));
    return s < 0 ? -s : s;
}

// Row costs of the four planes, added into c[0..3].
RUXA_INLINE void row_costs_scalar(const int16_t *__restrict r0, const int16_t *__restrict r1,
                                  const int16_t *__restrict r2, const int16_t *__restrict r3,
                                  int64_t w, int64_t *c) {
    // Each element costs at most 128, so 32-bit partial sums over runs of
    // 2^20 elements cannot overflow.
    for (int64_t x0 = 0; x0 < w; x0 += int64_t(1) << 20) {
        const int64_t x1 = w - x0 < (int64_t(1) << 20) ? w : x0 + (int64_t(1) << 20);
        int32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        for (int64_t x = x0; x < x1; ++x) {
            c0 += low_byte_cost(r0[x]);
            c1 += low_byte_cost(r1[x]);
            c2 += low_byte_cost(r2[x]);
            c3 += low_byte_cost(r3[x]);
        }
        c[0] += c0;
        c[1] += c1;
        c[2] += c2;
        c[3] += c3;
    }
}

#if RUXA_X86
// Sum of |signed low byte| over 32 residuals: the low bytes are packed into
// one vector (their order does not matter to a sum), made absolute as
// signed bytes (-128 gives 0x80, that is 128) and added up in 64-bit lanes.
RUXA_TARGET_AVX2 RUXA_INLINE __m256i cost32_avx2(const int16_t *p) {
    const __m256i low = _mm256_set1_epi16(0x00FF);
    __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), low);
    __m256i b =
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 16)), low);
    __m256i bytes = _mm256_abs_epi8(_mm256_packus_epi16(a, b));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

RUXA_TARGET_AVX2 RUXA_INLINE int64_t sum_lanes_avx2(__m256i v) {
    int64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

RUXA_TARGET_AVX2 void row_costs_avx2(const int16_t *r0, const int16_t *r1, const int16_t *r2,
                                     const int16_t *r3, int64_t w, int64_t *c) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    int64_t x = 0;
    for (; x + 32 <= w; x += 32) {
        s0 = _mm256_add_epi64(s0, cost32_avx2(r0 + x));
        s1 = _mm256_add_epi64(s1, cost32_avx2(r1 + x));
        s2 = _mm256_add_epi64(s2, cost32_avx2(r2 + x));
        s3 = _mm256_add_epi64(s3, cost32_avx2(r3 + x));
    }
    c[0] += sum_lanes_avx2(s0);
    c[1] += sum_lanes_avx2(s1);
    c[2] += sum_lanes_avx2(s2);
    c[3] += sum_lanes_avx2(s3);
    row_costs_scalar(r0 + x, r1 + x, r2 + x, r3 + x, w - x, c);
}
#endif

RUXA_KERNEL(row_costs,
            void(const int16_t *, const int16_t *, const int16_t *, const int16_t *, int64_t,
                 int64_t *),
            row_costs_scalar, row_costs_avx2);

}  // namespace

namespace ruxa {

// Per-row choice of the cheapest of four h x w residual planes.
void select_best_filters_raw(const int16_t *r0, const int16_t *r1, const int16_t *r2,
                             const int16_t *r3, uint8_t *out, int64_t h, int64_t w) {
    const auto costs = row_costs.best();
    for (int64_t y = 0; y < h; ++y) {
        int64_t c[4] = {0, 0, 0, 0};
        if (w > 0) {
            const int64_t row = y * w;
            costs(r0 + row, r1 + row, r2 + row, r3 + row, w, c);
        }
        uint8_t best = 0;
        int64_t min = c[0];
        for (uint8_t i = 1; i < 4; ++i)
            if (c[i] < min) {
                min = c[i];
                best = i;
            }
        out[y] = best;
    }
}

// Paeth residuals of an h x w block: out = arr - paeth(left, above,
// above_left), wrapped to 16 bits. planes[0..3] are arr, left, above and
// above_left, each with (row, column) byte strides; out has its own. With
// `by_rows` every row is contiguous and aligned and out overlaps no input
// other than arr itself at the same place, so whole rows go to the row
// kernel; otherwise samples are read and written one at a time in row-major
// order through unaligned-safe copies.
void paeth_filter_strided(const char *const planes[4], const ptrdiff_t strides[4][2], char *out,
                          const ptrdiff_t out_strides[2], int64_t h, int64_t w, bool by_rows) {
    if (by_rows) {
        const auto filter_row = paeth_row.best();
        for (int64_t y = 0; y < h; ++y) {
            const int16_t *row[4];
            for (int k = 0; k < 4; ++k)
                row[k] = reinterpret_cast<const int16_t *>(planes[k] + y * strides[k][0]);
            filter_row(row[0], row[1], row[2], row[3],
                       reinterpret_cast<int16_t *>(out + y * out_strides[0]), w);
        }
        return;
    }
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            int16_t v[4];
            for (int k = 0; k < 4; ++k)
                std::memcpy(&v[k], planes[k] + y * strides[k][0] + x * strides[k][1], 2);
            const int16_t r = paeth_residual(v[0], v[1], v[2], v[3]);
            std::memcpy(out + y * out_strides[0] + x * out_strides[1], &r, 2);
        }
}

}  // namespace ruxa
