// Container support kernels: byte-sum checksum, XOR delta, frame difference.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "container.h"
#include "simd.h"

namespace {

// Sum of n bytes in 64 bits.
RUXA_INLINE uint64_t sum_bytes_scalar(const uint8_t *p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

#if RUXA_X86
RUXA_INLINE __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Byte sums through the sum-of-absolute-differences instruction, which adds
// eight bytes into a 64-bit lane; four independent accumulators keep the
// loads in flight.
uint64_t sum_bytes_sse2(const uint8_t *p, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm_add_epi64(s0, _mm_sad_epu8(load16(p + i), zero));
        s1 = _mm_add_epi64(s1, _mm_sad_epu8(load16(p + i + 16), zero));
        s2 = _mm_add_epi64(s2, _mm_sad_epu8(load16(p + i + 32), zero));
        s3 = _mm_add_epi64(s3, _mm_sad_epu8(load16(p + i + 48), zero));
    }
    __m128i s = _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3));
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), s);
    return lanes[0] + lanes[1] + sum_bytes_scalar(p + i, n - i);
}

RUXA_TARGET_AVX2 RUXA_INLINE __m256i load32(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

RUXA_TARGET_AVX2 uint64_t sum_bytes_avx2(const uint8_t *p, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(load32(p + i), zero));
        s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(load32(p + i + 32), zero));
        s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(load32(p + i + 64), zero));
        s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(load32(p + i + 96), zero));
    }
    __m256i s = _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3));
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), s);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + sum_bytes_scalar(p + i, n - i);
}

#endif

RUXA_KERNEL(sum_bytes, uint64_t(const uint8_t *, size_t),
            RUXA_ON_X86(sum_bytes_sse2, sum_bytes_scalar), sum_bytes_avx2);

// target[i] ^= source[i] for n bytes that do not overlap.
RUXA_INLINE void xor_bytes_body(uint8_t *__restrict target, const uint8_t *__restrict source,
                                size_t n) {
    for (size_t i = 0; i < n; ++i) target[i] ^= source[i];
}
RUXA_KERNEL_TWICE(xor_bytes, void, (uint8_t * target, const uint8_t *source, size_t n),
                  (target, source, n));

// diff[i] = curr[i] - prev[i] as floats, for n samples and a diff apart from both.
RUXA_INLINE void diff_bytes_body(const uint8_t *__restrict prev, const uint8_t *__restrict curr,
                                 float *__restrict diff, size_t n) {
    for (size_t i = 0; i < n; ++i)
        diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
}
RUXA_KERNEL_TWICE(diff_bytes, void,
                  (const uint8_t *prev, const uint8_t *curr, float *diff, size_t n),
                  (prev, curr, diff, n));

bool ranges_overlap(const void *a, size_t na, const void *b, size_t nb) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y + nb && y < x + na;
}

}  // namespace

// Sum of the bytes in 64 bits, reduced modulo 4294967295 once at the end.
extern "C" uint32_t calculate_checksum_raw(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    return static_cast<uint32_t>(sum_bytes.best()(data, size) % 4294967295u);
}

// target[i] ^= source[i] in increasing i, in place. When the blocks overlap
// at a distance k, runs of k bytes never overlap their own source and only
// read bytes that the element-by-element loop would see at that point, so
// the block is processed k bytes at a time.
extern "C" void block_xor_raw(uint8_t *target, const uint8_t *source, size_t size) {
    if (size == 0) return;
    if (target == source) {
        for (size_t i = 0; i < size; ++i) target[i] = 0;
        return;
    }
    const auto xor_run = xor_bytes.best();
    if (!ranges_overlap(target, size, source, size)) {
        xor_run(target, source, size);
        return;
    }
    const uintptr_t t = reinterpret_cast<uintptr_t>(target);
    const uintptr_t s = reinterpret_cast<uintptr_t>(source);
    const size_t k = t > s ? t - s : s - t;
    for (size_t i = 0; i < size; i += k)
        xor_run(target + i, source + i, size - i < k ? size - i : k);
}

// diff[i] = curr[i] - prev[i] as floats, in increasing i. When diff overlaps
// an input, the strided form keeps the element-by-element order.
void calculate_frame_diff_raw(const uint8_t *prev, const uint8_t *curr, float *diff, size_t size) {
    if (ranges_overlap(diff, size * sizeof(float), prev, size) ||
        ranges_overlap(diff, size * sizeof(float), curr, size)) {
        const ptrdiff_t extent = static_cast<ptrdiff_t>(size), stride = 1;
        ruxa::frame_diff_strided({reinterpret_cast<const char *>(prev), 1, &extent, &stride},
                                 {reinterpret_cast<const char *>(curr), 1, &extent, &stride},
                                 reinterpret_cast<char *>(diff), size);
        return;
    }
    diff_bytes.best()(prev, curr, diff, size);
}

namespace ruxa {

// The header's fields: two 32-bit sizes, one byte, one 32-bit value.
void read_header_fields(const uint8_t header[17], uint32_t fields[4]) {
    fields[0] = read_le32(header + 4);
    fields[1] = read_le32(header + 8);
    fields[2] = header[12];
    fields[3] = read_le32(header + 13);
}

void frame_diff_at(const uint8_t *prev, const uint8_t *curr, char *diff, size_t n) {
    if (reinterpret_cast<uintptr_t>(diff) % alignof(float) == 0) {
        calculate_frame_diff_raw(prev, curr, reinterpret_cast<float *>(diff), n);
        return;
    }
    std::unique_ptr<float[]> values(new float[n]);
    calculate_frame_diff_raw(prev, curr, values.get(), n);
    std::memcpy(diff, values.get(), n * sizeof(float));
}

void block_xor_strided(uint8_t *target, const strided_view &source, size_t n) {
    strided_cursor from(source);
    for (size_t i = 0; i < n;) {
        // A row of the source at a time; it may alias the target, so each
        // byte is still read right before its target byte is written.
        const size_t k = std::min(n - i, static_cast<size_t>(from.run()));
        const uint8_t *s = reinterpret_cast<const uint8_t *>(from.get());
        const ptrdiff_t step = from.step();
        for (size_t j = 0; j < k; ++j) target[i + j] ^= s[static_cast<ptrdiff_t>(j) * step];
        from.skip(static_cast<ptrdiff_t>(k));
        i += k;
    }
}

void frame_diff_strided(const strided_view &prev, const strided_view &curr, char *diff, size_t n) {
    strided_cursor p(prev), c(curr);
    for (size_t i = 0; i < n;) {
        // Rows of both inputs at once; they may alias diff, so each float is
        // still written right after its two samples are read.
        const size_t k =
            std::min({n - i, static_cast<size_t>(p.run()), static_cast<size_t>(c.run())});
        const uint8_t *a = reinterpret_cast<const uint8_t *>(p.get());
        const uint8_t *b = reinterpret_cast<const uint8_t *>(c.get());
        const ptrdiff_t sa = p.step(), sb = c.step();
        for (size_t j = 0; j < k; ++j) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(j);
            const float d = static_cast<float>(b[at * sb]) - static_cast<float>(a[at * sa]);
            std::memcpy(diff + (i + j) * sizeof(float), &d, sizeof d);
        }
        p.skip(static_cast<ptrdiff_t>(k));
        c.skip(static_cast<ptrdiff_t>(k));
        i += k;
    }
}

}  // namespace ruxa
