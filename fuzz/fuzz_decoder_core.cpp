// libFuzzer target for the lossy decoder's native core, without the
// interpreter: decode_lossy, the entry the module's decoder calls (framing
// of the stream, .xz layers decoded with bounded output on several workers,
// the reconstruction of the channels from them), with no fallback decoder.
//
// Input: four bytes, then the lossy stream itself.
//   byte 0, 1  width and height: the byte % 160, or with flag bit 1 set
//              640 + 4 * the byte
//   byte 2     channels % 4
//   byte 3     flags: bit 0 10-bit steps, bit 1 large image, bits 2-3 the
//              number of workers less one (1 to 4)
//
// CMakeLists.txt builds it twice, both with a small buffer for the decoded bytes
// that are dropped (RUXA_DISCARD). fuzz_decoder_core keeps the codec's
// thresholds, so that small images decode on the calling thread alone, at
// full speed. fuzz_decoder_threads lowers the small-work threshold
// (RUXA_SMALL_WORK) and the thresholds of mapped layer buffers and of reused
// coder memory (RUXA_MAP_MIN, RUXA_REUSE_MIN), so that small inputs reach
// the workers, the mapped buffers and the spares as large images do: a
// stream of three blocks per layer decodes on three workers, and an image
// 129 rows or more high is rebuilt in three runs of rows.
//
// Besides the sanitizers' checks, every run must keep within the decoder's
// memory allowance: the layers the image needs, per worker one dictionary
// of at most the largest block it decoded plus 1 MiB for the rest of its
// decoder, and twice the compressed layers for listing their blocks, plus
// 1 MiB. The layer-memory meter counts liblzma's coders and indexes and the
// layer buffers. The memory budget is 1 GiB: a stream whose blocks ask for
// more is refused with memory_error before anything is allocated. Build and
// run with fuzz/ci.sh.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/codec.h"
#include "core/layer_memory.h"
#include "core/lossy.h"
#include "core/memory_budget.h"
#include "core/xz_decode.h"

namespace {

// Takes no layer: the native decoder is the one under test.
class no_fallback_decoder final : public ruxa::layer_decoder {
  public:
    uint64_t decode(int, const ruxa::layer_span &, size_t) override { return 0; }
    const int16_t *values(int) override { std::abort(); }
};

// The largest image an input can ask for: 1660 x 1660 x 3.
constexpr size_t kLargestImage = size_t(640 + 4 * 255) * (640 + 4 * 255) * 3;

// Memory for an image of n bytes, the same from run to run: allocating up to
// 8 MiB afresh would cost the sanitizer more than a whole small decode. The
// bytes past the image are poisoned, so that a write past it is still caught.
uint8_t *take_image_memory(size_t n) {
    static uint8_t *const base = [] {
        uint8_t *p = new uint8_t[kLargestImage];
        ASAN_POISON_MEMORY_REGION(p, kLargestImage);
        return p;
    }();
    static size_t open = 0;  // bytes at base not poisoned
    if (n < open) ASAN_POISON_MEMORY_REGION(base + n, open - n);
    if (n > open) ASAN_UNPOISON_MEMORY_REGION(base + open, n - open);
    open = n;
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ruxa::set_memory_budget(uint64_t(1) << 30);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const uint8_t flags = data[3];
    const bool bit10 = flags & 1, large = flags & 2;
    const int64_t w = large ? 640 + 4 * data[0] : data[0] % 160;
    const int64_t h = large ? 640 + 4 * data[1] : data[1] % 160;
    const int64_t chans = data[2] % 4;
    const unsigned threads = 1 + ((flags >> 2) & 3);
    data += 4;
    size -= 4;

    // The memory allowance, from the stream's framing and the image's size:
    // each layer's values twice (while a layer's blocks are joined, the block
    // that moves is counted in both) and twice its compressed bytes.
    const ruxa::framed_layers framing = ruxa::split_layers(data, size);
    uint64_t values[3];
    ruxa::layer_values_for_image(h, w, chans, values);
    uint64_t allowance = 1 << 20;
    for (int k = 0; k < framing.complete; ++k)
        allowance += 2 * (2 * values[k]) + 2 * framing.spans[k].len;

    uint8_t *const image = take_image_memory(static_cast<size_t>(h * w * chans));
    no_fallback_decoder fallback;
    ruxa::xz_decode_report report;
    ruxa::layer_memory_reset_peak();
    const uint64_t before = ruxa::layer_memory_in_use();
    ruxa::stop_token stop;
    try {
        ruxa::decode_lossy(data, size, h, w, chans, bit10, threads, stop, fallback, image, &report);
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
