// The codec's native core on several workers, for ThreadSanitizer: encodes
// a 3-channel image (its layers built, then compressed) and decodes it (the
// layers decoded, then the image rebuilt) on one worker, then on each worker
// count given on the command line, and checks that both give the same bytes.
//
//   codec_threads 2 8
//
// Built and run by fuzz/ci.sh tsan. The image is large enough that every
// stage spreads over its workers and layer 0 is encoded in two pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../src/lossy.h"

namespace {

constexpr int kChans = 3, kHeight = 1536, kWidth = 3072;

// Every layer of these streams must be decoded natively.
class no_general_decoder final : public ruxa::layer_decoder {
  public:
    uint64_t decode(int layer, const ruxa::layer_span &, size_t) override {
        std::fprintf(stderr, "layer %d was not decoded\n", layer);
        std::exit(1);
    }
    const int16_t *values(int) override { std::exit(1); }
};

struct codec_run {
    std::vector<uint8_t> stream, image;
};

codec_run run_codec(const std::vector<float> &planes, int preset, unsigned threads) {
    codec_run out;
    ruxa::encode_lossy(planes.data(), int64_t(kHeight) * kWidth, kChans, kHeight, kWidth, 5, false,
                       preset, threads, out.stream);
    out.image.resize(size_t(kHeight) * kWidth * kChans);
    no_general_decoder general;
    std::string error;
    if (ruxa::decode_lossy(out.stream.data(), out.stream.size(), kHeight, kWidth, kChans, false,
                           threads, general, out.image.data(), error) != ruxa::lossy_status::ok) {
        std::fprintf(stderr, "the stream does not decode: %s\n", error.c_str());
        std::exit(1);
    }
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
        planes[i] =
            static_cast<float>((col / 8 + row / 16) % 200 + (x >> 29) + (col % 97 == 0) * 40);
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
