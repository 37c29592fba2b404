// Memory for the lossy stream's layers: the layer-memory meter, buffers for
// whole layers that go back to the system as soon as they are freed, and the
// allocator that liblzma's coders and indexes use, shared by the .xz encoder
// and decoder. Every byte of all three is counted by the meter.
#ifndef RUXA_LAYER_MEMORY_H
#define RUXA_LAYER_MEMORY_H

#include <lzma.h>

#include <cstddef>
#include <cstdint>

namespace ruxa {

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

    // Makes room for at least n bytes in total, keeping the first size()
    // bytes (throws std::bad_alloc). A mapped buffer grows by remapping its
    // pages, without a copy, and may move.
    void reserve(size_t n);
    // reserve() that reports failure instead: false when memory ran out,
    // the buffer then unchanged. Never throws, so workers may grow their
    // own buffers.
    bool try_reserve(size_t n) noexcept;
    // Appends the size() bytes of `piece` after this buffer's, which must
    // have room for them, and leaves `piece` empty. Whole pages move from
    // one mapping to the other when this buffer's size is a whole number of
    // pages, else the bytes are copied.
    void append_taking(byte_buffer &piece) noexcept;
    void clear();
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void set_size(size_t n) { size_ = n; }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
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
// from C and from worker threads (workers.h), and allocate with malloc: the
// C++ runtime's nothrow operator new throws and catches inside. Every byte
// is counted by the layer-memory meter. Builds that test the reuse on small
// inputs (the fuzz target) lower kReuseMin with RUXA_REUSE_MIN.
#ifndef RUXA_REUSE_MIN
#define RUXA_REUSE_MIN (size_t(256) << 10)
#endif
class reusing_allocator {
  public:
    reusing_allocator();
    reusing_allocator(const reusing_allocator &) = delete;
    reusing_allocator &operator=(const reusing_allocator &) = delete;
    ~reusing_allocator();
    const lzma_allocator *hooks() const { return &hooks_; }

  private:
    static constexpr size_t kHeader = alignof(std::max_align_t);
    static constexpr size_t kReuseMin = RUXA_REUSE_MIN;
    static constexpr int kSpares = 8;
    struct spare {
        size_t size;
        void *piece;  // the header's address
    };

    static void *alloc(void *opaque, size_t nmemb, size_t size) noexcept;
    static void release(void *opaque, void *ptr) noexcept;
    void drop_spares() noexcept;

    lzma_allocator hooks_;
    spare spare_[kSpares];
    int spares_ = 0;
};

}  // namespace ruxa

#endif
