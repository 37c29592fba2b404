// .xz encoding of the lossy stream's layers: blocks built from pieces
// encoded in parallel, and the stream written around the blocks.
#include "xz_encode.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "layer_memory.h"
#include "stop.h"
#include "workers.h"

namespace ruxa {

namespace {

// ok for LZMA_OK; failed, saying what liblzma could not do, for a refusal;
// std::bad_alloc thrown when liblzma found no memory.
call_status checked(lzma_ret r, const char *what) {
    if (r == LZMA_OK) return call_status::ok;
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    return call_status::failure(std::string("liblzma could not ") + what + " (error " +
                                std::to_string(static_cast<int>(r)) + ")");
}

// The options of a preset (lzma_lzma_preset's) with the dictionary cut down
// to `reach` bytes: no match reaches further back, so a larger one only
// costs memory.
lzma_options_lzma reaching(const lzma_options_lzma &preset, size_t reach) {
    lzma_options_lzma opt = preset;
    const size_t dict = std::max<size_t>(reach, LZMA_DICT_SIZE_MIN);
    if (dict < opt.dict_size) opt.dict_size = static_cast<uint32_t>(dict);
    return opt;
}

// LZMA2 options and the filter chain of LZMA2 alone that points at them.
struct lzma2_chain {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    explicit lzma2_chain(const lzma_options_lzma &options)
        : opt(options), filters{{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}} {}
    lzma2_chain(const lzma2_chain &) = delete;
    lzma2_chain &operator=(const lzma2_chain &) = delete;
};

// The largest LZMA2 data of n bytes: all of it in uncompressed chunks of at
// most 64 KiB with a 3-byte header each, then the end marker. A block
// header leaves room for a compressed size this large.
uint64_t lzma2_bound(uint64_t n) { return n + (n + 0xFFFF) / 0x10000 * 3 + 1; }

// Input given to a compressor between two looks at the stop token. Level
// 9's match finder takes up to about 8 us a byte of noise, so a slice costs
// at most some tens of milliseconds; liblzma's output does not depend on how
// its input is cut, and a call of lzma_code costs far less than a slice. A
// block's check (a whole layer's at level 9) reads its bytes in slices of
// kCheckSlice, about a millisecond.
constexpr size_t kEncodeSlice = size_t(4) << 10;
constexpr size_t kCheckSlice = size_t(1) << 20;

}  // namespace

// One block of one layer: its pieces (first_piece .. first_piece + pieces
// - 1) and the options its header gives (the dictionary cut to the block).
struct block_job {
    int layer;
    size_t offset, size, first_piece, pieces;
    lzma_options_lzma options;
};

// One piece of a block: where it lies in its layer and its encoder's options
// (the dictionary cut to overlap + size bytes, all that a match can reach).
struct piece_job {
    size_t block, offset, size, overlap;
    bool first, last;
    lzma_options_lzma options;
};

// What plan_encoder lists: the blocks and pieces of three layers in layer
// order, and the order in which the workers take the pieces.
struct encoder_jobs {
    std::vector<block_job> blocks;
    std::vector<piece_job> pieces;
    std::vector<size_t> order;
};

namespace {

// A block once its pieces are compressed: its check, its LZMA2 bytes (the
// pieces' together) and its header's size.
struct block_out {
    uint64_t crc = 0;
    uint64_t data = 0;
    uint32_t header_size = 0;
};

struct free_deleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

// A piece once compressed: its bytes, or how its compression failed.
struct piece_out {
    std::unique_ptr<uint8_t, free_deleter> bytes;
    size_t size = 0;
    lzma_ret status = LZMA_OK;
};

// The output room of a piece: at least its largest LZMA2 data.
size_t piece_room(const piece_job &p) { return lzma_block_buffer_bound(p.size); }

// Ends a coder through the allocator it was made with.
struct coder_owner {
    lzma_stream *strm;
    ~coder_owner() { lzma_end(strm); }
};

// Encodes piece `p` of `layer` on a worker thread as raw LZMA2, its
// encoder's dictionary seeded with the overlap (the bytes just before the
// piece), into `out`; the end-of-data marker (LZMA2's last byte, 0) is kept
// only for the block's last piece, so that the next piece's data continues
// the same LZMA2 data. The block's first piece also takes the block's check,
// into `block`.
// The encoder gets its input in slices, so that a stop ends it within one.
// Never throws, and allocates only with malloc (directly, or through
// `allocator`): what failed is kept in out.status.
job_status encode_piece(const uint8_t *layer, const block_job &b, block_out &block,
                        const piece_job &p, piece_out &out, const lzma_allocator *allocator,
                        stop_token &stop) noexcept {
    const auto failed = [&](lzma_ret r) {
        out.status = r;
        return r == LZMA_MEM_ERROR ? job_status::no_memory : job_status::refused;
    };
    if (p.first) {
        uint64_t crc = 0;
        for (size_t at = 0; at < b.size; at += kCheckSlice) {
            if (stop.look()) return job_status::stopped;
            crc = lzma_crc64(layer + b.offset + at, std::min(kCheckSlice, b.size - at), crc);
        }
        block.crc = crc;
    }
    lzma2_chain chain(p.options);
    lzma_options_lzma &opt = chain.opt;
    if (p.overlap > 0) {
        opt.preset_dict_size = static_cast<uint32_t>(std::min<size_t>(p.overlap, opt.dict_size));
        opt.preset_dict = layer + p.offset - opt.preset_dict_size;
    }
    const size_t room = piece_room(p);
    out.bytes.reset(static_cast<uint8_t *>(std::malloc(room)));
    if (!out.bytes) return failed(LZMA_MEM_ERROR);
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = allocator;
    coder_owner owner{&strm};
    lzma_ret r = lzma_raw_encoder(&strm, chain.filters);
    if (r != LZMA_OK) return failed(r);
    strm.next_out = out.bytes.get();
    strm.avail_out = room;
    const uint8_t *src = layer + p.offset;
    size_t fed = 0;
    while (r == LZMA_OK && strm.avail_out > 0) {
        if (stop.look()) return job_status::stopped;
        if (strm.avail_in == 0 && fed < p.size) {
            const size_t n = std::min(kEncodeSlice, p.size - fed);
            strm.next_in = src + fed;
            strm.avail_in = n;
            fed += n;
        }
        r = lzma_code(&strm, fed == p.size ? LZMA_FINISH : LZMA_RUN);
    }
    if (r != LZMA_STREAM_END) return failed(r == LZMA_OK ? LZMA_BUF_ERROR : r);
    const size_t pos = static_cast<size_t>(strm.next_out - out.bytes.get());
    if (pos == 0 || out.bytes.get()[pos - 1] != 0) return failed(LZMA_PROG_ERROR);  // no end marker
    out.size = p.last ? pos : pos - 1;
    return job_status::ok;
}

// The block's header options: the dictionary the block's data may use.
struct block_header {
    lzma2_chain chain;
    lzma_block block;
    block_header(const block_job &job, uint64_t data) : chain(job.options) {
        std::memset(&block, 0, sizeof block);
        block.version = 0;
        block.check = LZMA_CHECK_CRC64;
        block.filters = chain.filters;
        block.uncompressed_size = job.size;
        // Room for the largest compressed size the block can have.
        block.compressed_size = std::max<uint64_t>(lzma2_bound(job.size), data);
    }
};

// Owns one .xz stream index while a layer is assembled.
struct stream_index {
    lzma_index *idx = nullptr;
    ~stream_index() { lzma_index_end(idx, nullptr); }
};

}  // namespace

block_layout layout_for(int preset, int layer, size_t length) {
    const size_t whole = std::max<size_t>(length, 1);
    // Level 9: one block of one piece per layer. A layer's channels follow
    // one another, and most of what the 64 MiB dictionary gains over a
    // block's is the match of each channel against the one before (the same
    // structure, a channel's length back); in layers of repeated content
    // (textures, screenshots) it is everything. Any cut loses that, several
    // percent on ordinary colour photographs. Pieces would keep it only with
    // the whole dictionary as overlap, which level 9's match finder reads
    // byte by byte: more work in all than the three layers side by side.
    if (preset >= 9) return {whole, whole, 1};
    // Level 2 reaches 2 MiB back. Layer 0 (coarse bands, dense, the costliest
    // per byte) of up to four such reaches holds channels that lie within
    // reach of each other, and a cut there costs percents: it stays whole.
    // Longer, its channels lie beyond the reach anyway, and 4 MiB blocks cost
    // only their starts. Layers 1 and 2 (details, mostly zeros) pay for each
    // block's start alone; layer 2 gets the larger blocks.
    size_t block;
    if (layer == 0)
        block = length <= kLevel2WholeLayer0 ? whole : size_t(4) << 20;
    else
        block = layer == 1 ? size_t(4) << 20 : size_t(8) << 20;
    // Pieces, layer 0 only: 1.5 MiB each, seeded with the 2 MiB before them
    // (all that level 2 reaches), so that the dense coarse bands, up to half
    // the work, spread over several workers. Each piece starts its
    // probabilities afresh (0.3-0.8 KB in all), and seeding costs level 2's
    // match finder little. Layers 1 and 2 are cheap per byte, and their
    // blocks are already small enough for many workers: a piece there would
    // cost as much size as a block start and gain little time.
    if (layer == 0) return {block, std::min(kLevel2Layer0Piece, block), kLevel2Overlap};
    return {block, block, 1};
}

encoder_plan::encoder_plan() = default;
encoder_plan::~encoder_plan() = default;

call_status plan_encoder(const size_t size[3], int preset, const block_layout layout[3],
                         unsigned threads, uint64_t room, encoder_plan &plan) {
    const uint64_t layer_bytes = uint64_t(size[0]) + size[1] + size[2];
    lzma_options_lzma options{};
    if (layer_bytes > 0 && lzma_lzma_preset(&options, static_cast<uint32_t>(preset)))
        return call_status::failure("liblzma has no preset " + std::to_string(preset));
    std::unique_ptr<encoder_jobs> made(new encoder_jobs);
    std::vector<block_job> &blocks = made->blocks;
    std::vector<piece_job> &pieces = made->pieces;
    for (int k = 0; k < 3; ++k) {
        const block_layout lay = layout ? layout[k] : layout_for(preset, k, size[k]);
        for (size_t off = 0; off < size[k]; off += lay.block) {
            const size_t length = std::min(lay.block, size[k] - off);
            block_job b{k, off, length, pieces.size(), 0, reaching(options, length)};
            for (size_t at = 0; at < b.size; at += lay.piece) {
                const size_t n = std::min(lay.piece, b.size - at);
                const size_t overlap = std::min(lay.overlap, at);
                pieces.push_back(piece_job{blocks.size(), off + at, n, overlap, at == 0,
                                           at + n == b.size, reaching(options, overlap + n)});
            }
            b.pieces = pieces.size() - b.first_piece;
            blocks.push_back(b);
        }
    }
    // Longest work first, so that no long piece starts last. A byte of layer
    // 0 (the coarse bands, dense) costs the compressor several times one of
    // layer 1, and that several times one of layer 2 (fine details, mostly
    // zeros): the work of a piece is taken as its size times its layer's
    // weight.
    static const uint64_t weight[3] = {8, 3, 1};
    made->order = longest_first(pieces.size(), [&](size_t i) {
        return uint64_t(pieces[i].size) * weight[blocks[pieces[i].block].layer];
    });

    // Workers: never more than the pieces, one for small layers, no more
    // than kEncoderMemoryBudget holds for the largest pieces running at once
    // (a whole-layer piece at level 9 needs a 64 MiB dictionary's
    // compressor, about 700 MiB, the next ones far less), and fewer while
    // the whole compression would not fit `room`.
    threads = threads_for_jobs(layer_bytes, pieces.size(), threads);
    std::vector<uint64_t> coder(pieces.size()), need(pieces.size());
    uint64_t outputs = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const lzma2_chain chain(pieces[i].options);
        const uint64_t out = piece_room(pieces[i]);
        coder[i] = lzma_raw_encoder_memusage(chain.filters);
        need[i] = coder[i] + out;
        outputs += out;
    }
    std::sort(need.begin(), need.end(), std::greater<uint64_t>());
    std::sort(coder.begin(), coder.end(), std::greater<uint64_t>());
    // Every piece's output and the stream are held until the stream is
    // written, and one compressor per worker while they work.
    const auto holds = [&](unsigned workers) {
        uint64_t bytes = 2 * outputs;
        for (unsigned t = 0; t < workers; ++t) bytes += coder[t];
        return bytes;
    };
    unsigned workers = 1;
    if (!pieces.empty()) {
        uint64_t used = need[0];
        while (workers < threads && used + need[workers] <= kEncoderMemoryBudget)
            used += need[workers++];
        while (workers > 1 && holds(workers) > room) --workers;
    }
    plan.threads_ = workers;
    plan.bytes_ = pieces.empty() ? 0 : holds(workers);
    plan.jobs_ = std::move(made);
    return call_status::ok;
}

