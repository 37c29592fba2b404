// Container support kernels: byte-sum checksum, XOR delta, frame difference.
#include <cstdint>

#include "kernels.h"

// Sum of the bytes in one 64-bit accumulator, reduced once at the end.
extern "C" uint32_t calculate_checksum_raw(const uint8_t *data, size_t size) {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    return static_cast<uint32_t>(sum % 4294967295u);
}

namespace {

void xor_bytes(uint8_t *__restrict target, const uint8_t *__restrict source, size_t n) {
    for (size_t i = 0; i < n; ++i) target[i] ^= source[i];
}

void diff_bytes(const uint8_t *__restrict prev, const uint8_t *__restrict curr,
                float *__restrict diff, size_t n) {
    for (size_t i = 0; i < n; ++i)
        diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
}

bool ranges_overlap(const void *a, size_t na, const void *b, size_t nb) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y + nb && y < x + na;
}

}  // namespace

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
    if (!ranges_overlap(target, size, source, size)) {
        xor_bytes(target, source, size);
        return;
    }
    const uintptr_t t = reinterpret_cast<uintptr_t>(target);
    const uintptr_t s = reinterpret_cast<uintptr_t>(source);
    const size_t k = t > s ? t - s : s - t;
    for (size_t i = 0; i < size; i += k)
        xor_bytes(target + i, source + i, size - i < k ? size - i : k);
}

// diff[i] = curr[i] - prev[i] as floats, in increasing i. When diff overlaps
// an input, a plain loop keeps the element-by-element order.
void calculate_frame_diff_raw(const uint8_t *prev, const uint8_t *curr,
                              float *diff, size_t size) {
    if (ranges_overlap(diff, size * sizeof(float), prev, size) ||
        ranges_overlap(diff, size * sizeof(float), curr, size)) {
        for (size_t i = 0; i < size; ++i)
            diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
        return;
    }
    diff_bytes(prev, curr, diff, size);
}
