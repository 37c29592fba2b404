// libFuzzer target for the lossy decoder's native core, without the
// interpreter: framing of the stream, .xz layers decoded with bounded output,
// and the reconstruction of the channels from them.
//
// Input: three bytes giving the image (width % 40, height % 40, channels % 4),
// one flag byte (bit 0: 10-bit steps), then the lossy stream itself.
// Build and run with fuzz/ci.sh (target "core").
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../src/kernels.h"
#include "../src/layers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const int64_t w = data[0] % 40, h = data[1] % 40, chans = data[2] % 4;
    const bool bit10 = data[3] & 1;
    data += 4;
    size -= 4;
    const ruxa::band_steps st = ruxa::steps_for_quality(data[0] >> 4, bit10);

    ruxa::layer_span spans[3];
    std::string error;
    const int complete = ruxa::split_layers(data, size, spans, error);
    const int64_t gh = (h + 15) / 16, gw = (w + 15) / 16;
    const size_t cells = static_cast<size_t>(gh * gw * chans);
    const size_t need[3] = {2 * 16 * cells, 2 * 48 * cells, 2 * 192 * cells};
    ruxa::byte_buffer layers[3];
    bool ok[3] = {false, false, false};
    ruxa::decode_xz_layers(data, spans, complete, need, 2, layers, ok);
    if (complete < 3) return 0;
    for (int k = 0; k < 3; ++k)
        if (!ok[k] || layers[k].size() < need[k]) return 0;
    if (cells == 0) return 0;
    std::vector<uint8_t> image(static_cast<size_t>(h * w * chans));
    ruxa::reconstruct_image(reinterpret_cast<const int16_t *>(layers[0].data()),
                            reinterpret_cast<const int16_t *>(layers[1].data()),
                            reinterpret_cast<const int16_t *>(layers[2].data()), chans, h, w, st, 2,
                            image.data());
    return 0;
}
