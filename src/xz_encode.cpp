// .xz encoding of the lossy stream's layers: block-parallel compression and
// the stream written around the blocks.
#include "xz_encode.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "byte_order.h"
#include "layer_memory.h"
#include "stop.h"
#include "workers.h"

namespace ruxa {

namespace {

void check_lzma(lzma_ret r, const char *what) {
    if (r == LZMA_OK) return;
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    throw std::runtime_error(std::string("liblzma could not ") + what + " (error " +
                             std::to_string(static_cast<int>(r)) + ")");
}

// LZMA2 options of a preset with the dictionary cut down to the block: no
// match reaches across the block's start, so a larger one only costs memory.
lzma_options_lzma block_options(int preset, size_t block) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(preset)))
        throw std::runtime_error("liblzma has no preset " + std::to_string(preset));
    const size_t dict = std::max<size_t>(block, LZMA_DICT_SIZE_MIN);
    if (dict < opt.dict_size) opt.dict_size = static_cast<uint32_t>(dict);
    return opt;
}

struct free_deleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

// One block of one layer and, once compressed, its bytes, or how its
// compression failed.
struct block_job {
    int layer;
    size_t offset, size;
    lzma_options_lzma options;
    std::unique_ptr<uint8_t, free_deleter> out;
    size_t out_size = 0;
    lzma_vli unpadded = 0;
    bool done = false;
    lzma_ret status = LZMA_OK;
};

// LZMA2's size for n bytes stored in uncompressed chunks: 64 KiB per chunk
// with a 3-byte chunk header each, and the end marker.
uint64_t lzma2_stored_size(uint64_t n) { return n + 3 * ((n + 0xFFFF) >> 16) + 1; }

// Input given to the compressor between two looks at the stop token: at
// level 9 it takes some tens of milliseconds.
constexpr size_t kEncodeSlice = size_t(64) << 10;

// Ends a coder through the allocator it was made with.
struct coder_owner {
    lzma_stream *strm;
    ~coder_owner() { lzma_end(strm); }
};

// Writes a block that stores its bytes in LZMA2's uncompressed chunks: what a
// block of data that does not compress holds. LZMA_OK, or what failed.
lzma_ret store_block(const uint8_t *in, block_job &job, lzma_block &block) noexcept {
    lzma_options_lzma stored;
    std::memset(&stored, 0, sizeof stored);
    stored.dict_size = LZMA_DICT_SIZE_MIN;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &stored}, {LZMA_VLI_UNKNOWN, nullptr}};
    block.filters = filters;
    uint8_t *p = job.out.get();
    lzma_ret r = lzma_block_header_size(&block);
    if (r == LZMA_OK) r = lzma_block_header_encode(&block, p);
    if (r != LZMA_OK) return r;
    p += block.header_size;
    const uint8_t *src = in + job.offset;
    for (size_t done = 0; done < job.size;) {
        const size_t n = std::min<size_t>(job.size - done, 0x10000);
        *p++ = done == 0 ? 1 : 2;  // the first chunk resets the dictionary
        *p++ = static_cast<uint8_t>((n - 1) >> 8);
        *p++ = static_cast<uint8_t>(n - 1);
        std::memcpy(p, src + done, n);
        p += n;
        done += n;
    }
    *p++ = 0;
    while ((p - job.out.get()) & 3) *p++ = 0;
    const uint64_t crc = lzma_crc64(src, job.size, 0);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(crc >> (8 * i));
    job.out_size = static_cast<size_t>(p - job.out.get());
    job.unpadded = lzma_block_unpadded_size(&block);
    return LZMA_OK;
}

