// Calls the kernels that the ruxa_cpp extension module exports, from plain
// C++ and without starting an interpreter:
//   - the 32-bit byte-sum checksum of a file (calculate_checksum_raw);
//   - one Haar analysis level of a small plane and its synthesis
//     (haar_2d_raw, ihaar_2d_raw), checked to give the plane back bit for bit.
//
// Usage: checksum_haar FILE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ruxa_cpp.h"

namespace {

bool read_file(const char *path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Analysis then synthesis of an h x w plane (h and w even); true when every
// sample comes back unchanged.
bool haar_round_trip(const std::vector<float> &plane, int h, int w) {
    const size_t band = size_t(h / 2) * size_t(w / 2);
    std::vector<float> ll(band), hl(band), lh(band), hh(band), back(plane.size());
    haar_2d_raw(plane.data(), ll.data(), hl.data(), lh.data(), hh.data(), h, w);
    // The synthesis kernel takes the size of the bands, not of the plane.
    ihaar_2d_raw(ll.data(), hl.data(), lh.data(), hh.data(), back.data(), h / 2, w / 2);
    return std::memcmp(back.data(), plane.data(), plane.size() * sizeof(float)) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(argv[1], bytes)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::printf("checksum %u (%zu bytes)\n", calculate_checksum_raw(bytes.data(), bytes.size()),
                bytes.size());

    // The four bands of the 2 x 2 plane with rows (1, 2) and (3, 4).
    const float tiny[4] = {1, 2, 3, 4};
    float ll, hl, lh, hh;
    haar_2d_raw(tiny, &ll, &hl, &lh, &hh, 2, 2);
    std::printf("haar 2x2: LL %g HL %g LH %g HH %g\n", ll, hl, lh, hh);

    // A 16 x 24 plane of 8-bit samples taken from the file (zeros if it is
    // empty): integer samples of that size survive the round trip exactly.
    const int h = 16, w = 24;
    std::vector<float> plane(size_t(h) * w);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = bytes.empty() ? 0.0f : float(bytes[i % bytes.size()]);
    const bool ok = haar_round_trip(plane, h, w);
    std::printf("haar round trip %dx%d: %s\n", h, w, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
