// Fails allocations of the layer codec and checks what follows.
// Built with the codec's core (CMakeLists.txt) for tests/test_robustness.py.
//
// The program replaces malloc and its kin, through which the codec's own
// memory, liblzma's (by the codec's allocator) and the C++ runtime's pass,
// and fails, for n = 1, 2, ... until a call needs fewer allocations:
//   nth            the n-th allocation of a call;
//   from           the n-th and every later one, on every thread;
//   workers-from   the n-th and every later one made on a worker thread
//                  (the calling thread's all succeed).
// For each n:
//   decoding   every layer comes back exact or refused (left to the fallback
//              decoder), or the call throws std::bad_alloc;
//   encoding   the call gives the stream it gives unhindered (a worker
//              thread that cannot start leaves its work to the others), or
//              throws std::bad_alloc;
// no exception is thrown on a worker thread (the C++ runtime would need
// memory for it there), and after the call nothing it allocated is still
// held. Prints one summary line per direction and way of failing; any other
// outcome exits with status 1.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/framing.h"
#include "core/layer_memory.h"
#include "core/memory_budget.h"
#include "core/xz_decode.h"
#include "core/xz_encode.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

enum class failing { none, nth, from, workers_from };

std::atomic<long> allocations{0}, fail_at{0}, live{0};
std::atomic<failing> mode{failing::none};
std::atomic<bool> thrown_on_worker{false};
pthread_t main_thread;

bool on_worker() { return !pthread_equal(pthread_self(), main_thread); }

// Whether this allocation fails; counts the allocations that may.
bool fails() {
    const failing m = mode.load();
    if (m == failing::none || (m == failing::workers_from && !on_worker())) return false;
    const long at = allocations.fetch_add(1) + 1, n = fail_at.load();
    if (m == failing::nth ? at != n : at < n) return false;
    errno = ENOMEM;
    return true;
}

void *allocate(size_t n) noexcept {
    void *p = std::malloc(n ? n : 1);
    if (p) live.fetch_add(1);
    return p;
}

void release(void *p) noexcept {
    if (!p) return;
    live.fetch_sub(1);
    std::free(p);
}

using throw_fn = void (*)(void *, void *, void (*)(void *));
throw_fn real_throw;

}  // namespace

