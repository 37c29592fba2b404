// Prediction filters: Paeth residuals and per-row filter choice.
#include <cstdint>

#include "kernels.h"

namespace ruxa {

// Paeth residuals of one contiguous row; see kernels.h.
void paeth_filter_row(const int16_t *arr, const int16_t *left,
                      const int16_t *above, const int16_t *above_left,
                      int16_t *out, int64_t n) {
    for (int64_t x = 0; x < n; ++x)
        out[x] = paeth_residual(arr[x], left[x], above[x], above_left[x]);
}

namespace {
// Cost of one residual: magnitude of its low byte read as a signed byte.
inline int32_t low_byte_cost(int16_t v) {
    int32_t s = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint16_t>(v)));
    return s < 0 ? -s : s;
}
}  // namespace

// Per-row choice of the cheapest of four h x w residual planes.
void select_best_filters_raw(const int16_t *r0, const int16_t *r1,
                             const int16_t *r2, const int16_t *r3, uint8_t *out,
                             int64_t h, int64_t w) {
    for (int64_t y = 0; y < h; ++y) {
        int64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        const int64_t row = y * (w > 0 ? w : 0);
        for (int64_t x = 0; x < w; ++x) {
            c0 += low_byte_cost(r0[row + x]);
            c1 += low_byte_cost(r1[row + x]);
            c2 += low_byte_cost(r2[row + x]);
            c3 += low_byte_cost(r3[row + x]);
        }
        uint8_t best = 0;
        int64_t min = c0;
        if (c1 < min) { min = c1; best = 1; }
        if (c2 < min) { min = c2; best = 2; }
        if (c3 < min) { best = 3; }
        out[y] = best;
    }
}

}  // namespace ruxa
