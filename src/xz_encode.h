// .xz encoding of the lossy stream's layers: each of the three layers
// compressed into one .xz stream, block by block on the call's worker
// threads (workers.h), and the stream written around them. Plain C++ over
// pointers and sizes, on liblzma.
//
// Determinism. Each layer is cut into blocks whose sizes follow the preset,
// the layer and its length, and every block is compressed on its own, so the
// bytes depend only on the arguments, never on the thread count or the
// machine.
#ifndef RUXA_XZ_ENCODE_H
#define RUXA_XZ_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stop.h"

namespace ruxa {

// Uncompressed bytes per .xz block of layer 0, 1 or 2, `length` bytes long,
// at an LZMA preset level (2 or 9); the last block holds what remains. A
// function of these arguments alone, so that the stream never depends on the
// machine. Level 9 keeps every layer in one block; level 2 keeps layer 0 in
// one block up to kLevel2WholeLayer0 bytes and cuts it into 4 MiB blocks
// beyond, layer 1 into 4 MiB and layer 2 into 8 MiB blocks.
size_t block_size_for(int preset, int layer, size_t length);

// The longest layer 0 that level 2 keeps in one block: four times its
// dictionary, so that the channels of a three- or four-channel image lie
// within the dictionary's reach of each other.
constexpr size_t kLevel2WholeLayer0 = size_t(8) << 20;

// The encoder's budget for compressor state across all its threads; a preset
// whose threads would need more runs on fewer threads.
constexpr uint64_t kEncoderMemoryBudget = uint64_t(1) << 30;

// The workers encode_stream uses for layers of these sizes out of `threads`
// (never more than their blocks, one for small layers, as many as
// kEncoderMemoryBudget holds), and the memory it then holds: one compressor
// per worker, every block's output and the stream written from them.
struct encoder_plan {
    unsigned threads;
    uint64_t bytes;
};
encoder_plan plan_encoder(const size_t size[3], int preset, unsigned threads);

// Compresses each of the three layers (raw[k], size[k] bytes) into one .xz
// stream (LZMA2 at `preset`, CRC64, blocks of block_size_for(preset, k,
// size[k]) bytes each with a dictionary no larger than itself) and writes the
// lossy stream into `out`: the header byte, then each layer's 32-bit
// little-endian length and bytes. All blocks of all layers share the
// workers plan_encoder gives for `threads`, the longest work first. Returns
// false, with `out` untouched, when `stop` ends it. Throws
// std::overflow_error("compressed layer is too large") for a layer of 2^32
// bytes or more, std::bad_alloc when memory runs out.
bool encode_stream(const uint8_t *const raw[3], const size_t size[3], int preset, uint8_t header,
                   unsigned threads, stop_token &stop, std::vector<uint8_t> &out);

}  // namespace ruxa

#endif
