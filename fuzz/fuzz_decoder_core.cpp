// libFuzzer target for the lossy decoder's native core, without the
// interpreter: framing of the stream, .xz layers decoded with bounded output
// on several workers, and the reconstruction of the channels from them.
//
// Input: four bytes, then the lossy stream itself.
//   byte 0, 1  width and height: the byte % 40, or with flag bit 1 set
//              640 + 4 * the byte (images whose layers are mapped buffers)
//   byte 2     channels % 4
//   byte 3     flags: bit 0 10-bit steps, bit 1 large image, bits 2-3 the
//              number of workers less one (1 to 4)
// The fuzz build lowers the small-work threshold (RUXA_SMALL_WORK), so that
// even small inputs reach the workers.
//
// Besides the sanitizers' checks, every run must keep within the decoder's
// memory allowance: the layers the image needs, per worker one dictionary
// of at most the largest block it decoded plus 1 MiB for the rest of its
// decoder, and twice the compressed layers for listing their blocks, plus
// 1 MiB. The layer-memory meter counts liblzma's coders and indexes and the
// layer buffers. Build and run with fuzz/ci.sh (target "core").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/codec.h"
#include "../src/framing.h"
#include "../src/layer_memory.h"
#include "../src/xz_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const uint8_t flags = data[3];
    const bool bit10 = flags & 1, large = flags & 2;
    const int64_t w = large ? 640 + 4 * data[0] : data[0] % 40;
    const int64_t h = large ? 640 + 4 * data[1] : data[1] % 40;
    const int64_t chans = data[2] % 4;
    const unsigned threads = 1 + ((flags >> 2) & 3);
    data += 4;
    size -= 4;
    const ruxa::band_steps st = ruxa::steps_for_quality(data[0] >> 4, bit10);

    ruxa::layer_span spans[3];
    std::string error;
    const int complete = ruxa::split_layers(data, size, spans, error);
    uint64_t values[3];
    ruxa::layer_values_for_image(h, w, chans, values);
    const size_t need[3] = {2 * values[0], 2 * values[1], 2 * values[2]};
    ruxa::byte_buffer layers[3];
    bool ok[3] = {false, false, false};
    ruxa::xz_decode_report report;
    ruxa::layer_memory_reset_peak();
    const uint64_t before = ruxa::layer_memory_in_use();
    ruxa::decode_xz_layers(data, spans, complete, need, threads, layers, ok, &report);

    uint64_t allowance = 1 << 20;
    for (int k = 0; k < complete; ++k) allowance += need[k] + 2 * spans[k].len;
    allowance += report.workers * (report.largest_dictionary + (1 << 20));
    const uint64_t used = ruxa::layer_memory_peak() - before;
    if (used > allowance) {
        std::fprintf(stderr, "decoding held %llu bytes, over its allowance of %llu\n",
                     static_cast<unsigned long long>(used),
                     static_cast<unsigned long long>(allowance));
        std::abort();
    }

    if (complete < 3) return 0;
    for (int k = 0; k < 3; ++k)
        if (!ok[k] || layers[k].size() < need[k]) return 0;
    if (values[0] == 0) return 0;
    std::vector<uint8_t> image(static_cast<size_t>(h * w * chans));
    ruxa::reconstruct_image(reinterpret_cast<const int16_t *>(layers[0].data()),
                            reinterpret_cast<const int16_t *>(layers[1].data()),
                            reinterpret_cast<const int16_t *>(layers[2].data()), chans, h, w, st,
                            threads, image.data());
    return 0;
}
