// .xz encoding of the lossy stream's layers: each of the three layers
// compressed into one .xz stream, its blocks built from pieces encoded side
// by side on the call's worker threads (workers.h). Plain C++ over pointers
// and sizes, on liblzma.
//
// Blocks and pieces. A layer is cut into .xz blocks (the decoder's unit of
// work) and each block into pieces (the encoder's). Every piece is encoded
// by its own raw LZMA2 encoder whose preset dictionary is the overlap, the
// bytes of the block just before the piece, so that its matches reach back
// as the block's single encoder's would. Such an encoder starts with a chunk
// that resets the state and sets the properties but keeps the dictionary;
// the pieces' data, each end marker but the last dropped, concatenate into
// the block's LZMA2 data, which any LZMA2 decoder reads as one.
//
// Determinism. The layout (blocks, pieces, overlaps) follows the preset, the
// layer and its length alone, and every piece is encoded on its own, so the
// bytes depend only on the arguments, never on the thread count or the
// machine.
#ifndef RUXA_XZ_ENCODE_H
#define RUXA_XZ_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "status.h"
#include "stop.h"

namespace ruxa {

// How one layer is cut: blocks of `block` bytes, each cut into pieces of
// `piece` bytes (the last block and the last piece of a block hold what
// remains), each piece's encoder seeded with up to `overlap` bytes of its
// block before it (fewer near the block's start). Blocks and pieces of at
// least 1 byte.
struct block_layout {
    size_t block, piece, overlap;
};

// The layout of layer 0, 1 or 2, `length` bytes long, at an LZMA preset
// level (2 or 9). Level 9 keeps every layer in one block of one piece.
// Level 2 keeps layer 0 in one block up to kLevel2WholeLayer0 bytes and cuts
// it into 4 MiB blocks beyond, layer 1 into 4 MiB and layer 2 into 8 MiB
// blocks, and layer 0's blocks into pieces of kLevel2Layer0Piece bytes
// seeded with up to kLevel2Overlap bytes.
block_layout layout_for(int preset, int layer, size_t length);

// The longest layer 0 that level 2 keeps in one block: four times its
// dictionary, so that the channels of a three- or four-channel image lie
// within the dictionary's reach of each other.
constexpr size_t kLevel2WholeLayer0 = size_t(8) << 20;

// Level 2's pieces of layer 0, and the bytes before a piece that seed its
// encoder: level 2's whole dictionary.
constexpr size_t kLevel2Layer0Piece = size_t(3) << 19;
constexpr size_t kLevel2Overlap = size_t(2) << 20;

// The compressors of one call together hold no more than this: plan_encoder
// gives a preset whose workers would need more fewer workers.
constexpr uint64_t kEncoderMemoryBudget = uint64_t(1) << 30;

struct encoder_jobs;

// The compression of three layers, planned once before the layers exist
// (plan_encoder) and carried out by encode_stream: every block and piece of
// every layer, the order the workers take them in, how many workers, and the
// memory the compression then holds (one compressor per worker, a piece's,
// its dictionary cut to the piece and its overlap; every piece's output and
// the lossy stream written from them). A plan is used once plan_encoder has
// made it.
class encoder_plan {
  public:
    encoder_plan();
    ~encoder_plan();

    unsigned threads() const { return threads_; }
    uint64_t bytes() const { return bytes_; }
    const encoder_jobs &jobs() const { return *jobs_; }

  private:
    unsigned threads_ = 1;
    uint64_t bytes_ = 0;
    std::unique_ptr<encoder_jobs> jobs_;
    friend call_status plan_encoder(const size_t[3], int, const block_layout[3], unsigned, uint64_t,
                                    encoder_plan &);
};

// Plans the compression of three layers of size[k] bytes at an LZMA preset
// level (2 or 9), each laid out by layout[k] (layout_for's when null). Its
// workers, out of `threads`: never more than the pieces, one for small
// layers (threads_for_jobs), as many as kEncoderMemoryBudget holds for the
// compressors of the largest pieces, and fewer, down to one, while bytes()
// exceeds `room` (what the memory budget leaves the compression beside the
// caller's own reservation). Returns ok, or failed, with liblzma's message,
// when liblzma has no such preset.
call_status plan_encoder(const size_t size[3], int preset, const block_layout layout[3],
                         unsigned threads, uint64_t room, encoder_plan &plan);

class xz_layers;

// Compresses each of the three layers (raw[k], of the sizes `plan` was made
// for) into one .xz stream (LZMA2 at the plan's preset, CRC64, each block's
// header asking for a dictionary no larger than the block) held in `out`
// until it is written; `out` refers to `plan`, which must outlive it. All
// pieces of all layers share the plan's workers, the longest work first.
// Returns ok; stopped, with `out` untouched, when `stop` ends it; failed,
// with the message "liblzma could not <what> (error <code>)", when liblzma
// refuses the encoder's own options. Throws std::bad_alloc when memory runs
// out. The workers throw nothing: a piece that fails keeps its status, and
// the calling thread reports it after they are joined.
call_status encode_stream(const uint8_t *const raw[3], const encoder_plan &plan, stop_token &stop,
                          xz_layers &out);

// The three .xz streams of an encode_stream call: each layer's compressed
// pieces, block headers and index, written out as one stream on request
// (write_stream in framing.h writes the lossy stream around them).
class xz_layers {
  public:
    xz_layers();
    ~xz_layers();
    xz_layers(const xz_layers &) = delete;
    xz_layers &operator=(const xz_layers &) = delete;

    // Bytes of layer k's .xz stream (0 before encode_stream filled it).
    uint64_t size(int layer) const;
    // Writes layer k's .xz stream, size(layer) bytes, at `out`: the stream
    // header, its blocks in order (header, the pieces' data, padding,
    // CRC64), the index and the stream footer. Returns ok, or failed as
    // encode_stream does.
    call_status write(int layer, uint8_t *out) const;

  private:
    struct parts;
    std::unique_ptr<parts> parts_;
    friend call_status encode_stream(const uint8_t *const[3], const encoder_plan &, stop_token &,
                                     xz_layers &);
};

}  // namespace ruxa

#endif
