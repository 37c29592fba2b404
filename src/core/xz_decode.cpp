// .xz decoding of the lossy stream's layers: each layer that is one .xz
// stream listed through its index and decoded block by block.
#include "xz_decode.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "memory_budget.h"
#include "page_advice.h"
#include "stop.h"
#include "workers.h"

namespace ruxa {

namespace {

// Decoded bytes past what the image needs land here and are dropped, in
// pieces of this size. The fuzz targets shrink it with RUXA_DISCARD: under
// AddressSanitizer every allocation this large is a mapping of its own, which
// would cost more than the decode of a small input.
#ifndef RUXA_DISCARD
#define RUXA_DISCARD (size_t(256) << 10)
#endif
constexpr size_t kDiscard = RUXA_DISCARD;

// Output asked of liblzma between two looks at the stop token.
constexpr size_t kDecodeSlice = size_t(1) << 20;

// The kept output of a block is faulted in this many bytes at a time.
constexpr size_t kPopulateStep = size_t(4) << 20;

// What a worker holds besides its dictionary: the rest of its decoder and
// the buffer for dropped bytes.
constexpr uint64_t kWorkerExtra = (uint64_t(1) << 20) + kDiscard;

// One block of a layer that is one .xz stream, located through the stream's
// index: `in` covers its header, data, padding and check.
struct xz_block {
    int layer;
    const uint8_t *in;
    size_t in_size;     // total size: header to check, padding included
    lzma_vli unpadded;  // the index's unpadded size
    uint64_t out_offset, out_size;
    uint64_t dictionary;       // what its decoder allocates for the dictionary
    const uint8_t *layer_end;  // the end of the layer's stream
};

// Frees an index through the allocator it was made with.
struct index_owner {
    lzma_index *index = nullptr;
    const lzma_allocator *allocator = nullptr;
    ~index_owner() { lzma_index_end(index, allocator); }
};

// The dictionary a block decodes with: no match reaches further back than
// the block's own output, so a larger one than that (which a damaged header
// may ask for, up to 4 GiB) would only cost memory.
uint64_t dictionary_for(uint64_t asked, uint64_t out_size) {
    return std::min<uint64_t>(asked, std::max<uint64_t>(out_size, LZMA_DICT_SIZE_MIN));
}

// The most that a block of `in_size` bytes can decode to. Its filters end
// in LZMA2 (the others keep sizes), whose data is a run of chunks: an
// uncompressed chunk gives at most its own bytes, an LZMA chunk at most
// 2 MiB from at least 6 bytes (control byte, sizes, one byte of data).
uint64_t most_output(uint64_t in_size) {
    constexpr uint64_t kChunkOutput = uint64_t(1) << 21, kChunkInput = 6;
    return (in_size / kChunkInput + 1) * kChunkOutput;
}

// Reads the block header at `in` (`available` bytes from there on) into
// `block`, its filters into `filters`, whose options `allocator` makes
// (free_options returns them). LZMA_OK; LZMA_MEM_ERROR when memory ran out;
// another error for a header that does not decode or fit.
lzma_ret read_block_header(const uint8_t *in, size_t available, lzma_check check,
                           const lzma_allocator *allocator, lzma_block &block,
                           lzma_filter *filters) {
    if (available == 0 || in[0] == 0) return LZMA_DATA_ERROR;
    std::memset(&block, 0, sizeof block);
    block.version = 1;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(in[0]);
    if (block.header_size > available) return LZMA_DATA_ERROR;
    return lzma_block_header_decode(&block, allocator, in);
}

// Cuts each LZMA2 dictionary of `filters` to dictionary_for a block of
// `out_size` bytes; returns the largest dictionary they then ask for.
uint64_t cut_dictionaries(lzma_filter *filters, uint64_t out_size) {
    uint64_t largest = LZMA_DICT_SIZE_MIN;
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        if (filters[i].id == LZMA_FILTER_LZMA2) {
            auto *opt = static_cast<lzma_options_lzma *>(filters[i].options);
            opt->dict_size = static_cast<uint32_t>(dictionary_for(opt->dict_size, out_size));
            largest = std::max<uint64_t>(largest, opt->dict_size);
        }
    return largest;
}

void free_options(lzma_filter *filters, const lzma_allocator *allocator) {
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        allocator->free(allocator->opaque, filters[i].options);
}

// Appends the blocks of `in` to `blocks` when it is exactly one .xz stream
// whose header, index and footer agree and whose sizes add up to `len`;
// false otherwise, `blocks` then to be cut back by the caller. Each block's
// header gives the dictionary its decoder needs; its whole content, header
// included, is verified when it is decoded (a header that does not decode is
// refused then). The listing costs memory of the order of `len`: the
// index's record count is read first, and a layer of more blocks than it has
// bytes for their records is left to the fallback decoder, as is one whose
// index claims more output for a block than its bytes can decode to
// (most_output): no claim, and no dictionary cut to one, costs more memory
// than the stream's own bytes could fill. Throws std::bad_alloc when memory
// runs out.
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
        if (b.uncompressed_size > most_output(b.total_size)) return false;
        blocks.push_back(xz_block{layer, in + b.compressed_file_offset,
                                  static_cast<size_t>(b.total_size), b.unpadded_size,
                                  b.uncompressed_file_offset, b.uncompressed_size,
                                  LZMA_DICT_SIZE_MIN, in + len});
        // The dictionary its header asks for, so that the memory of the
        // decoding is known before it starts.
        xz_block &blk = blocks.back();
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block;
        const lzma_ret r =
            read_block_header(blk.in, blk.in_size, flags.check, allocator, block, filters);
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (r != LZMA_OK) continue;
        blk.dictionary = cut_dictionaries(filters, blk.out_size);
        free_options(filters, allocator);
    }
    return true;
}

