// The codec's native core on several workers, for ThreadSanitizer: builds
// the layers of a 3-channel image, compresses them, decodes them and
// reconstructs the image on one worker, then on each worker count given on
// the command line, and checks that every stage gives the same bytes.
//
//   codec_threads 2 8
//
// Built and run by fuzz/ci.sh tsan. The image is large enough that every
// layer spans several blocks and every stage spreads over its workers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/codec.h"
#include "../src/framing.h"
#include "../src/layer_memory.h"
#include "../src/xz_decode.h"
#include "../src/xz_encode.h"

namespace {

constexpr int kChans = 3, kHeight = 1536, kWidth = 2048;

struct codec_run {
    std::vector<uint8_t> stream, image;
};

codec_run run_codec(const std::vector<float> &planes, int preset, unsigned threads) {
    const ruxa::band_steps st = ruxa::steps_for_quality(5, false);
    size_t values[3];
    ruxa::layer_values_for_planes(kChans, kHeight, kWidth, values);
    std::vector<int16_t> layers[3];
    for (int k = 0; k < 3; ++k) layers[k].resize(values[k]);
    ruxa::build_layers(planes.data(), int64_t(kHeight) * kWidth, kChans, kHeight, kWidth, st,
                       threads, layers[0].data(), layers[1].data(), layers[2].data());
    const uint8_t *const raw[3] = {reinterpret_cast<const uint8_t *>(layers[0].data()),
                                   reinterpret_cast<const uint8_t *>(layers[1].data()),
                                   reinterpret_cast<const uint8_t *>(layers[2].data())};
    const size_t sizes[3] = {2 * values[0], 2 * values[1], 2 * values[2]};
    codec_run out;
    ruxa::encode_stream(raw, sizes, preset, 0x59, threads, out.stream);

    ruxa::layer_span spans[3];
    std::string error;
    if (ruxa::split_layers(out.stream.data(), out.stream.size(), spans, error) != 3) {
        std::fprintf(stderr, "the stream does not split: %s\n", error.c_str());
        std::exit(1);
    }
    ruxa::byte_buffer decoded[3];
    bool ok[3];
    ruxa::decode_xz_layers(out.stream.data(), spans, 3, sizes, threads, decoded, ok);
    for (int k = 0; k < 3; ++k)
        if (!ok[k] || decoded[k].size() != sizes[k]) {
            std::fprintf(stderr, "layer %d was not decoded\n", k);
            std::exit(1);
        }
    out.image.resize(size_t(kHeight) * kWidth * kChans);
    ruxa::reconstruct_image(reinterpret_cast<const int16_t *>(decoded[0].data()),
                            reinterpret_cast<const int16_t *>(decoded[1].data()),
                            reinterpret_cast<const int16_t *>(decoded[2].data()), kChans, kHeight,
                            kWidth, st, threads, out.image.data());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // Smooth shading with a few sharp edges and noise, 8-bit values.
    std::vector<float> planes(size_t(kChans) * kHeight * kWidth);
    uint32_t x = 1;
    for (size_t i = 0; i < planes.size(); ++i) {
        x = x * 1103515245u + 12345u;
        const size_t col = i % kWidth, row = i / kWidth % kHeight;
        planes[i] = static_cast<float>((col / 8 + row / 16) % 200 + (x >> 29) + (col % 97 == 0) * 40);
    }
    for (int preset : {2, 9}) {
        const codec_run one = run_codec(planes, preset, 1);
        for (int i = 1; i < argc; ++i) {
            const unsigned threads = static_cast<unsigned>(std::atoi(argv[i]));
            const codec_run many = run_codec(planes, preset, threads);
            if (many.stream != one.stream || many.image != one.image) {
                std::fprintf(stderr, "preset %d on %u workers differs from one worker\n", preset,
                             threads);
                return 1;
            }
            std::printf("preset %d on %u workers: %zu stream bytes, as on one worker\n", preset,
                        threads, many.stream.size());
        }
    }
    return 0;
}
