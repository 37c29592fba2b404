// Pixel transforms (pixel.cpp): the YCoCg-R colour transform and one Haar
// wavelet level. The whole-plane kernels are exported (ruxa_cpp.h); the
// row kernels below serve the band codec, which runs them band row by band
// row.
#ifndef RUXA_PIXEL_H
#define RUXA_PIXEL_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"

namespace ruxa {

// One band row of the Haar analysis: input rows r0 and r1 (2*ow samples each
// are read) give ow samples of each of the four bands ll, hl, lh and hh.
using haar_row_fn = void(const float *r0, const float *r1, float *ll, float *hl, float *lh,
                         float *hh, int64_t ow);

// One band row of the Haar synthesis: ow samples of each band give the 2*ow
// samples of output rows w0 and w1.
using ihaar_row_fn = void(const float *ll, const float *hl, const float *lh, const float *hh,
                          float *w0, float *w1, int64_t ow);

// The implementations of the two row kernels for the instruction set in use,
// for loops that run them row after row.
haar_row_fn *choose_haar_row();
ihaar_row_fn *choose_ihaar_row();

// Inverse YCoCg-R in place over n pixels at any address: one at an odd one
// is transformed in an aligned copy.
void ycocg_inverse_at(void *pixels, size_t n);

// One Haar analysis level of `count` h x w planes, one after another, into
// `count` (h/2) x (w/2) planes of each band.
void haar_planes(const float *planes, int64_t count, int h, int w, float *ll, float *hl, float *lh,
                 float *hh);

// One Haar synthesis level of `count` oh x ow planes of each band, one after
// another, into `count` (2*oh) x (2*ow) planes.
void ihaar_planes(const float *ll, const float *hl, const float *lh, const float *hh, int64_t count,
                  int oh, int ow, float *planes);

}  // namespace ruxa

#endif