// Compresses one block into the bytes a one-shot block encoding gives: the
// header sized for the largest compressed size (that of stored chunks) and
// written last, and stored chunks for data that does not compress. The
// compressor gets its input in slices, so that a stop ends it within one.
// Runs on a worker thread: never throws, and allocates only with malloc
// (directly, or through `allocator`). What failed is kept in job.status.
job_status compress_block(const uint8_t *in, block_job &job, const lzma_allocator *allocator,
                          const stop_token &stop) noexcept {
    job.done = true;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &job.options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block;
    std::memset(&block, 0, sizeof block);
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    const uint64_t stored_size = lzma2_stored_size(job.size);
    block.compressed_size = stored_size;
    block.uncompressed_size = job.size;
    const auto failed = [&](lzma_ret r) {
        job.status = r;
        return r == LZMA_MEM_ERROR ? job_status::no_memory : job_status::refused;
    };
    lzma_ret r = lzma_block_header_size(&block);
    if (r != LZMA_OK) return failed(r);
    const size_t bound = lzma_block_buffer_bound(job.size);
    job.out.reset(static_cast<uint8_t *>(std::malloc(bound)));
    if (!job.out) return failed(LZMA_MEM_ERROR);
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = allocator;
    coder_owner owner{&strm};
    lzma_block coded = block;
    r = lzma_block_encoder(&strm, &coded);
    if (r != LZMA_OK) return failed(r);
    strm.next_out = job.out.get() + block.header_size;
    strm.avail_out = bound - block.header_size;
    const uint8_t *src = in + job.offset;
    size_t fed = 0;
    while (r == LZMA_OK && strm.avail_out > 0) {
        if (stop.stop_requested()) return job_status::stopped;
        if (strm.avail_in == 0 && fed < job.size) {
            const size_t n = std::min(kEncodeSlice, job.size - fed);
            strm.next_in = src + fed;
            strm.avail_in = n;
            fed += n;
        }
        r = lzma_code(&strm, fed == job.size ? LZMA_FINISH : LZMA_RUN);
    }
    if (r != LZMA_STREAM_END && r != LZMA_OK) return failed(r);
    if (r != LZMA_STREAM_END || coded.compressed_size > stored_size) {
        r = store_block(in, job, block);
        return r == LZMA_OK ? job_status::ok : failed(r);
    }
    block.compressed_size = coded.compressed_size;
    r = lzma_block_header_encode(&block, job.out.get());
    if (r != LZMA_OK) return failed(r);
    job.out_size = static_cast<size_t>(strm.next_out - job.out.get());
    job.unpadded = lzma_block_unpadded_size(&block);
    return job_status::ok;
}

// Owns one .xz stream index while a layer is assembled.
struct stream_index {
    lzma_index *idx = nullptr;
    ~stream_index() { lzma_index_end(idx, nullptr); }
};

}  // namespace

size_t block_size_for(int preset, int layer, size_t length) {
    const size_t whole = std::max<size_t>(length, 1);
    // Level 9: one block per layer. A layer's channels follow one another, and
    // most of what the 64 MiB dictionary gains over a block's is the match of
    // each channel against the one before (the same structure, a channel's
    // length back); in layers of repeated content (textures, screenshots) it
    // is everything. Any cut loses that, several percent on ordinary colour
    // photographs. The three layers still compress side by side.
    if (preset >= 9) return whole;
    // Level 2 reaches 2 MiB back. Layer 0 (coarse bands, dense, the costliest
    // per byte) of up to four such reaches holds channels that lie within
    // reach of each other, and a cut there costs percents: it stays whole.
    // Longer, its channels lie beyond the reach anyway, and 4 MiB blocks cost
    // only their starts. Layers 1 and 2 (details, mostly zeros) pay for each
    // block's start alone; layer 2 gets the larger blocks.
    if (layer == 0) return length <= kLevel2WholeLayer0 ? whole : size_t(4) << 20;
    return layer == 1 ? size_t(4) << 20 : size_t(8) << 20;
}

namespace {

std::vector<block_job> list_blocks(const size_t size[3], int preset) {
    std::vector<block_job> jobs;
    for (int k = 0; k < 3; ++k) {
        const size_t block = block_size_for(preset, k, size[k]);
        for (size_t off = 0; off < size[k]; off += block) {
            const size_t n = std::min(block, size[k] - off);
            jobs.push_back(block_job{k, off, n, block_options(preset, n), nullptr});
        }
    }
    return jobs;
}

encoder_plan plan_blocks(const std::vector<block_job> &jobs, uint64_t layer_bytes,
                         unsigned threads) {
    // Thread count: never more than the blocks, one for small layers, and
    // no more than the call's compressor budget holds for the largest blocks
    // running at once (a whole-layer block at level 9 needs a 64 MiB
    // dictionary's compressor, about 700 MiB, the next ones far less).
    threads = threads_for(layer_bytes, threads);
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, jobs.size())));
    std::vector<uint64_t> coder(jobs.size()), need(jobs.size());
    uint64_t outputs = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        lzma_options_lzma opt = jobs[i].options;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        const uint64_t bound = lzma_block_buffer_bound(jobs[i].size);
        coder[i] = lzma_raw_encoder_memusage(filters);
        need[i] = coder[i] + bound;
        outputs += bound;
    }
    std::sort(need.begin(), need.end(), std::greater<uint64_t>());
    std::sort(coder.begin(), coder.end(), std::greater<uint64_t>());
    encoder_plan plan{1, 0};
    if (jobs.empty()) return plan;
    uint64_t used = need[0];
    while (plan.threads < threads && used + need[plan.threads] <= kEncoderMemoryBudget)
        used += need[plan.threads++];
    // Every block's output and the stream are held until the stream is written.
    plan.bytes = 2 * outputs;
    for (unsigned t = 0; t < plan.threads; ++t) plan.bytes += coder[t];
    return plan;
}

}  // namespace

