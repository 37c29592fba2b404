// .xz decoding of the lossy stream's layers: every layer that is exactly
// one .xz stream decoded block by block on the call's worker threads
// (workers.h), each block into a buffer of its own that grows as its output
// comes, the blocks joined into the layer once all have decoded. Plain C++
// over pointers and sizes, on liblzma; layers it refuses are left to the
// caller's fallback decoder.
#ifndef RUXA_XZ_DECODE_H
#define RUXA_XZ_DECODE_H

#include <cstddef>
#include <cstdint>

#include "framing.h"
#include "layer_memory.h"
#include "memory_budget.h"
#include "status.h"
#include "stop.h"

namespace ruxa {

// What one decode_xz_layers call used: its worker threads, the largest
// LZMA2 dictionary any of them decoded with, and the memory it reserved (or
// would have needed on one worker, when that was too large).
struct xz_decode_report {
    unsigned workers = 0;
    uint64_t largest_dictionary = 0;
    uint64_t memory_needed = 0;
};

// One layer as decode_xz_layers leaves it: decoded, its first bytes kept in
// `bytes`, or left to the caller's fallback decoder (`bytes` empty), and then
// marked `corrupt` when that decoder refuses it as corrupt data.
struct native_layer {
    byte_buffer bytes;
    bool decoded = false, corrupt = false;
};

// Decodes the `count` layers of one lossy stream that are each exactly one
// .xz stream (stream header, blocks, index and footer all consistent, and
// nothing after the footer), keeping each layer's first need[k] bytes in
// out[k].bytes. Every block of every layer is decoded on its own, into a
// buffer of its own that grows as its output comes, on up to `threads`
// threads, and a layer's blocks are joined (their pages moved, not copied)
// once they all decoded; bytes past need[k] are decoded and dropped so that
// every check still runs. out[k] is not `decoded` for a layer that is
// anything else (other formats, concatenated streams, trailing bytes, any
// damage, an index that claims more for a block than its bytes can decode
// to): such layers are left to the caller's fallback decoder, and so is a
// layer whose listing, buffers or blocks find no memory (other failures of
// memory throw std::bad_alloc).
// out[k].corrupt marks a refused layer that the fallback decoder (liblzma's
// stream decoder, reading the layer as lzma.decompress does) refuses as
// corrupt data (LZMA_DATA_ERROR): its first refused block, after blocks
// that all decoded, is read once more the way that decoder reads it. A
// layer's blocks after a refused one are not decoded.
//
// Memory: besides out[k], each worker holds one decoder whose dictionary is
// at most the largest block it decodes (and what a dictionary of the next
// block can reuse of it), plus 256 KiB for bytes past `need`; listing a
// layer's blocks costs memory of the order of the layer's own bytes. Once the
// blocks are listed, the kept layers and the workers (each with a dictionary
// of the largest block) are reserved through `memory`, on fewer workers when
// all of them would never fit the budget; when the decoding ends the hold
// keeps the layers alone. Returns ok; too_large when one worker would not
// fit either; stopped when `stop` ended the wait or the decoding (out[k] is
// not to be used then). A layer given up (refused, or without memory)
// returns its share of the hold at once, while the other layers decode.
// Everything else is returned before the call ends.
// `report`, when given, receives what was used.
call_status decode_xz_layers(const uint8_t *data, const layer_span *spans, int count,
                             const size_t need[3], unsigned threads, stop_token &stop,
                             memory_hold &memory, native_layer out[3],
                             xz_decode_report *report = nullptr);

}  // namespace ruxa

#endif
