// Encodes one layer of the lossy codec into one .xz stream (one block of
// LZMA2, CRC64, the dictionary cut to the layer as the codec cuts it) and
// prints its size and the encode's CPU and wall time as JSON:
//
//   prototype liblzma IN OUT        liblzma's raw LZMA2 encoder, preset 9
//   prototype sdk THREADS IN OUT [FB MC HASHBITS]
//                                   the LZMA SDK's LZMA2 encoder at the same
//                                   settings (or with FB fast bytes, MC match
//                                   cycles and a hash of HASHBITS bits, 0 for
//                                   the default); THREADS 1 runs its match
//                                   finder on the calling thread, 2 or more
//                                   on two threads of its own (hashes, then
//                                   the binary tree) beside the encoder
//
// The stream is framed by liblzma's header, index and footer encoders, as
// the codec frames its layers.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include "Lzma2Enc.h"
}

namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "prototype: %s\n", what.c_str());
    std::exit(1);
}

// Preset 9's options with the dictionary cut to the layer: no match reaches
// further back.
lzma_options_lzma level9(size_t n) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 9)) die("no preset 9");
    const size_t dict = n < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : n;
    if (dict < opt.dict_size) opt.dict_size = static_cast<uint32_t>(dict);
    return opt;
}

// LZMA2 data (with its end marker) of `in` by liblzma.
size_t encode_liblzma(const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
    lzma_options_lzma opt = level9(in.size());
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) die("lzma_raw_encoder");
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) die("lzma_code");
    const size_t n = out.size() - strm.avail_out;
    lzma_end(&strm);
    return n;
}

// The longest time between two of the SDK encoder's progress calls (one per
// LZMA2 chunk), the time within which it could see a stop.
struct progress_gaps {
    ICompressProgress vt;
    std::chrono::steady_clock::time_point last;
    double longest = 0;
};

SRes note_progress(ICompressProgressPtr p, UInt64, UInt64) {
    progress_gaps &gaps = *reinterpret_cast<progress_gaps *>(const_cast<ICompressProgress *>(p));
    const auto now = std::chrono::steady_clock::now();
    gaps.longest = std::max(gaps.longest, std::chrono::duration<double>(now - gaps.last).count());
    gaps.last = now;
    return SZ_OK;
}

void *sdk_alloc(ISzAllocPtr, size_t size) { return std::malloc(size); }
void sdk_free(ISzAllocPtr, void *p) { std::free(p); }
const ISzAlloc kSdkAlloc = {sdk_alloc, sdk_free};

// The SDK encoder's search settings: preset 9's unless given.
struct search {
    int fb = 64;
    unsigned mc = 48, hash_bits = 0;
};

// LZMA2 data (with its end marker) of `in` by the LZMA SDK at preset 9's
// settings: 64 MiB dictionary cut to the layer, binary tree of 4-byte
// hashes, lc 3, lp 0, pb 2, and `how`'s search.
size_t encode_sdk(const std::vector<uint8_t> &in, int threads, const search &how,
                  std::vector<uint8_t> &out, progress_gaps &gaps) {
    CLzma2EncProps props;
    Lzma2EncProps_Init(&props);
    props.lzmaProps.level = 9;
    props.lzmaProps.dictSize = level9(in.size()).dict_size;
    props.lzmaProps.lc = 3;
    props.lzmaProps.lp = 0;
    props.lzmaProps.pb = 2;
    props.lzmaProps.algo = 1;
    props.lzmaProps.fb = how.fb;
    props.lzmaProps.btMode = 1;
    props.lzmaProps.numHashBytes = 4;
    props.lzmaProps.mc = how.mc;
    props.lzmaProps.numHashOutBits = how.hash_bits;
    props.lzmaProps.numThreads = threads >= 2 ? 2 : 1;
    props.lzmaProps.reduceSize = in.size();
    props.blockSize = LZMA2_ENC_PROPS_BLOCK_SIZE_SOLID;
    props.numBlockThreads_Max = 1;
    props.numTotalThreads = threads;
    CLzma2EncHandle enc = Lzma2Enc_Create(&kSdkAlloc, &kSdkAlloc);
    if (!enc) die("Lzma2Enc_Create");
    if (Lzma2Enc_SetProps(enc, &props) != SZ_OK) die("Lzma2Enc_SetProps");
    Lzma2Enc_SetDataSize(enc, in.size());
    size_t n = out.size();
    gaps.vt.Progress = note_progress;
    gaps.last = std::chrono::steady_clock::now();
    const SRes r =
        Lzma2Enc_Encode2(enc, nullptr, out.data(), &n, nullptr, in.data(), in.size(), &gaps.vt);
    if (r != SZ_OK) die("Lzma2Enc_Encode2: " + std::to_string(r));
    Lzma2Enc_Destroy(enc);
    return n;
}

