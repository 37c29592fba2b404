// Tiles (tiles.cpp): copies of tiles of 16x16 float blocks between a blocked
// image and a tile buffer. The binding layer checks the tile's position and
// sizes and decides the copy order; the kernel only moves the bytes.
#ifndef RUXA_TILES_H
#define RUXA_TILES_H

#include <cstddef>
#include <cstdint>

namespace ruxa {

// Copies the tile of ny x nx blocks of 16x16 floats at block (ty, tx) of a
// blocked image between the image and a tile buffer, where the tile starts
// at the first block; `image_is_source` tells the direction. Both arrays are
// given by the address of their first element and their byte strides along
// (block row, row in block, block column, column in block), any alignment;
// the tile must lie inside both. `element_order` copies one element at a
// time in the order (y, x, sy, sx), for arrays that share memory or a target
// that aliases itself.
void copy_tile_blocks(const char *source, const ptrdiff_t source_strides[4], char *target,
                      const ptrdiff_t target_strides[4], int64_t ty, int64_t tx, int64_t ny,
                      int64_t nx, bool image_is_source, bool element_order);

}  // namespace ruxa

#endif