encoder_plan plan_encoder(const size_t size[3], int preset, unsigned threads) {
    return plan_blocks(list_blocks(size, preset), uint64_t(size[0]) + size[1] + size[2], threads);
}

bool encode_stream(const uint8_t *const raw[3], const size_t size[3], int preset, uint8_t header,
                   unsigned threads, stop_token &stop, std::vector<uint8_t> &out) {
    std::vector<block_job> jobs = list_blocks(size, preset);
    // Longest work first, so that no long block starts last. A byte of layer
    // 0 (the coarse bands, dense) costs the compressor several times one of
    // layer 1, and that several times one of layer 2 (fine details, mostly
    // zeros): the work of a block is taken as its size times its layer's
    // weight. The order changes no byte of the result.
    static const uint64_t weight[3] = {8, 3, 1};
    const auto work = [&](const block_job &j) { return uint64_t(j.size) * weight[j.layer]; };
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return work(jobs[a]) > work(jobs[b]); });
    threads = plan_blocks(jobs, uint64_t(size[0]) + size[1] + size[2], threads).threads;
    std::vector<std::unique_ptr<reusing_allocator>> memory(threads);
    for (auto &m : memory) m.reset(new reusing_allocator);
    const job_status status =
        run_jobs(threads, jobs.size(), stop, [&](size_t i, unsigned worker) noexcept {
            block_job &job = jobs[order[i]];
            return compress_block(raw[job.layer], job, memory[worker]->hooks(), stop);
        });
    if (status == job_status::stopped) return false;
    for (const block_job &job : jobs)
        if (job.done) check_lzma(job.status, "compress a block");

    // Each layer: stream header, its blocks in order, index, stream footer.
    lzma_stream_flags flags;
    std::memset(&flags, 0, sizeof flags);
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    stream_index index[3];
    uint64_t layer_size[3], total = 1;
    for (int k = 0; k < 3; ++k) {
        index[k].idx = lzma_index_init(nullptr);
        if (!index[k].idx) throw std::bad_alloc();
        uint64_t bytes = 2 * LZMA_STREAM_HEADER_SIZE;
        for (const block_job &job : jobs) {
            if (job.layer != k) continue;
            check_lzma(lzma_index_append(index[k].idx, nullptr, job.unpadded, job.size),
                       "index a block");
            bytes += job.out_size;
        }
        layer_size[k] = bytes + lzma_index_size(index[k].idx);
    }
    for (int k = 0; k < 3; ++k) {
        if (layer_size[k] > 0xFFFFFFFFu) throw std::overflow_error("compressed layer is too large");
        total += 4 + layer_size[k];
    }
    out.resize(static_cast<size_t>(total));
    uint8_t *p = out.data();
    *p++ = header;
    for (int k = 0; k < 3; ++k) {
        put_le32(p, static_cast<uint32_t>(layer_size[k]));
        p += 4;
        check_lzma(lzma_stream_header_encode(&flags, p), "write a stream header");
        p += LZMA_STREAM_HEADER_SIZE;
        for (const block_job &job : jobs) {
            if (job.layer != k) continue;
            std::memcpy(p, job.out.get(), job.out_size);
            p += job.out_size;
        }
        const size_t index_size = static_cast<size_t>(lzma_index_size(index[k].idx));
        size_t pos = 0;
        check_lzma(lzma_index_buffer_encode(index[k].idx, p, &pos, index_size), "write an index");
        p += index_size;
        flags.backward_size = index_size;
        check_lzma(lzma_stream_footer_encode(&flags, p), "write a stream footer");
        p += LZMA_STREAM_HEADER_SIZE;
    }
    return true;
}

}  // namespace ruxa