// A failed liblzma call as a job's status.
job_status status_of(lzma_ret r) {
    return r == LZMA_MEM_ERROR ? job_status::no_memory : job_status::refused;
}

// Decodes block `index` of the listing: its header (the sizes it records
// must match the index), data, padding and check. Its bytes before the
// layer's `need` go to `kept`, the block's own buffer, which grows as the
// output comes (so that address space follows what the block really gives,
// whatever the index claims); the rest go to `discard` and are dropped, as
// do all bytes once the layer is refused (`first_refused` set: `kept` is
// then given back at once). The largest dictionary used so far is kept in
// `dictionary`. Output comes in slices, with a look before each at `stop`
// and at `first_refused`: stopped when the call was stopped or an earlier
// block of the layer than `index` was refused. Refused when its content is
// wrong, no_memory when memory ran out.
job_status decode_xz_block(const xz_block &blk, size_t index,
                           const std::atomic<size_t> &first_refused, lzma_check check,
                           byte_buffer &kept, uint64_t need, lzma_stream &strm, uint8_t *discard,
                           size_t discard_size, uint64_t &dictionary, stop_token &stop) noexcept {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    lzma_ret r = read_block_header(blk.in, blk.in_size, check, strm.allocator, block, filters);
    if (r != LZMA_OK) return status_of(r);
    dictionary = std::max(dictionary, cut_dictionaries(filters, blk.out_size));
    const bool sizes_agree =
        lzma_block_compressed_size(&block, blk.unpadded) == LZMA_OK &&
        (block.uncompressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == blk.out_size);
    block.uncompressed_size = blk.out_size;
    r = sizes_agree ? lzma_block_decoder(&strm, &block) : LZMA_DATA_ERROR;
    // The decoder keeps copies of the options: they go back to the allocator
    // that made them.
    free_options(filters, strm.allocator);
    if (r != LZMA_OK) return status_of(r);
    strm.next_in = blk.in + block.header_size;
    strm.avail_in = blk.in_size - block.header_size;
    const uint64_t keep_end = std::min(need, blk.out_offset + blk.out_size);
    uint64_t at = blk.out_offset;  // where in the layer the next byte belongs
    uint64_t populated = at;       // the kept bytes faulted in so far end here
    for (;;) {
        const size_t first = first_refused.load(std::memory_order_relaxed);
        if (stop.look() || first < index) return job_status::stopped;
        if (first != SIZE_MAX) kept.clear();
        uint8_t *dst = discard;
        size_t room = discard_size;
        if (at < keep_end && first == SIZE_MAX) {
            // The output is mapped and faulted in one step ahead of the
            // decoder, so that a block whose data fails early costs little
            // memory and address space whatever size the index claims.
            if (at == populated) {
                populated = std::min(keep_end, at + kPopulateStep);
                const size_t from = static_cast<size_t>(at - blk.out_offset);
                if (!kept.try_reserve(static_cast<size_t>(populated - blk.out_offset)))
                    return job_status::no_memory;
                populate_for_writing(kept.data() + from, static_cast<size_t>(populated - at));
            }
            dst = kept.data() + (at - blk.out_offset);
            room = static_cast<size_t>(std::min<uint64_t>(populated - at, kDecodeSlice));
        }
        strm.next_out = dst;
        strm.avail_out = room;
        r = lzma_code(&strm, LZMA_FINISH);
        at += static_cast<uint64_t>(strm.next_out - dst);
        if (dst != discard) kept.set_size(static_cast<size_t>(at - blk.out_offset));
        if (r == LZMA_STREAM_END && strm.avail_in == 0) return job_status::ok;
        if (r != LZMA_OK) return status_of(r);
    }
}

