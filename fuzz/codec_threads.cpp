// The codec's native core on several workers, for ThreadSanitizer:
//
// 1. encodes a 3-channel image (its layers built, then compressed) and
//    decodes it (the layers decoded, then the image rebuilt) on one worker,
//    then on each worker count given on the command line, and checks that
//    both give the same bytes and that every encode's layers and coders fit
//    what it reserved from the memory budget;
// 2. stops calls at random moments, from another thread through the stop
//    token and from the calling thread's poll: each call ends stopped or
//    with the bytes of an uninterrupted one, and holds nothing afterwards;
// 3. lets callers race for a memory budget that holds one call at a time,
//    some of them stopped while they wait: every call that is not stopped
//    gives the serial bytes, and the budget is whole again at the end.
//
//   codec_threads 2 8
//
// Built with the codec's core (CMakeLists.txt, RUXA_DRIVERS) and run under
// ThreadSanitizer by .ci/run. The image of the first part is large enough
// that every stage spreads over its workers and layer 0 is encoded in two
// pieces; the others use a smaller one, so that many calls fit the run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/layer_memory.h"
#include "core/lossy.h"
#include "core/memory_budget.h"
#include "core/xz_encode.h"

namespace {

constexpr int kChans = 3;

struct image_size {
    int h, w;
};
constexpr image_size kLarge{1536, 3072}, kSmall{384, 512};

// Every layer of these streams must be decoded natively.
class no_fallback_decoder final : public ruxa::layer_decoder {
  public:
    uint64_t decode(int layer, const ruxa::layer_span &, size_t) override {
        std::fprintf(stderr, "layer %d was not decoded\n", layer);
        std::exit(1);
    }
    const int16_t *values(int) override { std::exit(1); }
};

// Says stop at its n-th question.
class stop_after final : public ruxa::stop_poll {
  public:
    explicit stop_after(int n) : left_(n) {}
    bool stop_now() noexcept override { return --left_ <= 0; }

