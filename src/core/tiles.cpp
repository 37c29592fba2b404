// Tiles: copies of tiles of 16x16 float blocks between a blocked image and a
// tile buffer.
#include "tiles.h"

#include <cstring>

namespace ruxa {

namespace {

// Copies ny x nx blocks of 16 x 16 floats from `src` to `dst`, not in place.
// Both are blocked arrays given by the address of the first block to copy
// and their byte strides along (block row, row in block, block column,
// column in block); every element moves through memmove, so any alignment
// works. With `element_order` the copy goes one element at a time in the
// order block row, block column, row, column, which defines the result when
// the arrays share memory or dst aliases itself; otherwise it moves whole
// runs of contiguous rows.
void copy_blocks(const char *src, const ptrdiff_t src_strides[4], char *dst,
                 const ptrdiff_t dst_strides[4], int64_t ny, int64_t nx, bool element_order) {
    const ptrdiff_t *ss = src_strides, *ds = dst_strides;
    auto from = [&](int64_t y, int64_t sy, int64_t x, int64_t sx) {
        return src + y * ss[0] + sy * ss[1] + x * ss[2] + sx * ss[3];
    };
    auto to = [&](int64_t y, int64_t sy, int64_t x, int64_t sx) {
        return dst + y * ds[0] + sy * ds[1] + x * ds[2] + sx * ds[3];
    };
    if (element_order) {
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x)
                for (int64_t sy = 0; sy < 16; ++sy)
                    for (int64_t sx = 0; sx < 16; ++sx)
                        std::memmove(to(y, sy, x, sx), from(y, sy, x, sx), sizeof(float));
        return;
    }
    const bool rows_contiguous = ss[3] == 4 && ds[3] == 4;
    if (rows_contiguous && ss[2] == 64 && ds[2] == 64) {
        // The nx blocks of one block row lie side by side: one run of nx*16 floats.
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t sy = 0; sy < 16; ++sy)
                std::memmove(to(y, sy, 0, 0), from(y, sy, 0, 0),
                             static_cast<size_t>(nx) * 16 * sizeof(float));
        return;
    }
    for (int64_t y = 0; y < ny; ++y)
        for (int64_t sy = 0; sy < 16; ++sy)
            for (int64_t x = 0; x < nx; ++x) {
                if (rows_contiguous) {
                    std::memmove(to(y, sy, x, 0), from(y, sy, x, 0), 16 * sizeof(float));
                    continue;
                }
                for (int64_t sx = 0; sx < 16; ++sx)
                    std::memmove(to(y, sy, x, sx), from(y, sy, x, sx), sizeof(float));
            }
}

}  // namespace

void copy_tile_blocks(const char *source, const ptrdiff_t source_strides[4], char *target,
                      const ptrdiff_t target_strides[4], int64_t ty, int64_t tx, int64_t ny,
                      int64_t nx, bool image_is_source, bool element_order) {
    const int64_t sy0 = image_is_source ? ty : 0, sx0 = image_is_source ? tx : 0;
    const int64_t ty0 = image_is_source ? 0 : ty, tx0 = image_is_source ? 0 : tx;
    const ptrdiff_t *ss = source_strides, *ts = target_strides;
    copy_blocks(source + sy0 * ss[0] + sx0 * ss[2], ss, target + ty0 * ts[0] + tx0 * ts[2], ts, ny,
                nx, element_order);
}

}  // namespace ruxa