// The three layers' .xz streams as encode_stream leaves them: the plan's
// blocks and pieces, the pieces' data, each block's header options (its
// header size fixed while its compressed size was still unknown) and each
// layer's index and size.
struct xz_layers::parts {
    explicit parts(const encoder_jobs &planned)
        : jobs(planned), blocks(planned.blocks.size()), pieces(planned.pieces.size()),
          headers(planned.blocks.size()) {}
    const encoder_jobs &jobs;
    std::vector<block_out> blocks;
    std::vector<piece_out> pieces;
    std::vector<std::unique_ptr<block_header>> headers;
    stream_index index[3];
    size_t first_block[4] = {0, 0, 0, 0};  // layer k's blocks: first_block[k] ..
    uint64_t size[3] = {0, 0, 0};
};

xz_layers::xz_layers() = default;
xz_layers::~xz_layers() = default;

uint64_t xz_layers::size(int layer) const { return parts_ ? parts_->size[layer] : 0; }

call_status xz_layers::write(int layer, uint8_t *p) const {
    const parts &x = *parts_;
    lzma_stream_flags flags;
    std::memset(&flags, 0, sizeof flags);
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    call_status status = checked(lzma_stream_header_encode(&flags, p), "write a stream header");
    if (status != call_status::ok) return status;
    p += LZMA_STREAM_HEADER_SIZE;
    for (size_t j = x.first_block[layer]; j < x.first_block[layer + 1]; ++j) {
        const block_job &b = x.jobs.blocks[j];
        const block_out &done = x.blocks[j];
        status = checked(lzma_block_header_encode(&x.headers[j]->block, p), "write a block header");
        if (status != call_status::ok) return status;
        p += done.header_size;
        for (size_t i = 0; i < b.pieces; ++i) {
            const piece_out &piece = x.pieces[b.first_piece + i];
            std::memcpy(p, piece.bytes.get(), piece.size);
            p += piece.size;
        }
        const size_t pad = static_cast<size_t>((4 - (done.header_size + done.data) % 4) % 4);
        std::memset(p, 0, pad);
        p += pad;
        for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(done.crc >> (8 * i));
    }
    const lzma_index *index = x.index[layer].idx;
    const size_t index_size = static_cast<size_t>(lzma_index_size(index));
    size_t pos = 0;
    status = checked(lzma_index_buffer_encode(index, p, &pos, index_size), "write an index");
    if (status != call_status::ok) return status;
    p += index_size;
    flags.backward_size = index_size;
    return checked(lzma_stream_footer_encode(&flags, p), "write a stream footer");
}

