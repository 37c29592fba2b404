// A native caller of the kernels exported by the ruxa_cpp shared object.
// It links the extension module directly and never starts the interpreter;
// it exits 0 when every kernel gives the expected result, 1 otherwise.
#include "ruxa_cpp.h"

#include <cstdio>
#include <cstring>

static int failures = 0;

static void expect(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main() {
    // Haar analysis of the 2 x 2 plane (1 2 / 3 4) and synthesis back.
    const float small[4] = {1, 2, 3, 4};
    float ll, hl, lh, hh, back[4];
    haar_2d_raw(small, &ll, &hl, &lh, &hh, 2, 2);
    expect(ll == 2.5f && hl == -0.5f && lh == -1.0f && hh == 0.0f,
           "haar_2d_raw bands of (1 2 / 3 4)");
    ihaar_2d_raw(&ll, &hl, &lh, &hh, back, 1, 1);
    expect(std::memcmp(back, small, sizeof small) == 0, "ihaar_2d_raw rebuilds (1 2 / 3 4)");

    // Round trip of a 6 x 8 integer plane; synthesis takes the band size.
    enum { H = 6, W = 8, BH = H / 2, BW = W / 2 };
    float plane[H * W], rebuilt[H * W];
    float bands[4][BH * BW];
    for (int i = 0; i < H * W; ++i) plane[i] = static_cast<float>((i * 37) % 256 - 128);
    haar_2d_raw(plane, bands[0], bands[1], bands[2], bands[3], H, W);
    ihaar_2d_raw(bands[0], bands[1], bands[2], bands[3], rebuilt, BH, BW);
    expect(std::memcmp(plane, rebuilt, sizeof plane) == 0,
           "haar_2d_raw / ihaar_2d_raw round trip of a 6 x 8 plane");

    const uint8_t abc[] = {'a', 'b', 'c'};
    expect(calculate_checksum_raw(abc, 3) == 294u, "checksum of \"abc\"");

    // The two type-decorated symbols must link under the header's types.
    const uint8_t prev[3] = {10, 0, 255}, curr[3] = {4, 255, 255};
    float diff[3];
    calculate_frame_diff_raw(prev, curr, diff, 3);
    expect(diff[0] == -6.0f && diff[1] == 255.0f && diff[2] == 0.0f, "calculate_frame_diff_raw");

    float flat[16];
    for (float &v : flat) v = 7.0f;
    ChannelBands out;
    process_channel_to_bands(flat, 4, 4, out, 1.0f, 1.0f, 0.0f);
    bool sizes = true, details = true;
    for (int s = 0; s < 7; ++s) {
        sizes = sizes && out.bands[s].size() == (s < 4 ? 1u : 4u);
        for (int16_t v : out.bands[s]) details = details && (s == 0 || v == 0);
    }
    expect(sizes, "process_channel_to_bands band sizes of a 4 x 4 plane");
    expect(details && out.bands[0].size() == 1 && out.bands[0][0] == 7,
           "process_channel_to_bands of a constant plane");

    return failures == 0 ? 0 : 1;
}