// Whether the fallback decoder (liblzma's stream decoder, as the interpreter's
// lzma module runs it) refuses the block `blk` as corrupt data, when every
// block before it decoded: it reads the block with only what its header
// says (no sizes from the index) and goes on into the rest of the layer's
// stream. LZMA_DATA_ERROR when it refuses the block's header or content so;
// anything else (LZMA_OK when it passes the block, when the block holds more
// than the index says, or when `stop` ends the reading) leaves the verdict
// to the fallback decoder itself. The reading decodes one byte more than the
// index claims with a dictionary of that size, which gives those bytes
// exactly as the header's own dictionary would; it runs on `strm` (a
// worker's decoder, done with its blocks) and drops its output into
// `discard`. Runs on the calling thread, which looks at `stop` between
// slices.
lzma_ret predict_fallback_refusal(const xz_block &blk, lzma_check check, lzma_stream &strm,
                                  uint8_t *discard, size_t discard_size,
                                  stop_token &stop) noexcept {
    if (blk.in[0] == 0) return LZMA_OK;  // it would read an index here
    const size_t available = static_cast<size_t>(blk.layer_end - blk.in);
    if (lzma_block_header_size_decode(blk.in[0]) > available) return LZMA_OK;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    lzma_ret r = read_block_header(blk.in, available, check, strm.allocator, block, filters);
    if (r != LZMA_OK) return r;
    const uint64_t most = blk.out_size + 1;
    cut_dictionaries(filters, most);
    r = lzma_block_decoder(&strm, &block);
    free_options(filters, strm.allocator);
    strm.next_in = blk.in + block.header_size;
    strm.avail_in = available - block.header_size;
    uint64_t decoded = 0;
    while (r == LZMA_OK && decoded < most) {
        if (stop.look()) break;
        const size_t room = static_cast<size_t>(std::min<uint64_t>(discard_size, most - decoded));
        strm.next_out = discard;
        strm.avail_out = room;
        r = lzma_code(&strm, LZMA_RUN);
        decoded += room - strm.avail_out;
        if (r == LZMA_OK && strm.avail_in == 0 && strm.avail_out != 0) break;  // input used up
    }
    return r == LZMA_STREAM_END ? LZMA_OK : r;
}

}  // namespace

