// The layer encoder under layouts of the caller's choosing: reads one layer
// from standard input, encodes it as layer 0 of a lossy stream (layers 1 and
// 2 empty) with the block, piece and overlap given, and writes the stream to
// standard output. Built with the codec's core (CMakeLists.txt) for
// tests/test_codec.py, which checks the layouts the codec never picks itself:
// pieces down to one byte, overlaps of any length, empty layers.
//
// usage: xz_layouts PRESET BLOCK PIECE OVERLAP THREADS < layer > stream
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/framing.h"
#include "core/xz_encode.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: xz_layouts PRESET BLOCK PIECE OVERLAP THREADS\n");
        return 2;
    }
    const int preset = std::atoi(argv[1]);
    const ruxa::block_layout layout[3] = {{std::strtoull(argv[2], nullptr, 10),
                                           std::strtoull(argv[3], nullptr, 10),
                                           std::strtoull(argv[4], nullptr, 10)},
                                          {1, 1, 1},
                                          {1, 1, 1}};
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[5]));
    std::vector<uint8_t> layer;
    int c;
    while ((c = std::getchar()) != EOF) layer.push_back(static_cast<uint8_t>(c));
    const uint8_t *const raw[3] = {layer.data(), nullptr, nullptr};
    const size_t size[3] = {layer.size(), 0, 0};
    std::vector<uint8_t> stream;
    try {
        ruxa::stop_token stop;
        ruxa::encoder_plan plan;
        ruxa::call_status status =
            ruxa::plan_encoder(size, preset, layout, threads, UINT64_MAX, plan);
        ruxa::xz_layers layers;
        if (status == ruxa::call_status::ok) status = ruxa::encode_stream(raw, plan, stop, layers);
        ruxa::vector_sink sink(stream);
        if (status == ruxa::call_status::ok) status = ruxa::write_stream(0x59, layers, sink);
        if (status != ruxa::call_status::ok) {
            std::fprintf(stderr, "%s\n", status.message().c_str());
            return 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return std::fwrite(stream.data(), 1, stream.size(), stdout) == stream.size() ? 0 : 1;
}