call_status encode_stream(const uint8_t *const raw[3], const encoder_plan &plan, stop_token &stop,
                          xz_layers &out) {
    const encoder_jobs &jobs = plan.jobs();
    std::unique_ptr<xz_layers::parts> made(new xz_layers::parts(jobs));
    std::vector<block_out> &blocks = made->blocks;
    std::vector<piece_out> &pieces = made->pieces;
    std::vector<std::unique_ptr<reusing_allocator>> memory(plan.threads());
    for (auto &m : memory) m.reset(new reusing_allocator);
    const job_status ran =
        run_jobs(plan.threads(), pieces.size(), stop, [&](size_t i, unsigned worker) noexcept {
            const size_t piece = jobs.order[i];
            const piece_job &p = jobs.pieces[piece];
            const block_job &b = jobs.blocks[p.block];
            return encode_piece(raw[b.layer], b, blocks[p.block], p, pieces[piece],
                                memory[worker]->hooks(), stop);
        });
    // A piece that failed reports how; the run ends stopped otherwise.
    for (const piece_out &p : pieces) {
        const call_status failed = checked(p.status, "compress a piece");
        if (failed != call_status::ok) return failed;
    }
    if (ran != job_status::ok) return status_of(ran);

    // Each block's header and each layer's index, and so each layer's size.
    for (int k = 0; k < 3; ++k) {
        made->index[k].idx = lzma_index_init(nullptr);
        if (!made->index[k].idx) throw std::bad_alloc();
        made->size[k] = 2 * LZMA_STREAM_HEADER_SIZE;
    }
    for (size_t j = 0; j < blocks.size(); ++j) {
        const block_job &b = jobs.blocks[j];
        block_out &done = blocks[j];
        for (size_t i = 0; i < b.pieces; ++i) done.data += pieces[b.first_piece + i].size;
        made->headers[j].reset(new block_header(b, done.data));
        lzma_block &h = made->headers[j]->block;
        call_status status = checked(lzma_block_header_size(&h), "size a block header");
        if (status != call_status::ok) return status;
        done.header_size = h.header_size;
        h.compressed_size = done.data;
        const uint64_t unpadded = done.header_size + done.data + 8;
        status = checked(lzma_index_append(made->index[b.layer].idx, nullptr, unpadded, b.size),
                         "index a block");
        if (status != call_status::ok) return status;
        made->size[b.layer] += (unpadded + 3) / 4 * 4;
        made->first_block[b.layer + 1] = j + 1;
    }
    for (int k = 0; k < 3; ++k) {
        made->size[k] += lzma_index_size(made->index[k].idx);
        made->first_block[k + 1] = std::max(made->first_block[k + 1], made->first_block[k]);
    }
    out.parts_ = std::move(made);
    return call_status::ok;
}

}  // namespace ruxa
