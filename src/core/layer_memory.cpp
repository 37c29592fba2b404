// Memory for the lossy stream's layers: the meter, layer buffers and the
// allocator of liblzma's coders.
#include "layer_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "page_advice.h"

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

// Layer buffers of this size and more are mapped on their own, in whole
// pages, and unmapped as soon as they are freed, so that every call returns
// them to the system. They get no huge-page advice: faulting in huge pages
// makes the kernel compact memory first, which costs more than it saves
// once other work has fragmented it. Builds that test mapped buffers on small
// inputs (the fuzz target) lower it with RUXA_MAP_MIN.
#ifndef RUXA_MAP_MIN
#define RUXA_MAP_MIN (size_t(2) << 20)
#endif
constexpr size_t kMapMin = RUXA_MAP_MIN;

// Whether mapped buffers grow and join by moving their pages (mremap).
// ThreadSanitizer does not see pages move: a range that one thread mapped
// and that later moves into another thread's buffer would look like a race
// between them, so its builds copy instead, with the same results.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMovePages = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMovePages = false;
#else
constexpr bool kMovePages = true;
#endif
#else
constexpr bool kMovePages = true;
#endif

size_t page_round(size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

// Whether a buffer of n bytes is a mapping of its own.
bool is_mapped(size_t n) { return n >= kMapMin; }

// n bytes of fresh memory, or null when there is none.
void *allocate_bytes(size_t n) noexcept {
    if (!is_mapped(n)) {
        void *p = std::malloc(n ? n : 1);
        if (p) layer_memory_add(n);
        return p;
    }
    const size_t len = page_round(n);
    if (len < n) return nullptr;
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    layer_memory_add(len);
    return m;
}

void free_bytes(void *p, size_t n) noexcept {
    if (!p) return;
    if (!is_mapped(n)) {
        std::free(p);
        layer_memory_sub(n);
    } else {
        munmap(p, page_round(n));
        layer_memory_sub(page_round(n));
    }
}

}  // namespace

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
    if (!try_reserve(n)) throw std::bad_alloc();
}

bool byte_buffer::try_reserve(size_t n) noexcept {
    if (n <= capacity_) return true;
    if (kMovePages && is_mapped(capacity_)) {
        // Mapped already: the pages are remapped, never copied.
        const size_t len = page_round(n), old = page_round(capacity_);
        if (len < n) return false;
        void *m = mremap(data_, old, len, MREMAP_MAYMOVE);
        if (m == MAP_FAILED) return false;
        layer_memory_add(len - old);
        data_ = static_cast<uint8_t *>(m);
        capacity_ = n;
        return true;
    }
    uint8_t *p = static_cast<uint8_t *>(allocate_bytes(n));
    if (!p) return false;
    if (size_) std::memcpy(p, data_, size_);
    free_bytes(data_, capacity_);
    data_ = p;
    capacity_ = n;
    return true;
}

void byte_buffer::append_taking(byte_buffer &piece) noexcept {
    const size_t n = piece.size_;
    const size_t whole = page_round(n);
    uint8_t *to = data_ + size_;
    // Moving the piece's pages takes whole pages of both mappings: the
    // piece's from its start, and this buffer's from a page boundary up to
    // no further than its own mapping reaches.
    const bool move = kMovePages && n > 0 && is_mapped(capacity_) && is_mapped(piece.capacity_) &&
                      size_ % page_size() == 0 && size_ + whole <= page_round(capacity_);
    if (move &&
        mremap(piece.data_, whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) {
        // The pages now belong to this buffer's mapping; the rest of the
        // piece's mapping is given back.
        const size_t mapped = page_round(piece.capacity_);
        if (mapped > whole) munmap(piece.data_ + whole, mapped - whole);
        layer_memory_sub(mapped);
        piece.data_ = nullptr;
        piece.size_ = piece.capacity_ = 0;
    } else {
        if (n) std::memcpy(to, piece.data_, n);
        piece.clear();
    }
    size_ += n;
}

void byte_buffer::clear() {
    free_bytes(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

reusing_allocator::reusing_allocator()
    : hooks_{&reusing_allocator::alloc, &reusing_allocator::release, this} {}

reusing_allocator::~reusing_allocator() { drop_spares(); }

void *reusing_allocator::alloc(void *opaque, size_t nmemb, size_t size) noexcept {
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
        piece = std::malloc(whole);
        if (!piece) return nullptr;
        layer_memory_add(whole);
    }
    *static_cast<size_t *>(piece) = n;
    return static_cast<char *>(piece) + kHeader;
}

void reusing_allocator::release(void *opaque, void *ptr) noexcept {
    if (!ptr) return;
    auto *self = static_cast<reusing_allocator *>(opaque);
    void *piece = static_cast<char *>(ptr) - kHeader;
    const size_t n = *static_cast<size_t *>(piece);
    if (n >= kReuseMin && self->spares_ < kSpares) {
        self->spare_[self->spares_++] = spare{n, piece};
        return;
    }
    std::free(piece);
    layer_memory_sub(n + kHeader);
}

void reusing_allocator::drop_spares() noexcept {
    while (spares_ > 0) {
        const spare &s = spare_[--spares_];
        std::free(s.piece);
        layer_memory_sub(s.size + kHeader);
    }
}

}  // namespace ruxa
