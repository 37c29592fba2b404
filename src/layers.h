// The lossy stream's layers as .xz: the stream's framing, the compression
// of the three layers into one .xz stream each on the call's worker threads
// (workers.h), and the decoding of such layers back. Plain C++ over pointers
// and sizes, on liblzma; the binding layer does every check and every
// conversion of interpreter objects.
//
// Determinism. Each layer is cut into blocks whose sizes follow the preset,
// the layer and its length, and every block is compressed on its own, so the
// bytes depend only on the arguments, never on the thread count or the
// machine.
#ifndef RUXA_LAYERS_H
#define RUXA_LAYERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The layer-memory meter: bytes held right now by the layer buffers and by
// liblzma's coders and indexes (through the codec's own allocator), and the
// most held since the last reset. Counted for every call in the process;
// the fuzz harness and the memory tests read it.
void layer_memory_add(size_t n);
void layer_memory_sub(size_t n);
uint64_t layer_memory_in_use();
uint64_t layer_memory_peak();
void layer_memory_reset_peak();

// A growable byte buffer that never initialises what it will overwrite.
class byte_buffer {
  public:
    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    byte_buffer(byte_buffer &&o) noexcept;
    byte_buffer &operator=(byte_buffer &&o) noexcept;
    ~byte_buffer();

    // Makes room for at least n bytes in total (throws std::bad_alloc).
    void reserve(size_t n);
    void clear();
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    void set_size(size_t n) { size_ = n; }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// Compresses each of the three layers (raw[k], size[k] bytes) into one .xz
// stream (LZMA2 at `preset`, CRC64, blocks of block_size_for(preset, k,
// size[k]) bytes each with a dictionary no larger than itself) and writes the lossy stream
// into `out`: the header byte, then each layer's 32-bit little-endian length
// and bytes. All blocks of all layers share up to `threads` worker threads,
// the longest work first. Throws std::overflow_error("compressed layer is
// too large") for a layer of 2^32 bytes or more, std::bad_alloc when memory
// runs out.
void encode_stream(const uint8_t *const raw[3], const size_t size[3], int preset,
                   uint8_t header, unsigned threads, std::vector<uint8_t> &out);

// Position of one compressed layer inside a lossy stream.
struct layer_span {
    size_t begin = 0, len = 0;
};

// Reads the length fields of a lossy stream of `size` bytes (size >= 1).
// Returns how many layers are complete (0..3), fills their spans, and for
// fewer than three puts the refusal of the next layer into `error`.
int split_layers(const uint8_t *data, size_t size, layer_span spans[3], std::string &error);

// What one decode_xz_layers call used: its worker threads and the largest
// LZMA2 dictionary any of them decoded with.
struct xz_decode_report {
    unsigned workers = 0;
    uint64_t largest_dictionary = 0;
};

// Decodes the `count` layers of one lossy stream that are each exactly one
// .xz stream (stream header, blocks, index and footer all consistent, and
// nothing after the footer), keeping each layer's first need[k] bytes in
// out[k]. Every block of every layer is decoded on its own, straight into
// its place, on up to `threads` threads; bytes past need[k] are decoded and
// dropped so that every check still runs. ok[k] is false, with out[k]
// empty, for a layer that is anything else (other formats, concatenated
// streams, trailing bytes, any damage): such layers are left to the
// caller's general decoder, and so is a layer whose listing or buffer finds
// no memory (other failures of memory throw std::bad_alloc).
//
// Memory: besides out[k], each worker holds one decoder whose dictionary is
// at most the largest block it decodes (and what a dictionary of the next
// block can reuse of it), plus 256 KiB for bytes past `need`; listing a layer's blocks costs
// memory of the order of the layer's own bytes; everything is returned
// before the call ends. `report`, when given, receives what was used.
void decode_xz_layers(const uint8_t *data, const layer_span *spans, int count,
                      const size_t need[3], unsigned threads, byte_buffer out[3], bool ok[3],
                      xz_decode_report *report = nullptr);

}  // namespace ruxa

#endif