extern "C" {
void *malloc(size_t n) { return fails() ? nullptr : __libc_malloc(n); }
void *calloc(size_t n, size_t m) { return fails() ? nullptr : __libc_calloc(n, m); }
void *realloc(void *p, size_t n) { return fails() ? nullptr : __libc_realloc(p, n); }
void free(void *p) { __libc_free(p); }
void *memalign(size_t a, size_t n) { return fails() ? nullptr : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

// Every throw passes here first.
void __cxa_throw(void *object, void *type, void (*destroy)(void *)) {
    if (on_worker()) thrown_on_worker = true;
    real_throw(object, type, destroy);
    std::abort();
}
}

// The C++ allocations are counted, so that a call's leftovers show.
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

const char *const kModeNames[] = {"", "nth", "from", "workers-from"};

bool fail(const char *what, failing m, long n) {
    std::fprintf(stderr, "%s, with allocation %ld failing (%s)\n", what, n,
                 kModeNames[static_cast<int>(m)]);
    return false;
}

// Starts failing as `m` says from allocation n on; finish() ends it and
// tells how many allocations could have failed.
void start(failing m, long n) {
    allocations = 0;
    fail_at = n;
    thrown_on_worker = false;
    mode = m;
}

long finish() {
    mode = failing::none;
    return allocations.load();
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

// The lossy stream of three layers compressed at level 2 on two workers.
void encode_layers(const uint8_t *const raw[3], const size_t size[3], std::vector<uint8_t> &out) {
    ruxa::stop_token stop;
    ruxa::encoder_plan plan;
    ruxa::plan_encoder(size, 2, nullptr, 2, UINT64_MAX, plan);
    ruxa::xz_layers layers;
    ruxa::encode_stream(raw, plan, stop, layers);
    ruxa::vector_sink sink(out);
    ruxa::write_stream(0x59, layers, sink);
}

bool sweep_encode(const uint8_t *const raw[3], const size_t size[3],
                  const std::vector<uint8_t> &want, failing m) {
    long raised = 0, n = 1;
    for (;; ++n) {
        const long before = live.load();
        std::vector<uint8_t> got;
        bool threw = false;
        start(m, n);
        try {
            encode_layers(raw, size, got);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        const long made = finish();
        if (thrown_on_worker) return fail("encoding threw on a worker thread", m, n);
        if (!threw && got != want) return fail("encoding gave another stream", m, n);
        std::vector<uint8_t>().swap(got);
        raised += threw;
        if (live != before || ruxa::layer_memory_in_use() != 0)
            return fail("encoding kept memory after the call", m, n);
        if (n > made) break;
    }
    std::printf("encode %s: %ld failure points, %ld raised, nothing kept\n",
                kModeNames[static_cast<int>(m)], n - 1, raised);
    return true;
}

bool sweep_decode(const std::vector<uint8_t> &stream, const std::vector<uint8_t> raw[3],
                  failing m) {
    const ruxa::framed_layers framing = ruxa::split_layers(stream.data(), stream.size());
    if (framing.complete != 3) return fail("the stream does not split", m, 0);
    const size_t need[3] = {raw[0].size(), raw[1].size(), raw[2].size()};
    long raised = 0, refused = 0, n = 1;
    for (;; ++n) {
        const long before = live.load();
        bool threw = false;
        long made;
        {
            ruxa::native_layer out[3];
            start(m, n);
            try {
                ruxa::stop_token stop;
                ruxa::memory_hold memory;
                if (ruxa::decode_xz_layers(stream.data(), framing.spans, 3, need, 2, stop, memory,
                                           out) != ruxa::call_status::ok)
                    return fail("decoding was not granted its memory", m, n);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            made = finish();
            if (thrown_on_worker) return fail("decoding threw on a worker thread", m, n);
            for (int k = 0; k < 3 && !threw; ++k) {
                const ruxa::byte_buffer &bytes = out[k].bytes;
                if (out[k].corrupt) return fail("an intact layer was found corrupt", m, n);
                if (!out[k].decoded) {
                    ++refused;
                    if (bytes.size() != 0) return fail("a refused layer kept bytes", m, n);
                } else if (bytes.size() != need[k] ||
                           std::memcmp(bytes.data(), raw[k].data(), need[k]) != 0) {
                    return fail("a decoded layer differs", m, n);
                }
            }
        }
        raised += threw;
        if (live != before || ruxa::layer_memory_in_use() != 0)
            return fail("decoding kept memory after the call", m, n);
        if (n > made) break;
    }
    std::printf("decode %s: %ld failure points, %ld layers refused, %ld raised, nothing kept\n",
                kModeNames[static_cast<int>(m)], n - 1, refused, raised);
    return true;
}

}  // namespace

int main() {
    main_thread = pthread_self();
    real_throw = reinterpret_cast<throw_fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!real_throw) return 1;
    // Layers 0 and 2 in one block each, layer 1 in two.
    const std::vector<uint8_t> raw[3] = {make_layer(size_t(256) << 10, 1),
                                         make_layer((size_t(4) << 20) + 4097, 2),
                                         make_layer(size_t(1) << 20, 3)};
    const uint8_t *const ptr[3] = {raw[0].data(), raw[1].data(), raw[2].data()};
    const size_t size[3] = {raw[0].size(), raw[1].size(), raw[2].size()};
    ruxa::memory_budget();  // read before any allocation fails
    std::vector<uint8_t> stream;
    encode_layers(ptr, size, stream);
    if (ruxa::layer_memory_in_use() != 0) {
        std::fprintf(stderr, "encoding kept memory after the call\n");
        return 1;
    }
    for (failing m : {failing::nth, failing::from, failing::workers_from})
        if (!sweep_decode(stream, raw, m) || !sweep_encode(ptr, size, stream, m)) return 1;
    return 0;
}
