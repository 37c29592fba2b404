// Band codec (codec.cpp): two Haar levels of each channel quantised into
// bands, the bands gathered into the three layers of the lossy stream, and
// the channels rebuilt from those layers.
//
// Sizes are signed 64-bit counts of the samples a kernel walks, except where
// a kernel follows an exported one (decompose_channel takes the plane's int
// sides, as process_channel_to_bands does). Of the two Haar levels (level 1
// from the plane, level 2 from level 1's LL band) the bands travel in the
// three layers of the stream: layer 0 holds the level-2 LL band, layer 1 the
// level-2 details, layer 2 the level-1 details.
#ifndef RUXA_CODEC_H
#define RUXA_CODEC_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"
#include "stop.h"

namespace ruxa {

// Floats of scratch memory that decompose_channel needs for an h x w plane.
int64_t decompose_scratch_size(int h, int w);

// Two Haar analysis levels of an h x w plane, quantised row by row into the
// seven slots (slot order and steps as in ChannelBands: q1 for the level-1
// details, q2 for the level-2 ones, nf their dead zone). slots[k] receives
// its band row-major: (h/4)*(w/4) values for the level-2 slots 0..3,
// (h/2)*(w/2) for the level-1 slots 4..6.
void decompose_channel(const float *input, int h, int w, int16_t *const slots[7], float q1,
                       float q2, float nf, float *scratch);

// Floats of scratch memory that reconstruct_channel needs for gw block columns.
int64_t reconstruct_scratch_size(int64_t gw);

// Rebuilds one channel of a gh x gw grid of 16x16 blocks from its quantised
// bands and stores the top-left h x w samples, clamped to 0..255 and
// truncated, into every `step`-th byte of dst. The bands are row-major:
//   ll2          level-2 LL, step 1 (layer 0), 4*gh x 4*gw values;
//   details2[k]  level-2 HL, LH, HH, step q2 (layer 1), 4*gh x 4*gw each;
//   details1[k]  level-1 HL, LH, HH, step q1 (layer 2), 8*gh x 8*gw each.
void reconstruct_channel(const int16_t *ll2, const int16_t *const details2[3],
                         const int16_t *const details1[3], int64_t gh, int64_t gw, float q1,
                         float q2, int64_t h, int64_t w, uint8_t *dst, int64_t step,
                         float *scratch);

// Quantiser settings of an encode or decode.
struct band_steps {
    float q1, q2, nf;
};

// The steps of a quality (0..15), in single precision; 10-bit images use
// four times the steps of 8-bit ones.
band_steps steps_for_quality(int quality, bool bit10);

// Builds the three layers of C planes of h x w floats (plane c at
// planes + c * plane_stride floats, each row-major and contiguous) into l0,
// l1 and l2, sized as layer_values_for_planes says; channels are spread over
// up to `threads` worker threads. False when `stop` ended it.
bool build_layers(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                  const band_steps &st, unsigned threads, stop_token &stop, int16_t *l0,
                  int16_t *l1, int16_t *l2);

// Rebuilds `chans` channels of an h x w image (gh x gw grid of 16x16 blocks)
// from its layers into interleaved bytes dst[(y * w + x) * chans + c], in
// runs of block rows on up to `threads` worker threads, each faulting in its
// rows of dst in one step first. Each layer must hold the values that
// layer_values_for_image says the image needs. False when `stop` ended it
// (rows it did not reach are left unwritten).
bool reconstruct_image(const int16_t *l0, const int16_t *l1, const int16_t *l2, int64_t chans,
                       int64_t h, int64_t w, const band_steps &st, unsigned threads,
                       stop_token &stop, uint8_t *dst);

// Values (int16) of each of the three layers that the encoder builds from
// `chans` planes of h x w samples: chans*(h/4)*(w/4) in layer 0, three times
// that in layer 1, 3*chans*(h/2)*(w/2) in layer 2.
void layer_values_for_planes(int64_t chans, int h, int w, size_t values[3]);

// Values of each of the three layers that the decoder needs for an h x w
// image of `chans` channels: 16, 48 and 192 per channel and 16x16 block of
// the padded image; 0 for empty images, saturating at 2^62.
void layer_values_for_image(int64_t h, int64_t w, int64_t chans, uint64_t values[3]);

}  // namespace ruxa

#endif