// The .xz stream of one block holding `data` (LZMA2 of `in`).
std::vector<uint8_t> frame(const std::vector<uint8_t> &in, const uint8_t *data, size_t size) {
    lzma_options_lzma opt = level9(in.size());
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block;
    std::memset(&block, 0, sizeof block);
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    block.uncompressed_size = in.size();
    block.compressed_size = size;
    if (lzma_block_header_size(&block) != LZMA_OK) die("lzma_block_header_size");
    lzma_index *index = lzma_index_init(nullptr);
    const uint64_t unpadded = block.header_size + size + 8;
    if (lzma_index_append(index, nullptr, unpadded, in.size()) != LZMA_OK) die("index");
    const size_t index_size = lzma_index_size(index);
    std::vector<uint8_t> xz(2 * LZMA_STREAM_HEADER_SIZE + (unpadded + 3) / 4 * 4 + index_size);
    uint8_t *p = xz.data();
    lzma_stream_flags flags;
    std::memset(&flags, 0, sizeof flags);
    flags.check = LZMA_CHECK_CRC64;
    if (lzma_stream_header_encode(&flags, p) != LZMA_OK) die("stream header");
    p += LZMA_STREAM_HEADER_SIZE;
    if (lzma_block_header_encode(&block, p) != LZMA_OK) die("block header");
    p += block.header_size;
    std::memcpy(p, data, size);
    p += size;
    const size_t pad = (4 - (block.header_size + size) % 4) % 4;
    std::memset(p, 0, pad);
    p += pad;
    const uint64_t crc = lzma_crc64(in.data(), in.size(), 0);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(crc >> (8 * i));
    size_t pos = 0;
    if (lzma_index_buffer_encode(index, p, &pos, index_size) != LZMA_OK) die("index encode");
    p += index_size;
    flags.backward_size = index_size;
    if (lzma_stream_footer_encode(&flags, p) != LZMA_OK) die("stream footer");
    lzma_index_end(index, nullptr);
    return xz;
}

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string encoder = argc > 1 ? argv[1] : "";
    const bool sdk = encoder == "sdk";
    if (!(sdk ? argc == 5 || argc == 8 : encoder == "liblzma" && argc == 4))
        die("usage: prototype liblzma IN OUT | prototype sdk THREADS IN OUT [FB MC HASHBITS]");
    const int threads = sdk ? std::atoi(argv[2]) : 1;
    search how;
    if (argc == 8) {
        how.fb = std::atoi(argv[5]);
        how.mc = static_cast<unsigned>(std::atoi(argv[6]));
        how.hash_bits = static_cast<unsigned>(std::atoi(argv[7]));
    }
    std::ifstream file(argv[sdk ? 3 : 2], std::ios::binary);
    if (!file) die("cannot read the layer");
    const std::vector<uint8_t> in((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    std::vector<uint8_t> data(lzma_block_buffer_bound(in.size()));
    // Touch the output once, so that neither encoder pays its first faults.
    std::memset(data.data(), 0, data.size());

    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    progress_gaps gaps;
    const size_t n = sdk ? encode_sdk(in, threads, how, data, gaps) : encode_liblzma(in, data);
    const std::vector<uint8_t> xz = frame(in, data.data(), n);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;

    std::ofstream(argv[sdk ? 4 : 3], std::ios::binary)
        .write(reinterpret_cast<const char *>(xz.data()), xz.size());
    std::printf("{\"size\": %zu, \"cpu\": %.3f, \"wall\": %.3f, \"longest_chunk\": %.3f}\n",
                xz.size(), cpu, wall, gaps.longest);
    return 0;
}
