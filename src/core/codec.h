// Band codec (codec.cpp): two Haar levels of each channel quantised into
// bands, the bands gathered into the three layers of the lossy stream, and
// the channels rebuilt from those layers.
//
// Sizes are signed 64-bit counts of the samples a kernel walks, except where
// a kernel follows an exported one (decompose_channel takes the plane's int
// sides, as process_channel_to_bands does). Of the two Haar levels (level 1
// from the plane, level 2 from level 1's LL band) the bands travel in the
// three layers of the stream as layer_layout says.
#ifndef RUXA_CODEC_H
#define RUXA_CODEC_H

#include <cstddef>
#include <cstdint>

#include "ruxa_cpp.h"
#include "status.h"
#include "stop.h"

namespace ruxa {

// Floats of scratch memory that decompose_channel needs for an h x w plane.
int64_t decompose_scratch_size(int h, int w);

// Two Haar analysis levels of an h x w plane, quantised row by row into the
// seven slots (slot order and steps as in ChannelBands: q1 for the level-1
// details, q2 for the level-2 ones, nf their dead zone). slots[k] receives
// its band row-major: (h/4)*(w/4) values for the level-2 slots 0..3,
// (h/2)*(w/2) for the level-1 slots 4..6. Only the level-1 band rows
// [y1_begin, y1_end) and the level-2 rows made from them are written:
// y1_begin must be even, and the whole plane is rows 0 to h/2.
void decompose_channel(const float *input, int h, int w, int16_t *const slots[7], float q1,
                       float q2, float nf, float *scratch, int64_t y1_begin, int64_t y1_end);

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

// Where the bands of an image lie in the three layers: channel after
// channel, layer 0 holds its level-2 LL band, layer 1 its level-2 HL, LH,
// HH, layer 2 its level-1 HL, LH, HH, each band row-major. Level-1 bands
// are rows1 x cols1 values, level-2 bands half as high and half as wide.
struct layer_layout {
    int64_t chans = 0, rows1 = 0, cols1 = 0;

    // The bands the encoder builds from `chans` planes of h x w samples:
    // level-1 bands of (h/2) x (w/2) values, none when h or w is below 2.
    static layer_layout of_planes(int64_t chans, int h, int w);
    // The bands the decoder reads for a grid of gh x gw blocks of 16x16
    // samples: level-1 bands of 8*gh x 8*gw values.
    static layer_layout of_blocks(int64_t chans, int64_t gh, int64_t gw);

    int64_t level1() const { return rows1 * cols1; }
    int64_t level2() const { return (rows1 / 2) * (cols1 / 2); }
    // Values (int16) of layer 0, 1 or 2.
    int64_t values(int layer) const {
        return layer == 0 ? chans * level2() : 3 * chans * (layer == 1 ? level2() : level1());
    }
    // Bytes of the three layers together.
    uint64_t bytes() const { return 2 * uint64_t(values(0) + values(1) + values(2)); }
    // The seven bands of channel c (slot order as in ChannelBands) inside
    // the layers l0, l1 and l2.
    template <class T>
    void place_channel(T *l0, T *l1, T *l2, int64_t c, T *slots[7]) const {
        slots[0] = l0 + c * level2();
        for (int k = 0; k < 3; ++k) {
            slots[1 + k] = l1 + (3 * c + k) * level2();
            slots[4 + k] = l2 + (3 * c + k) * level1();
        }
    }
};

// Builds the three layers of C planes of h x w floats (plane c at
// planes + c * plane_stride floats, each row-major and contiguous) into l0,
// l1 and l2, laid out as layer_layout::of_planes says, in runs of rows of
// each channel (a few milliseconds of work each) spread over up to
// `threads` worker threads. Returns ok, or stopped when `stop` ended it.
call_status build_layers(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                         const band_steps &st, unsigned threads, stop_token &stop, int16_t *l0,
                         int16_t *l1, int16_t *l2);

// Rebuilds `chans` channels of an h x w image (gh x gw grid of 16x16 blocks)
// from its layers into interleaved bytes dst[(y * w + x) * chans + c], in
// runs of block rows (at most a few milliseconds of work per channel) on up
// to `threads` worker threads, each faulting in its rows of dst in one step
// first. Each layer must hold the values that
// layer_values_for_image says the image needs. Returns ok, or stopped when
// `stop` ended it (rows it did not reach are left unwritten).
call_status reconstruct_image(const int16_t *l0, const int16_t *l1, const int16_t *l2,
                              int64_t chans, int64_t h, int64_t w, const band_steps &st,
                              unsigned threads, stop_token &stop, uint8_t *dst);

// Values of each of the three layers that the decoder needs for an h x w
// image of `chans` channels: layer_layout::of_blocks's for the padded image,
// 0 for empty images, saturating at 2^62.
void layer_values_for_image(int64_t h, int64_t w, int64_t chans, uint64_t values[3]);

}  // namespace ruxa

#endif