call_status decode_xz_layers(const uint8_t *data, const layer_span *spans, int count,
                             const size_t need[3], unsigned threads, stop_token &stop,
                             memory_hold &memory, native_layer out[3], xz_decode_report *report) {
    // Every block of every layer is one job: each decodes into a buffer of
    // its own, joined into its layer at the place the index gives once every
    // block of the layer has decoded.
    std::vector<xz_block> blocks;
    lzma_stream_flags flags[3];
    bool failed[3];
    uint64_t keep[3] = {0, 0, 0};
    uint64_t decoded = 0;  // what the listed blocks decode to, saturating
    {
        reusing_allocator listing;
        for (int k = 0; k < count; ++k) {
            out[k].bytes.clear();
            const size_t first = blocks.size();
            bool listed = false;
            try {
                listed = list_xz_blocks(data + spans[k].begin, spans[k].len, k, listing.hooks(),
                                        flags[k], blocks);
                if (listed) {
                    uint64_t total = 0;
                    for (size_t i = first; i < blocks.size(); ++i) total += blocks[i].out_size;
                    keep[k] = std::min<uint64_t>(total, need[k]);
                    if (__builtin_add_overflow(decoded, total, &decoded)) decoded = UINT64_MAX;
                }
            } catch (const std::bad_alloc &) {
                // Left to the fallback decoder, which has its own say on memory.
                listed = false;
            }
            if (!listed) blocks.resize(first);
            failed[k] = !listed;
        }
    }
    for (int k = count; k < 3; ++k) failed[k] = true;

    // Longest work first. Decoding a block costs about as much per byte it
    // reads as per 32 bytes it writes (dense layers are slow per byte in,
    // layers of zeros are bound by what they write).
    const std::vector<size_t> order = longest_first(blocks.size(), [&](size_t i) {
        return 32 * uint64_t(blocks[i].in_size) + blocks[i].out_size;
    });
    threads = threads_for_jobs(decoded, blocks.size(), threads);

    // The memory of the layers kept and of the workers, reserved before any
    // of it is allocated: each worker counted with the largest dictionary.
    uint64_t layers = 0, largest = 0;
    for (int k = 0; k < count; ++k) layers += keep[k];
    for (const xz_block &b : blocks) largest = std::max(largest, b.dictionary);
    const auto needs = [&](unsigned t) {
        return layers + (blocks.empty() ? 0 : t * (largest + kWorkerExtra));
    };
    const uint64_t budget = memory_budget();
    while (threads > 1 && needs(threads) > budget) --threads;
    if (report) report->memory_needed = needs(threads);
    const call_status reserved = memory.reserve(needs(threads), stop);
    if (reserved != call_status::ok) return reserved;
    // A layer given up (its first refused block, a buffer without memory)
    // gives its share back at once: the hold keeps the layers still kept and
    // the workers. Blocks that finished before their layer was given up are
    // freed with it; those still running free their own as they notice.
    std::mutex giving_up;  // guards given_up, done and the hold
    bool given_up[3] = {false, false, false};
    std::vector<byte_buffer> kept(blocks.size());
    std::vector<char> done(blocks.size(), 0);
    uint64_t holding = layers;
    const uint64_t for_workers = needs(threads) - layers;
    const auto give_up = [&](int k) noexcept {
        std::lock_guard<std::mutex> hold(giving_up);
        if (given_up[k]) return;
        given_up[k] = true;
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i].layer == k && done[i]) kept[i].clear();
        holding -= keep[k];
        memory.shrink_to(holding + for_workers);
    };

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
    // A layer's blocks are listed in stream order. Once one is refused, the
    // blocks after it in its layer are skipped or given up, and those before
    // it still decoded, so that the first refused block is known.
    std::vector<job_status> results(blocks.size(), job_status::stopped);
    std::atomic<size_t> first_refused[3];
    for (auto &first : first_refused) first = SIZE_MAX;
    const auto decode_block = [&](size_t i, unsigned worker) noexcept {
        const size_t index = order[i];
        const xz_block &blk = blocks[index];
        const int k = blk.layer;
        std::atomic<size_t> &first = first_refused[k];
        if (failed[k] || first.load() < index) return job_status::ok;
        worker_state &state = *workers[worker];
        results[index] =
            decode_xz_block(blk, index, first, flags[k].check, kept[index], need[k], state.strm,
                            state.discard.get(), kDiscard, state.dictionary, stop);
        if (results[index] == job_status::refused || results[index] == job_status::no_memory) {
            size_t now = first.load();
            while (index < now && !first.compare_exchange_weak(now, index)) {
            }
            kept[index].clear();
            give_up(k);
        } else {
            std::lock_guard<std::mutex> hold(giving_up);
            if (given_up[k]) kept[index].clear();
            done[index] = 1;
        }
        // A refused block concerns its own layer only: the other layers'
        // blocks go on.
        return job_status::ok;
    };
    const job_status ran = run_jobs(threads, blocks.size(), stop, decode_block);
    if (report) {
        report->workers = threads;
        report->largest_dictionary = 0;
        for (const auto &w : workers)
            report->largest_dictionary = std::max(report->largest_dictionary, w->dictionary);
    }
    // Each layer's blocks joined into one buffer, in stream order: the first
    // block's, grown at once to the whole layer (while it is still one
    // mapping, which is what remapping can grow), takes the pages of the
    // others. Until they have moved, the layer's address space is counted
    // twice, never more than twice what the blocks really decoded to.
    for (int k = 0; k < count; ++k) {
        if (failed[k] || first_refused[k] != SIZE_MAX || stop.stop_requested()) continue;
        byte_buffer &layer = out[k].bytes;
        bool joined = true;
        for (size_t i = 0; i < blocks.size() && joined; ++i) {
            if (blocks[i].layer != k || kept[i].size() == 0) continue;
            if (layer.capacity() == 0) {
                layer = std::move(kept[i]);
                joined = layer.try_reserve(static_cast<size_t>(keep[k]));
            } else {
                layer.append_taking(kept[i]);
            }
        }
        if (!joined || layer.size() != keep[k]) {
            layer.clear();
            failed[k] = true;  // left to the fallback decoder
            give_up(k);
        }
    }
    kept.clear();
    for (int k = 0; k < 3; ++k) out[k].decoded = out[k].corrupt = false;
    for (int k = 0; k < count; ++k) {
        const size_t first = first_refused[k];
        const bool ok = !failed[k] && first == SIZE_MAX;
        out[k].decoded = ok;
        // A block refused for its content, after blocks that all decoded:
        // the fallback decoder would stop there too, and says whether it
        // refuses it as corrupt data; a decoder that knows that refusal need
        // not decode the whole layer again to meet it.
        out[k].corrupt =
            !ok && !failed[k] && !stop.stop_requested() && results[first] == job_status::refused &&
            predict_fallback_refusal(blocks[first], flags[k].check, workers[0]->strm,
                                     workers[0]->discard.get(), kDiscard, stop) == LZMA_DATA_ERROR;
        if (!ok) out[k].bytes.clear();
    }
    workers.clear();
    // The layers still kept, and nothing for the workers.
    uint64_t kept_layers = 0;
    for (int k = 0; k < count; ++k)
        if (out[k].decoded) kept_layers += keep[k];
    memory.shrink_to(kept_layers);
    // Every job returns ok, so the run ends ok or stopped; a stop that came
    // after it (the corrupt-data check looks) stops the call too.
    if (ran != job_status::ok) return status_of(ran);
    return stop.stop_requested() ? call_status::stopped : call_status::ok;
}

}  // namespace ruxa
