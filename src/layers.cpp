// Layers of the lossy stream through liblzma: block-parallel .xz encoding and
// decoding, and the memory both work in.
#include "layers.h"

#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#include "byte_order.h"
#include "workers.h"

namespace ruxa {

namespace {

std::atomic<uint64_t> memory_in_use{0}, memory_peak{0};

}  // namespace

void layer_memory_add(size_t n) {
    const uint64_t now = memory_in_use.fetch_add(n, std::memory_order_relaxed) + n;
    uint64_t peak = memory_peak.load(std::memory_order_relaxed);
    while (now > peak && !memory_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void layer_memory_sub(size_t n) { memory_in_use.fetch_sub(n, std::memory_order_relaxed); }

uint64_t layer_memory_in_use() { return memory_in_use.load(std::memory_order_relaxed); }

uint64_t layer_memory_peak() { return memory_peak.load(std::memory_order_relaxed); }

void layer_memory_reset_peak() {
    memory_peak.store(memory_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

namespace {

// Decoded bytes past what the image needs land here and are dropped.
constexpr size_t kDiscard = size_t(256) << 10;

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

// One block of one layer and, once compressed, its bytes.
struct block_job {
    int layer;
    size_t offset, size;
    std::unique_ptr<uint8_t[]> out;
    size_t out_size = 0;
    lzma_vli unpadded = 0;
};

// Memory for one worker's liblzma coders. liblzma builds and drops a coder
// for every block, and the large pieces of one (match-finder tables,
// dictionaries: tens of MiB at high presets) would otherwise be fresh pages,
// faulted in and cleared by the kernel, block after block. So the large
// pieces a coder frees are kept as spares, at most kSpares of them, and one
// is handed out again for a request it fits closely (between its size and
// half of it). A large request that no spare fits releases every spare
// first: a worker holds what its current coder needs plus, at most, what the
// next coder reuses, never the sum of all blocks' coders. Every piece carries
// its size in a small header. The hooks never throw, since liblzma calls them
// from C; allocation goes through the replaceable nothrow operator new, and
// every byte is counted by the layer-memory meter.
class reusing_allocator {
  public:
    reusing_allocator() : hooks_{&reusing_allocator::alloc, &reusing_allocator::release, this} {}
    reusing_allocator(const reusing_allocator &) = delete;
    reusing_allocator &operator=(const reusing_allocator &) = delete;
    ~reusing_allocator() { drop_spares(); }
    const lzma_allocator *hooks() const { return &hooks_; }

  private:
    static constexpr size_t kHeader = alignof(std::max_align_t);
    static constexpr size_t kReuseMin = size_t(256) << 10;
    static constexpr int kSpares = 8;
    struct spare {
        size_t size;
        void *piece;  // the header's address
    };

    static void *alloc(void *opaque, size_t nmemb, size_t size) noexcept {
        auto *self = static_cast<reusing_allocator *>(opaque);
        size_t n, whole;
        if (__builtin_mul_overflow(nmemb, size, &n) || __builtin_add_overflow(n, kHeader, &whole))
            return nullptr;
        void *piece = nullptr;
        if (n >= kReuseMin) {
            int best = -1;
            for (int i = 0; i < self->spares_; ++i) {
                const size_t have = self->spare_[i].size;
                if (have >= n && have / 2 <= n && (best < 0 || have < self->spare_[best].size))
                    best = i;
            }
            if (best >= 0) {
                piece = self->spare_[best].piece;
                whole = self->spare_[best].size + kHeader;
                self->spare_[best] = self->spare_[--self->spares_];
                n = whole - kHeader;
            } else {
                self->drop_spares();
            }
        }
        if (!piece) {
            piece = ::operator new(whole, std::nothrow);
            if (!piece) return nullptr;
            layer_memory_add(whole);
        }
        *static_cast<size_t *>(piece) = n;
        return static_cast<char *>(piece) + kHeader;
    }

    static void release(void *opaque, void *ptr) noexcept {
        if (!ptr) return;
        auto *self = static_cast<reusing_allocator *>(opaque);
        void *piece = static_cast<char *>(ptr) - kHeader;
        const size_t n = *static_cast<size_t *>(piece);
        if (n >= kReuseMin && self->spares_ < kSpares) {
            self->spare_[self->spares_++] = spare{n, piece};
            return;
        }
        ::operator delete(piece);
        layer_memory_sub(n + kHeader);
    }

    void drop_spares() noexcept {
        while (spares_ > 0) {
            const spare &s = spare_[--spares_];
            ::operator delete(s.piece);
            layer_memory_sub(s.size + kHeader);
        }
    }

    lzma_allocator hooks_;
    spare spare_[kSpares];
    int spares_ = 0;
};

void compress_block(const uint8_t *in, int preset, block_job &job,
                    const lzma_allocator *allocator) {
    lzma_options_lzma opt = block_options(preset, job.size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block;
    std::memset(&block, 0, sizeof block);
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    const size_t bound = lzma_block_buffer_bound(job.size);
    job.out.reset(new uint8_t[bound]);
    size_t pos = 0;
    check_lzma(lzma_block_buffer_encode(&block, allocator, in + job.offset, job.size,
                                        job.out.get(), &pos, bound),
               "compress a block");
    job.out_size = pos;
    job.unpadded = lzma_block_unpadded_size(&block);
}

// Owns one .xz stream index while a layer is assembled.
struct stream_index {
    lzma_index *idx = nullptr;
    ~stream_index() { lzma_index_end(idx, nullptr); }
};


// Layer buffers of this size and more are mapped on their own, in whole
// pages, and unmapped as soon as they are freed, so that every call returns
// them to the system. They get no huge-page advice: faulting in huge pages
// makes the kernel compact memory first, which costs more than it saves
// once other work has fragmented it.
constexpr size_t kMapMin = size_t(2) << 20;

size_t page_size() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t page_round(size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

void *allocate_bytes(size_t n) {
    if (n < kMapMin) {
        void *p = std::malloc(n ? n : 1);
        if (!p) throw std::bad_alloc();
        layer_memory_add(n);
        return p;
    }
    const size_t len = page_round(n);
    if (len < n) throw std::bad_alloc();
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    layer_memory_add(len);
    return m;
}

void free_bytes(void *p, size_t n) {
    if (!p) return;
    if (n < kMapMin) {
        std::free(p);
        layer_memory_sub(n);
    } else {
        munmap(p, page_round(n));
        layer_memory_sub(page_round(n));
    }
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Faults in the whole pages of [p, p + n) for writing in one system call,
// much cheaper than one fault per page. Run by the thread that is about to
// write there, so that the workers share the cost. Kernels before 5.14 do
// not know the advice and fault page by page as usual.
void populate_for_writing(uint8_t *p, size_t n) {
    const uintptr_t page = page_size();
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
}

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

byte_buffer::byte_buffer(byte_buffer &&o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
}

byte_buffer &byte_buffer::operator=(byte_buffer &&o) noexcept {
    if (this != &o) {
        free_bytes(data_, capacity_);
        data_ = o.data_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    return *this;
}

byte_buffer::~byte_buffer() { free_bytes(data_, capacity_); }

void byte_buffer::reserve(size_t n) {
    if (n <= capacity_) return;
    uint8_t *p = static_cast<uint8_t *>(allocate_bytes(n));
    if (size_) std::memcpy(p, data_, size_);
    free_bytes(data_, capacity_);
    data_ = p;
    capacity_ = n;
}

void byte_buffer::clear() {
    free_bytes(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void encode_stream(const uint8_t *const raw[3], const size_t size[3], int preset,
                   uint8_t header, unsigned threads, std::vector<uint8_t> &out) {
    std::vector<block_job> jobs;
    for (int k = 0; k < 3; ++k) {
        const size_t block = block_size_for(preset, k, size[k]);
        for (size_t off = 0; off < size[k]; off += block)
            jobs.push_back(block_job{k, off, std::min(block, size[k] - off), nullptr});
    }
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

    // Thread count: never more than the blocks, one for small layers, and
    // no more than the memory budget holds for the largest blocks running at
    // once (a whole-layer block at level 9 needs a 64 MiB dictionary's
    // compressor, about 700 MiB, the next ones far less).
    if (size[0] + size[1] + size[2] < kSmallWork) threads = 1;
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, jobs.size())));
    if (threads > 1) {
        std::vector<uint64_t> need(jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i) {
            lzma_options_lzma opt = block_options(preset, jobs[i].size);
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            need[i] = lzma_raw_encoder_memusage(filters) + lzma_block_buffer_bound(jobs[i].size);
        }
        std::sort(need.begin(), need.end(), std::greater<uint64_t>());
        uint64_t used = need[0];
        unsigned fit = 1;
        while (fit < threads && used + need[fit] <= kEncoderMemoryBudget) used += need[fit++];
        threads = fit;
    }
    std::vector<std::unique_ptr<reusing_allocator>> memory(threads);
    for (auto &m : memory) m.reset(new reusing_allocator);
    run_jobs(threads, jobs.size(), [&](size_t i, unsigned worker) {
        block_job &job = jobs[order[i]];
        compress_block(raw[job.layer], preset, job, memory[worker]->hooks());
    });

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
}

int split_layers(const uint8_t *data, size_t size, layer_span spans[3], std::string &error) {
    size_t offset = 1;
    for (int k = 0; k < 3; ++k) {
        if (size - offset < 4) {
            error = "lossy stream ends inside the length of layer " + std::to_string(k);
            return k;
        }
        const uint32_t len = read_le32(data + offset);
        offset += 4;
        if (size - offset < len) {
            error = "lossy stream ends inside layer " + std::to_string(k) + ": " +
                    std::to_string(len) + " bytes announced, " + std::to_string(size - offset) +
                    " present";
            return k;
        }
        spans[k].begin = offset;
        spans[k].len = len;
        offset += len;
    }
    return 3;
}

namespace {

// One block of a layer that is one .xz stream, located through the stream's
// index: `in` covers its header, data, padding and check.
struct xz_block {
    int layer;
    const uint8_t *in;
    size_t in_size;      // total size: header to check, padding included
    lzma_vli unpadded;   // the index's unpadded size
    uint64_t out_offset, out_size;
};

// Frees an index through the allocator it was made with.
struct index_owner {
    lzma_index *index = nullptr;
    const lzma_allocator *allocator = nullptr;
    ~index_owner() { lzma_index_end(index, allocator); }
};

// Appends the blocks of `in` to `blocks` when it is exactly one .xz stream
// whose header, index and footer agree and whose sizes add up to `len`;
// false otherwise, `blocks` as it was. Every block's own content is verified
// when it is decoded. The listing costs memory of the order of `len`: the
// index's record count is read first, and a layer of more blocks than it has
// bytes for their records is left to the general decoder. Throws
// std::bad_alloc when memory runs out.
bool list_xz_blocks(const uint8_t *in, size_t len, int layer, const lzma_allocator *allocator,
                    lzma_stream_flags &flags, std::vector<xz_block> &blocks) {
    if (len < 2 * LZMA_STREAM_HEADER_SIZE) return false;
    lzma_stream_flags footer;
    if (lzma_stream_header_decode(&flags, in) != LZMA_OK ||
        lzma_stream_footer_decode(&footer, in + len - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        lzma_stream_flags_compare(&flags, &footer) != LZMA_OK)
        return false;
    const size_t body = len - 2 * LZMA_STREAM_HEADER_SIZE;
    if (footer.backward_size > body) return false;
    const size_t index_end = len - LZMA_STREAM_HEADER_SIZE;
    const size_t index_at = index_end - static_cast<size_t>(footer.backward_size);
    // The index: an indicator byte of 0, then the record count.
    lzma_vli records = 0;
    size_t pos = index_at + 1, vli_pos = 0;
    if (in[index_at] != 0 ||
        lzma_vli_decode(&records, &vli_pos, in, &pos, index_end) != LZMA_STREAM_END)
        return false;
    if (records > (len + 64) / sizeof(xz_block)) return false;
    index_owner index;
    index.allocator = allocator;
    uint64_t memlimit = lzma_index_memusage(1, records);
    pos = index_at;
    if (lzma_index_buffer_decode(&index.index, &memlimit, allocator, in, &pos, index_end) !=
        LZMA_OK)
        return false;
    if (pos != index_end || lzma_index_size(index.index) != footer.backward_size ||
        LZMA_STREAM_HEADER_SIZE + lzma_index_total_size(index.index) != index_at)
        return false;
    const size_t first = blocks.size();
    blocks.reserve(first + static_cast<size_t>(lzma_index_block_count(index.index)));
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index.index);
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        const auto &b = iter.block;
        blocks.push_back(xz_block{layer, in + b.compressed_file_offset,
                                  static_cast<size_t>(b.total_size), b.unpadded_size,
                                  b.uncompressed_file_offset, b.uncompressed_size});
    }
    return true;
}

// The dictionary a block decodes with: no match reaches further back than
// the block's own output, so a larger one than that (which a damaged header
// may ask for, up to 4 GiB) would only cost memory.
uint64_t dictionary_for(uint64_t asked, uint64_t out_size) {
    return std::min<uint64_t>(asked, std::max<uint64_t>(out_size, LZMA_DICT_SIZE_MIN));
}

// Decodes one block: its header (the sizes it records must match the
// index), data, padding and check. Bytes of the layer before `need` go to
// `out` (the layer's start), the rest to `discard` and are dropped. The
// largest dictionary used so far is kept in `dictionary`.
bool decode_xz_block(const xz_block &blk, lzma_check check, uint8_t *out, uint64_t need,
                     lzma_stream &strm, uint8_t *discard, size_t discard_size,
                     uint64_t &dictionary) {
    if (blk.in_size == 0 || blk.in[0] == 0) return false;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    std::memset(&block, 0, sizeof block);
    block.version = 1;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(blk.in[0]);
    if (block.header_size > blk.in_size ||
        lzma_block_header_decode(&block, strm.allocator, blk.in) != LZMA_OK)
        return false;
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        if (filters[i].id == LZMA_FILTER_LZMA2) {
            auto *opt = static_cast<lzma_options_lzma *>(filters[i].options);
            opt->dict_size = static_cast<uint32_t>(dictionary_for(opt->dict_size, blk.out_size));
            dictionary = std::max<uint64_t>(dictionary, opt->dict_size);
        }
    bool ok = lzma_block_compressed_size(&block, blk.unpadded) == LZMA_OK &&
              (block.uncompressed_size == LZMA_VLI_UNKNOWN ||
               block.uncompressed_size == blk.out_size);
    block.uncompressed_size = blk.out_size;
    ok = ok && lzma_block_decoder(&strm, &block) == LZMA_OK;
    // The decoder keeps copies of the options: they go back to the allocator
    // that made them.
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        strm.allocator->free(strm.allocator->opaque, filters[i].options);
    if (!ok) return false;
    strm.next_in = blk.in + block.header_size;
    strm.avail_in = blk.in_size - block.header_size;
    const uint64_t keep_end = std::min(need, blk.out_offset + blk.out_size);
    if (blk.out_offset < keep_end)
        populate_for_writing(out + blk.out_offset, static_cast<size_t>(keep_end - blk.out_offset));
    uint64_t at = blk.out_offset;  // where in the layer the next byte belongs
    for (;;) {
        uint8_t *dst = discard;
        size_t room = discard_size;
        if (at < keep_end) {
            dst = out + at;
            room = static_cast<size_t>(keep_end - at);
        }
        strm.next_out = dst;
        strm.avail_out = room;
        const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
        at += static_cast<uint64_t>(strm.next_out - dst);
        if (r == LZMA_STREAM_END) return strm.avail_in == 0;
        if (r != LZMA_OK) return false;
    }
}

}  // namespace

void decode_xz_layers(const uint8_t *data, const layer_span *spans, int count,
                      const size_t need[3], unsigned threads, byte_buffer out[3], bool ok[3],
                      xz_decode_report *report) {
    // Every block of every layer is one job: each decodes straight into its
    // place in its layer, as the index says where that is.
    std::vector<xz_block> blocks;
    lzma_stream_flags flags[3];
    std::atomic<bool> failed[3];
    size_t compressed = 0;
    {
        reusing_allocator listing;
        for (int k = 0; k < count; ++k) {
            out[k].clear();
            const size_t first = blocks.size();
            bool listed = false;
            try {
                listed = list_xz_blocks(data + spans[k].begin, spans[k].len, k, listing.hooks(),
                                        flags[k], blocks);
                if (listed) {
                    uint64_t total = 0;
                    for (size_t i = first; i < blocks.size(); ++i) total += blocks[i].out_size;
                    const uint64_t keep = std::min<uint64_t>(total, need[k]);
                    out[k].reserve(static_cast<size_t>(keep));
                    out[k].set_size(static_cast<size_t>(keep));
                }
            } catch (const std::bad_alloc &) {
                // Left to the general decoder, which has its own say on memory.
                listed = false;
                out[k].clear();
            }
            if (!listed) blocks.resize(first);
            failed[k] = !listed;
            compressed += spans[k].len;
        }
    }
    for (int k = count; k < 3; ++k) failed[k] = true;

    // Longest work first. Decoding a block costs about as much per byte it
    // reads as per 32 bytes it writes (dense layers are slow per byte in,
    // layers of zeros are bound by what they write).
    const auto work = [](const xz_block &b) { return 32 * uint64_t(b.in_size) + b.out_size; };
    std::vector<size_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return work(blocks[a]) > work(blocks[b]);
    });
    if (compressed < kSmallWork) threads = 1;
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, blocks.size())));

    // Each worker keeps one decoder (whose dictionary liblzma keeps from block
    // to block while its size stays the same) and a buffer for the bytes past
    // what the image needs.
    struct worker_state {
        reusing_allocator memory;
        lzma_stream strm = LZMA_STREAM_INIT;
        std::unique_ptr<uint8_t[]> discard{new uint8_t[kDiscard]};
        uint64_t dictionary = 0;
        worker_state() { strm.allocator = memory.hooks(); }
        ~worker_state() { lzma_end(&strm); }
    };
    std::vector<std::unique_ptr<worker_state>> workers(threads);
    for (auto &w : workers) w.reset(new worker_state);
    run_jobs(threads, blocks.size(), [&](size_t i, unsigned worker) {
        const xz_block &blk = blocks[order[i]];
        if (failed[blk.layer]) return;
        worker_state &state = *workers[worker];
        if (!decode_xz_block(blk, flags[blk.layer].check, out[blk.layer].data(),
                             out[blk.layer].size(), state.strm, state.discard.get(), kDiscard,
                             state.dictionary))
            failed[blk.layer] = true;
    });
    if (report) {
        report->workers = threads;
        report->largest_dictionary = 0;
        for (const auto &w : workers)
            report->largest_dictionary = std::max(report->largest_dictionary, w->dictionary);
    }
    for (int k = 0; k < count; ++k) {
        ok[k] = !failed[k];
        if (!ok[k]) out[k].clear();
    }
}

}  // namespace ruxa
