// Fails every allocation of the layer codec in turn and checks what follows.
// Built from src/ by tests/test_robustness.py.
//
// The program replaces the global operator new, through which the codec's
// own memory and liblzma's (by the codec's allocator) pass, so that the n-th
// allocation of a call fails, for n = 1, 2, ... until a call needs fewer.
// For each n:
//   decoding   every layer comes back exact or refused (left to the general
//              decoder), or the call throws std::bad_alloc;
//   encoding   the call gives the stream it gives unhindered (a worker
//              thread that cannot start leaves its work to the others), or
//              throws std::bad_alloc;
// and after the call nothing it allocated is still held. Prints one summary
// line per direction; any other outcome exits with status 1.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framing.h"
#include "layer_memory.h"
#include "xz_decode.h"
#include "xz_encode.h"

namespace {

std::atomic<long> allocations{0}, fail_at{0}, live{0};

void *allocate(size_t n) noexcept {
    const long at = fail_at.load();
    if (at > 0 && allocations.fetch_add(1) + 1 == at) return nullptr;
    void *p = std::malloc(n ? n : 1);
    if (p) live.fetch_add(1);
    return p;
}

void release(void *p) noexcept {
    if (!p) return;
    live.fetch_sub(1);
    std::free(p);
}

}  // namespace

void *operator new(size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new(size_t n) {
    void *p = allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) {
    void *p = allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }

namespace {

bool fail(const char *what, long n) {
    std::fprintf(stderr, "%s, with allocation %ld failing\n", what, n);
    return false;
}

// Layers of a few blocks each at level 2: patterned bytes that compress.
std::vector<uint8_t> make_layer(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(i % 4099 == 0 ? x >> 24 : i % 251);
    }
    return v;
}

bool sweep_encode(const uint8_t *const raw[3], const size_t size[3],
                  const std::vector<uint8_t> &want) {
    long raised = 0, n = 1;
    for (;; ++n) {
        const long before = live.load();
        allocations = 0;
        fail_at = n;
        std::vector<uint8_t> got;
        bool threw = false;
        try {
            ruxa::stop_token stop;
            ruxa::encode_stream(raw, size, 2, 0x59, 2, stop, got);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        const long made = allocations.load();
        fail_at = 0;
        if (!threw && got != want) return fail("encoding gave another stream", n);
        std::vector<uint8_t>().swap(got);
        raised += threw;
        if (live != before || ruxa::layer_memory_in_use() != 0)
            return fail("encoding kept memory after the call", n);
        if (n > made) break;
    }
    std::printf("encode: %ld failed allocations, %ld raised, nothing kept\n", n - 1, raised);
    return true;
}

bool sweep_decode(const std::vector<uint8_t> &stream, const std::vector<uint8_t> raw[3]) {
    ruxa::layer_span spans[3];
    std::string error;
    if (ruxa::split_layers(stream.data(), stream.size(), spans, error) != 3)
        return fail("the stream does not split", 0);
    const size_t need[3] = {raw[0].size(), raw[1].size(), raw[2].size()};
    long raised = 0, refused = 0, n = 1;
    for (;; ++n) {
        const long before = live.load();
        allocations = 0;
        fail_at = n;
        bool threw = false, ok[3] = {false, false, false};
        {
            ruxa::byte_buffer out[3];
            try {
                ruxa::stop_token stop;
                ruxa::memory_hold memory;
                ruxa::decode_xz_layers(stream.data(), spans, 3, need, 2, stop, memory, out, ok);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            fail_at = 0;
            for (int k = 0; k < 3 && !threw; ++k) {
                if (!ok[k]) {
                    ++refused;
                    if (out[k].size() != 0) return fail("a refused layer kept bytes", n);
                } else if (out[k].size() != need[k] ||
                           std::memcmp(out[k].data(), raw[k].data(), need[k]) != 0) {
                    return fail("a decoded layer differs", n);
                }
            }
        }
        raised += threw;
        if (live != before || ruxa::layer_memory_in_use() != 0)
            return fail("decoding kept memory after the call", n);
        if (n > allocations.load()) break;
    }
    std::printf("decode: %ld failed allocations, %ld layers refused, %ld raised, nothing kept\n",
                n - 1, refused, raised);
    return true;
}

}  // namespace

int main() {
    // Layers 0 and 2 in one block each, layer 1 in two.
    const std::vector<uint8_t> raw[3] = {make_layer(size_t(256) << 10, 1),
                                         make_layer((size_t(4) << 20) + 4097, 2),
                                         make_layer(size_t(1) << 20, 3)};
    const uint8_t *const ptr[3] = {raw[0].data(), raw[1].data(), raw[2].data()};
    const size_t size[3] = {raw[0].size(), raw[1].size(), raw[2].size()};
    std::vector<uint8_t> stream;
    ruxa::stop_token stop;
    ruxa::encode_stream(ptr, size, 2, 0x59, 2, stop, stream);
    if (ruxa::layer_memory_in_use() != 0) {
        std::fprintf(stderr, "encoding kept memory after the call\n");
        return 1;
    }
    return sweep_decode(stream, raw) && sweep_encode(ptr, size, stream) ? 0 : 1;
}
