// libFuzzer target for the lossy decoder's native core, without the
// interpreter: decode_lossy, the entry the module's decoder calls (framing
// of the stream, .xz layers decoded with bounded output on several workers,
// the reconstruction of the channels from them), with no general decoder.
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
// layer buffers. The memory budget is 1 GiB: a stream whose blocks ask for
// more is refused with memory_error before anything is allocated. Build and
// run with fuzz/ci.sh (target "core").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../src/codec.h"
#include "../src/layer_memory.h"
#include "../src/lossy.h"
#include "../src/memory_budget.h"

namespace {

// Takes no layer: the native decoder is the one under test.
class no_general_decoder final : public ruxa::layer_decoder {
  public:
    uint64_t decode(int, const ruxa::layer_span &, size_t) override { return 0; }
    const int16_t *values(int) override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ruxa::set_memory_budget(uint64_t(1) << 30);
    return 0;
}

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

    // The memory allowance, from the stream's framing and the image's size.
    ruxa::layer_span spans[3];
    std::string error;
    const int complete = ruxa::split_layers(data, size, spans, error);
    uint64_t values[3];
    ruxa::layer_values_for_image(h, w, chans, values);
    uint64_t allowance = 1 << 20;
    for (int k = 0; k < complete; ++k) allowance += 2 * values[k] + 2 * spans[k].len;

    std::unique_ptr<uint8_t[]> image(new uint8_t[static_cast<size_t>(h * w * chans)]);
    no_general_decoder general;
    ruxa::xz_decode_report report;
    ruxa::layer_memory_reset_peak();
    const uint64_t before = ruxa::layer_memory_in_use();
    ruxa::stop_token stop;
    try {
        ruxa::decode_lossy(data, size, h, w, chans, bit10, threads, stop, general, image.get(),
                           error, &report);
    } catch (const ruxa::memory_error &) {
        return 0;
    }
    allowance += report.workers * (report.largest_dictionary + (1 << 20));
    const uint64_t used = ruxa::layer_memory_peak() - before;
    if (used > allowance) {
        std::fprintf(stderr, "decoding held %llu bytes, over its allowance of %llu\n",
                     static_cast<unsigned long long>(used),
                     static_cast<unsigned long long>(allowance));
        std::abort();
    }
    return 0;
}