  private:
    int left_;
};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Smooth shading with a few sharp edges and noise, 8-bit values.
std::vector<float> make_planes(image_size s) {
    std::vector<float> planes(size_t(kChans) * s.h * s.w);
    uint32_t x = 1;
    for (size_t i = 0; i < planes.size(); ++i) {
        x = x * 1103515245u + 12345u;
        const size_t col = i % s.w, row = i / s.w % s.h;
        planes[i] =
            static_cast<float>((col / 8 + row / 16) % 200 + (x >> 29) + (col % 97 == 0) * 40);
    }
    return planes;
}

struct codec_run {
    ruxa::call_status encoded = ruxa::call_status::stopped;
    ruxa::call_status decoded = ruxa::call_status::stopped;
    std::vector<uint8_t> stream, image;
    uint64_t encode_peak = 0;  // the layer-memory meter's, when calls run one at a time
};

// Encodes, then decodes what the encoding gave, both under `stop`.
codec_run run_codec(const std::vector<float> &planes, image_size s, int preset, unsigned threads,
                    ruxa::stop_token &stop) {
    codec_run out;
    ruxa::layer_memory_reset_peak();
    ruxa::vector_sink sink(out.stream);
    out.encoded = ruxa::encode_lossy(planes.data(), int64_t(s.h) * s.w, kChans, s.h, s.w, 5, false,
                                     preset, threads, stop, sink);
    out.encode_peak = ruxa::layer_memory_peak();
    if (out.encoded != ruxa::call_status::ok) return out;
    out.image.resize(size_t(s.h) * s.w * kChans);
    no_fallback_decoder fallback;
    out.decoded = ruxa::decode_lossy(out.stream.data(), out.stream.size(), s.h, s.w, kChans, false,
                                     threads, stop, fallback, out.image.data());
    if (out.decoded != ruxa::call_status::ok && out.decoded != ruxa::call_status::stopped)
        fail("the stream does not decode: " + out.decoded.message());
    return out;
}

codec_run run_codec(const std::vector<float> &planes, image_size s, int preset, unsigned threads) {
    ruxa::stop_token stop;
    return run_codec(planes, s, preset, threads, stop);
}

// A finished run must match `want`; a stopped one holds nothing.
void check_run(const codec_run &got, const codec_run &want, const char *what) {
    if (got.encoded == ruxa::call_status::ok && got.stream != want.stream)
        fail(std::string(what) + ": the stream differs from an uninterrupted one");
    if (got.decoded == ruxa::call_status::ok && got.image != want.image)
        fail(std::string(what) + ": the image differs from an uninterrupted one");
}

void check_nothing_held(const char *what) {
    if (ruxa::layer_memory_in_use() != 0 || ruxa::memory_reserved() != 0)
        fail(std::string(what) + ": memory is still held after the calls");
}

// The budget an encode of `s` reserves on `threads` workers: its layers and
// what plan_encoder says the compressors hold.
uint64_t encode_reservation(image_size s, int preset, unsigned threads) {
    const ruxa::layer_layout layout = ruxa::layer_layout::of_planes(kChans, s.h, s.w);
    size_t sizes[3];
    for (int k = 0; k < 3; ++k) sizes[k] = 2 * static_cast<size_t>(layout.values(k));
    ruxa::encoder_plan plan;
    ruxa::plan_encoder(sizes, preset, nullptr, threads, UINT64_MAX, plan);
    return layout.bytes() + plan.bytes();
}

// Part 2: stops at random moments, from another thread and from the poll,
// about half of them before the call would have ended.
void stop_at_random(const std::vector<float> &planes, const codec_run &want, unsigned threads,
                    std::mt19937 &random) {
    const auto t0 = std::chrono::steady_clock::now();
    run_codec(planes, kSmall, 2, threads);
    const auto whole = std::chrono::steady_clock::now() - t0;
    const long span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count() + 1;
    int stopped = 0;
    for (int round = 0; round < 8; ++round) {
        ruxa::stop_token stop;
        const auto delay = std::chrono::microseconds(random() % (2 * span));
        std::thread stopper([&] {
            std::this_thread::sleep_for(delay);
            stop.request_stop();
        });
        const codec_run got = run_codec(planes, kSmall, 2, threads, stop);
        stopper.join();
        check_run(got, want, "stopped from another thread");
        stopped += got.decoded != ruxa::call_status::ok;
        check_nothing_held("stopped from another thread");
    }
    for (int round = 0; round < 4; ++round) {
        stop_after poll(1 + static_cast<int>(random() % 64));
        ruxa::stop_token stop(&poll);
        const codec_run got = run_codec(planes, kSmall, 2, threads, stop);
        check_run(got, want, "stopped by its poll");
        stopped += got.decoded != ruxa::call_status::ok;
        check_nothing_held("stopped by its poll");
    }
    std::printf("stops at random moments on %u workers: %d of 12 calls stopped, the others exact\n",
                threads, stopped);
}

// Part 3: callers racing for a budget of one call.
void race_for_budget(const std::vector<float> &planes, const codec_run &want, unsigned threads,
                     std::mt19937 &random) {
    const uint64_t one_call = encode_reservation(kSmall, 2, threads);
    const uint64_t before = ruxa::memory_budget();
    ruxa::set_memory_budget(one_call + one_call / 2);
    constexpr int kCallers = 6;
    std::vector<codec_run> got(kCallers);
    std::vector<std::unique_ptr<ruxa::stop_token>> stops(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        stops[i].reset(new ruxa::stop_token);
        callers.emplace_back([&, i] { got[i] = run_codec(planes, kSmall, 2, threads, *stops[i]); });
    }
    // Two of the callers are stopped, whether running or waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
    stops[1]->request_stop();
    stops[4]->request_stop();
    for (std::thread &t : callers) t.join();
    ruxa::set_memory_budget(before);
    int finished = 0;
    for (int i = 0; i < kCallers; ++i) {
        check_run(got[i], want, "racing for the budget");
        const bool done = got[i].decoded == ruxa::call_status::ok;
        if (!done && i != 1 && i != 4) fail("a caller that was not stopped did not finish");
        finished += done;
    }
    check_nothing_held("racing for the budget");
    std::printf("%d callers racing for a budget of one call on %u workers: %d finished exact\n",
                kCallers, threads, finished);
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<float> large = make_planes(kLarge);
    for (int preset : {2, 9}) {
        const codec_run one = run_codec(large, kLarge, preset, 1);
        for (int i = 1; i < argc; ++i) {
            const unsigned threads = static_cast<unsigned>(std::atoi(argv[i]));
            const codec_run many = run_codec(large, kLarge, preset, threads);
            if (many.stream != one.stream || many.image != one.image) {
                std::fprintf(stderr, "preset %d on %u workers differs from one worker\n", preset,
                             threads);
                return 1;
            }
            // The layers and liblzma's coders, all that the meter counts,
            // within what the call reserved for them.
            if (many.encode_peak > encode_reservation(kLarge, preset, threads))
                fail("preset " + std::to_string(preset) + " on " + std::to_string(threads) +
                     " workers held more than it reserved");
            std::printf("preset %d on %u workers: %zu stream bytes, as on one worker\n", preset,
                        threads, many.stream.size());
        }
    }
    const std::vector<float> small = make_planes(kSmall);
    const codec_run want = run_codec(small, kSmall, 2, 1);
    std::mt19937 random(1);
    for (int i = 1; i < argc; ++i) {
        const unsigned threads = static_cast<unsigned>(std::atoi(argv[i]));
        stop_at_random(small, want, threads, random);
        race_for_budget(small, want, threads, random);
    }
    return 0;
}
