// Prediction filters (filters.cpp): Paeth residuals and the per-row choice
// of the cheapest of four residual planes. Sizes are signed 64-bit counts of
// rows and columns.
#ifndef RUXA_FILTERS_H
#define RUXA_FILTERS_H

#include <cstddef>
#include <cstdint>

namespace ruxa {

// Per-row filter choice over four h x w residual planes: out[y] is the index
// (0..3) of the plane whose row y has the smallest sum of |signed low byte|,
// ties going to the lowest index. Writes h bytes; with w <= 0 every entry is 0.
void select_best_filters_raw(const int16_t *r0, const int16_t *r1, const int16_t *r2,
                             const int16_t *r3, uint8_t *out, int64_t h, int64_t w);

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

}  // namespace ruxa

#endif
