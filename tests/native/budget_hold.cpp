// What a decode holds of the memory budget once the native .xz decoder has
// given a layer up: reads a lossy stream from standard input, decodes it as
// an h x w image of one channel with a fallback decoder that records the
// bytes reserved by all calls whenever it is asked for a layer, and prints
// one line per such request, "layer K: reserved N", then "reserved after
// the call N" and "held on this thread after the call N". The calling thread
// waits while the workers decode, as a polled call's does, so that a layer
// large enough for workers is given up on one. Built with the codec's core (CMakeLists.txt) for
// tests/test_stop_and_budget.py.
//
// usage: budget_hold W H < stream
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/lossy.h"
#include "core/memory_budget.h"

namespace {

// Records the reservations, then refuses the layer as corrupt.
class recording_decoder final : public ruxa::layer_decoder {
  public:
    uint64_t decode(int layer, const ruxa::layer_span &, size_t) override {
        std::printf("layer %d: reserved %llu\n", layer,
                    static_cast<unsigned long long>(ruxa::memory_reserved()));
        throw std::runtime_error("refused by the fallback decoder");
    }
    const int16_t *values(int) override { return nullptr; }
};

// A poll that never stops the call.
class never_stop final : public ruxa::stop_poll {
  public:
    bool stop_now() noexcept override { return false; }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: budget_hold W H < stream\n");
        return 2;
    }
    const int64_t w = std::atoll(argv[1]), h = std::atoll(argv[2]);
    std::vector<uint8_t> stream;
    int c;
    while ((c = std::getchar()) != EOF) stream.push_back(static_cast<uint8_t>(c));
    if (stream.empty()) return 2;
    std::vector<uint8_t> image(static_cast<size_t>(w * h));
    recording_decoder fallback;
    never_stop poll;
    ruxa::stop_token stop(&poll);
    try {
        ruxa::decode_lossy(stream.data(), stream.size(), h, w, 1, false, 2, stop, fallback,
                           image.data());
    } catch (const std::runtime_error &) {
    }
    std::printf("reserved after the call %llu\n",
                static_cast<unsigned long long>(ruxa::memory_reserved()));
    std::printf("held on this thread after the call %llu\n",
                static_cast<unsigned long long>(ruxa::memory_held_on_thread()));
    return 0;
}
