// Layers of the lossy stream through liblzma: block-parallel .xz encoding,
// concurrent decoding, and the per-channel band work around them.
#include "layers.h"

#include <lzma.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kernels.h"

namespace ruxa {

namespace {

// Runs fn(job, worker) for job = 0 .. jobs - 1 on the calling thread
// (worker 0) and up to threads - 1 workers (1, 2, ...) started for this call,
// each taking the next job in order; a worker's index lets it keep state of
// its own between jobs. The first exception stops the hand-out of jobs and is
// rethrown after the join. A worker that cannot be started leaves its jobs to
// the others.
template <class F>
void run_jobs(unsigned threads, size_t jobs, F &&fn) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&](unsigned worker) {
        while (!failed.load(std::memory_order_relaxed)) {
            const size_t j = next.fetch_add(1);
            if (j >= jobs) return;
            try {
                fn(j, worker);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    const size_t used = std::min<size_t>(threads, jobs);
    std::vector<std::thread> pool;
    try {
        pool.reserve(used > 0 ? used - 1 : 0);
        for (size_t i = 1; i < used; ++i) pool.emplace_back(work, static_cast<unsigned>(i));
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    work(0);
    for (std::thread &t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

unsigned detect_threads() {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    // RUXA_THREADS=N caps the count; anything but a positive decimal number
    // is ignored.
    const char *cap = std::getenv("RUXA_THREADS");
    if (cap && *cap) {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(cap, &end, 10);
        if (errno == 0 && *end == '\0' && v >= 1 && static_cast<unsigned long>(v) < n)
            n = static_cast<unsigned>(v);
    }
    return n;
}

// Layers of fewer bytes in total are compressed on the calling thread alone:
// starting workers would cost more than it gains.
constexpr size_t kSmallLayers = size_t(256) << 10;

// Compressed input handed to a decoder per call: liblzma's threaded decoder
// keeps to one core when it gets the whole input at once.
constexpr size_t kDecodePiece = size_t(1) << 20;

// Decoded bytes past what the image needs land here and are dropped.
constexpr size_t kDiscard = size_t(1) << 20;

// Memory that one layer's threaded decoder may use before it falls back to
// decoding on one thread.
constexpr uint64_t kDecoderThreadingBudget = uint64_t(256) << 20;

void check_lzma(lzma_ret r, const char *what) {
    if (r == LZMA_OK) return;
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    throw std::runtime_error(std::string("liblzma could not ") + what + " (error " +
                             std::to_string(static_cast<int>(r)) + ")");
}

// LZMA2 options of a preset with the dictionary cut down to the block: no
// match reaches across the block's start, so a larger one only costs memory.
lzma_options_lzma block_options(int preset, size_t block) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(preset)))
        throw std::runtime_error("liblzma has no preset " + std::to_string(preset));
    const size_t dict = std::max<size_t>(block, LZMA_DICT_SIZE_MIN);
    if (dict < opt.dict_size) opt.dict_size = static_cast<uint32_t>(dict);
    return opt;
}

// One block of one layer and, once compressed, its bytes.
struct block_job {
    int layer;
    size_t offset, size;
    std::unique_ptr<uint8_t[]> out;
    size_t out_size = 0;
    lzma_vli unpadded = 0;
};

// Memory for one worker's compressor that outlives each block: liblzma
// builds and drops a compressor per block, and its match finder's tables
// (tens of MiB at high presets) would otherwise be fresh pages, faulted in
// and cleared by the kernel, every time. Blocks of one size ask for the same
// sizes, so freed memory is handed out again as it is.
class reusing_allocator {
  public:
    reusing_allocator() : hooks_{&reusing_allocator::alloc, &reusing_allocator::release, this} {}
    reusing_allocator(const reusing_allocator &) = delete;
    reusing_allocator &operator=(const reusing_allocator &) = delete;
    ~reusing_allocator() {
        for (auto &spare : spare_) std::free(spare.second);
    }
    const lzma_allocator *hooks() const { return &hooks_; }

  private:
    static void *alloc(void *opaque, size_t nmemb, size_t size) {
        auto *self = static_cast<reusing_allocator *>(opaque);
        size_t n;
        if (__builtin_mul_overflow(nmemb, size, &n)) return nullptr;
        for (size_t i = 0; i < self->spare_.size(); ++i)
            if (self->spare_[i].first == n) {
                void *p = self->spare_[i].second;
                self->spare_.erase(self->spare_.begin() + static_cast<ptrdiff_t>(i));
                self->live_.emplace_back(n, p);
                return p;
            }
        void *p = std::malloc(n ? n : 1);
        if (!p) return nullptr;
        try {
            self->live_.emplace_back(n, p);
        } catch (const std::bad_alloc &) {
            std::free(p);
            return nullptr;
        }
        return p;
    }
    static void release(void *opaque, void *ptr) {
        auto *self = static_cast<reusing_allocator *>(opaque);
        if (!ptr) return;
        for (size_t i = 0; i < self->live_.size(); ++i)
            if (self->live_[i].second == ptr) {
                const auto entry = self->live_[i];
                self->live_.erase(self->live_.begin() + static_cast<ptrdiff_t>(i));
                try {
                    self->spare_.push_back(entry);
                } catch (const std::bad_alloc &) {
                    std::free(ptr);
                }
                return;
            }
    }

    lzma_allocator hooks_;
    std::vector<std::pair<size_t, void *>> live_, spare_;  // (size, block)
};

void compress_block(const uint8_t *in, int preset, block_job &job,
                    const lzma_allocator *allocator) {
    lzma_options_lzma opt = block_options(preset, job.size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block;
    std::memset(&block, 0, sizeof block);
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    const size_t bound = lzma_block_buffer_bound(job.size);
    job.out.reset(new uint8_t[bound]);
    size_t pos = 0;
    check_lzma(lzma_block_buffer_encode(&block, allocator, in + job.offset, job.size,
                                        job.out.get(), &pos, bound),
               "compress a block");
    job.out_size = pos;
    job.unpadded = lzma_block_unpadded_size(&block);
}

// Owns one .xz stream index while a layer is assembled.
struct stream_index {
    lzma_index *idx = nullptr;
    ~stream_index() { lzma_index_end(idx, nullptr); }
};

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

unsigned codec_threads() {
    static const unsigned n = detect_threads();
    return n;
}

band_steps steps_for_quality(int quality, bool bit10) {
    const float ds = bit10 ? 4.0f : 1.0f;
    const float q = static_cast<float>(quality);
    band_steps s;
    s.q1 = std::max(16.0f * ds - 1.5f * q, 1.0f);
    s.q2 = std::max(8.0f * ds - 0.75f * q, 1.0f);
    s.nf = std::max(2.0f * ds - 0.2f * q, 0.0f);
    return s;
}

size_t block_size_for(int preset) {
    return preset >= 9 ? size_t(8) << 20 : size_t(2) << 20;
}

namespace {

// Buffers of this size and more are mapped on their own, aligned to 2 MiB and
// marked for transparent huge pages: the layers are written once in a single
// sweep, and faulting them in 4 KiB at a time costs more than the writing.
constexpr size_t kHugePage = size_t(2) << 20;

void *allocate_bytes(size_t n) {
    if (n < kHugePage) {
        void *p = std::malloc(n ? n : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t mapped = n + kHugePage;
    if (mapped < n) throw std::bad_alloc();
    void *m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(m, aligned - start);
    const uintptr_t end = start + mapped, used = aligned + n;
    if (end > used) munmap(reinterpret_cast<void *>(used), end - used);
    madvise(reinterpret_cast<void *>(aligned), n, MADV_HUGEPAGE);  // a hint; failure is harmless
    return reinterpret_cast<void *>(aligned);
}

void free_bytes(void *p, size_t n) {
    if (!p) return;
    if (n < kHugePage)
        std::free(p);
    else
        munmap(p, n);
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
    if (n <= capacity_) return;
    uint8_t *p = static_cast<uint8_t *>(allocate_bytes(n));
    if (size_) std::memcpy(p, data_, size_);
    free_bytes(data_, capacity_);
    data_ = p;
    capacity_ = n;
}

void byte_buffer::clear() {
    free_bytes(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void build_layers(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                  const band_steps &st, unsigned threads, int16_t *l0, int16_t *l1,
                  int16_t *l2) {
    const int64_t h1 = h / 2 > 0 ? h / 2 : 0, w1 = w / 2 > 0 ? w / 2 : 0;
    const int64_t b1 = h1 * w1, b2 = (h1 / 2) * (w1 / 2);
    if (chans <= 0 || b1 == 0) return;
    const uint64_t layer_bytes = 2 * uint64_t(chans) * uint64_t(4 * b2 + 3 * b1);
    if (layer_bytes < kSmallLayers) threads = 1;
    run_jobs(threads, static_cast<size_t>(chans), [&](size_t job, unsigned) {
        const int64_t c = static_cast<int64_t>(job);
        std::unique_ptr<float[]> scratch(new float[decompose_scratch_size(h, w)]);
        int16_t *const slots[7] = {l0 + c * b2,           l1 + 3 * c * b2,
                                   l1 + (3 * c + 1) * b2, l1 + (3 * c + 2) * b2,
                                   l2 + 3 * c * b1,       l2 + (3 * c + 1) * b1,
                                   l2 + (3 * c + 2) * b1};
        decompose_channel(planes + c * plane_stride, h, w, slots, st.q1, st.q2, st.nf,
                          scratch.get());
    });
}

void encode_stream(const uint8_t *const raw[3], const size_t size[3], int preset,
                   uint8_t header, unsigned threads, std::vector<uint8_t> &out) {
    const size_t block = block_size_for(preset);
    std::vector<block_job> jobs;
    for (int k = 0; k < 3; ++k)
        for (size_t off = 0; off < size[k]; off += block)
            jobs.push_back(block_job{k, off, std::min(block, size[k] - off), nullptr});
    // Longest work first, so that no long block starts last: layer 0 (the
    // coarse bands, dense and costly per byte) before layer 1 before layer 2
    // (fine details, mostly zeros), larger blocks first within a layer. The
    // order changes no byte of the result.
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return jobs[a].layer != jobs[b].layer ? jobs[a].layer < jobs[b].layer
                                              : jobs[a].size > jobs[b].size;
    });

    // Thread count: never more than the blocks, one for small layers, and
    // no more than the memory budget holds.
    if (size[0] + size[1] + size[2] < kSmallLayers) threads = 1;
    if (!jobs.empty()) {
        lzma_options_lzma opt = block_options(preset, jobs[order[0]].size);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        const uint64_t per_thread =
            lzma_raw_encoder_memusage(filters) + lzma_block_buffer_bound(jobs[order[0]].size);
        const uint64_t fit = std::max<uint64_t>(1, kEncoderMemoryBudget / per_thread);
        threads = static_cast<unsigned>(std::min<uint64_t>(threads, fit));
    }
    std::vector<std::unique_ptr<reusing_allocator>> memory(threads);
    for (auto &m : memory) m.reset(new reusing_allocator);
    run_jobs(threads, jobs.size(), [&](size_t i, unsigned worker) {
        block_job &job = jobs[order[i]];
        compress_block(raw[job.layer], preset, job, memory[worker]->hooks());
    });

    // Each layer: stream header, its blocks in order, index, stream footer.
    lzma_stream_flags flags;
    std::memset(&flags, 0, sizeof flags);
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    stream_index index[3];
    uint64_t layer_size[3], total = 1;
    for (int k = 0; k < 3; ++k) {
        index[k].idx = lzma_index_init(nullptr);
        if (!index[k].idx) throw std::bad_alloc();
        uint64_t bytes = 2 * LZMA_STREAM_HEADER_SIZE;
        for (const block_job &job : jobs) {
            if (job.layer != k) continue;
            check_lzma(lzma_index_append(index[k].idx, nullptr, job.unpadded, job.size),
                       "index a block");
            bytes += job.out_size;
        }
        layer_size[k] = bytes + lzma_index_size(index[k].idx);
    }
    for (int k = 0; k < 3; ++k) {
        if (layer_size[k] > 0xFFFFFFFFu) throw std::overflow_error("compressed layer is too large");
        total += 4 + layer_size[k];
    }
    out.resize(static_cast<size_t>(total));
    uint8_t *p = out.data();
    *p++ = header;
    for (int k = 0; k < 3; ++k) {
        put_le32(p, static_cast<uint32_t>(layer_size[k]));
        p += 4;
        check_lzma(lzma_stream_header_encode(&flags, p), "write a stream header");
        p += LZMA_STREAM_HEADER_SIZE;
        for (const block_job &job : jobs) {
            if (job.layer != k) continue;
            std::memcpy(p, job.out.get(), job.out_size);
            p += job.out_size;
        }
        const size_t index_size = static_cast<size_t>(lzma_index_size(index[k].idx));
        size_t pos = 0;
        check_lzma(lzma_index_buffer_encode(index[k].idx, p, &pos, index_size), "write an index");
        p += index_size;
        flags.backward_size = index_size;
        check_lzma(lzma_stream_footer_encode(&flags, p), "write a stream footer");
        p += LZMA_STREAM_HEADER_SIZE;
    }
}

void encode_lossy(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                  const band_steps &st, int preset, uint8_t header, std::vector<uint8_t> &out) {
    const int64_t h1 = h / 2 > 0 ? h / 2 : 0, w1 = w / 2 > 0 ? w / 2 : 0;
    const int64_t b1 = h1 * w1, b2 = (h1 / 2) * (w1 / 2);
    const size_t n0 = chans > 0 ? size_t(chans * b2) : 0, n1 = 3 * n0,
                 n2 = chans > 0 ? size_t(3 * chans * b1) : 0;
    byte_buffer layers[3];
    layers[0].reserve(2 * n0);
    layers[1].reserve(2 * n1);
    layers[2].reserve(2 * n2);
    int16_t *values[3];
    for (int k = 0; k < 3; ++k) values[k] = reinterpret_cast<int16_t *>(layers[k].data());
    build_layers(planes, plane_stride, chans, h, w, st, codec_threads(), values[0], values[1],
                 values[2]);
    const uint8_t *const raw[3] = {layers[0].data(), layers[1].data(), layers[2].data()};
    const size_t sizes[3] = {2 * n0, 2 * n1, 2 * n2};
    encode_stream(raw, sizes, preset, header, codec_threads(), out);
}

int split_layers(const uint8_t *data, size_t size, layer_span spans[3], std::string &error) {
    size_t offset = 1;
    for (int k = 0; k < 3; ++k) {
        if (size - offset < 4) {
            error = "lossy stream ends inside the length of layer " + std::to_string(k);
            return k;
        }
        const uint32_t len = uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
                             uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
        offset += 4;
        if (size - offset < len) {
            error = "lossy stream ends inside layer " + std::to_string(k) + ": " +
                    std::to_string(len) + " bytes announced, " + std::to_string(size - offset) +
                    " present";
            return k;
        }
        spans[k].begin = offset;
        spans[k].len = len;
        offset += len;
    }
    return 3;
}

bool decode_xz_layer(const uint8_t *in, size_t len, size_t need, unsigned threads,
                     byte_buffer &out) {
    static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    out.clear();
    if (len < 2 * LZMA_STREAM_HEADER_SIZE || std::memcmp(in, magic, sizeof magic) != 0)
        return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret r;
    if (threads > 1 && len > kDecodePiece) {
        lzma_mt mt;
        std::memset(&mt, 0, sizeof mt);
        mt.flags = 0;  // one stream only: whatever follows it is not ours
        mt.threads = threads;
        mt.memlimit_threading = kDecoderThreadingBudget;
        mt.memlimit_stop = UINT64_MAX;
        r = lzma_stream_decoder_mt(&strm, &mt);
    } else {
        r = lzma_stream_decoder(&strm, UINT64_MAX, 0);
    }
    if (r != LZMA_OK) {
        lzma_end(&strm);
        return false;
    }
    bool ok = false;
    try {
        std::unique_ptr<uint8_t[]> discard;
        size_t fed = 0;
        bool keeping = false;  // whether next_out points into `out`
        for (;;) {
            if (strm.avail_in == 0 && fed < len) {
                const size_t n = std::min(kDecodePiece, len - fed);
                strm.next_in = in + fed;
                strm.avail_in = n;
                fed += n;
            }
            if (strm.avail_out == 0) {
                if (out.size() < need) {
                    // Room for everything the image needs at once: pages that
                    // are never written cost no memory, and nothing is copied.
                    out.reserve(need);
                    strm.next_out = out.data() + out.size();
                    strm.avail_out = out.capacity() - out.size();
                    keeping = true;
                } else {
                    if (!discard) discard.reset(new uint8_t[kDiscard]);
                    strm.next_out = discard.get();
                    strm.avail_out = kDiscard;
                    keeping = false;
                }
            }
            const uint8_t *before = strm.next_out;
            r = lzma_code(&strm, fed == len ? LZMA_FINISH : LZMA_RUN);
            if (keeping) out.set_size(out.size() + static_cast<size_t>(strm.next_out - before));
            if (r == LZMA_STREAM_END) {
                ok = strm.avail_in == 0 && fed == len;
                break;
            }
            if (r != LZMA_OK) break;
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    lzma_end(&strm);
    if (!ok) out.clear();
    return ok;
}

void decode_xz_layers(const uint8_t *data, const layer_span *spans, int count,
                      const size_t need[3], unsigned threads, byte_buffer out[3], bool ok[3]) {
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + count,
                     [&](int a, int b) { return spans[a].len > spans[b].len; });
    size_t total = 0;
    for (int k = 0; k < count; ++k) total += spans[k].len;
    const unsigned layer_threads = total < kSmallLayers ? 1 : threads;
    run_jobs(layer_threads, static_cast<size_t>(count), [&](size_t i, unsigned) {
        const int k = order[i];
        ok[k] = decode_xz_layer(data + spans[k].begin, spans[k].len, need[k], threads, out[k]);
    });
}

void reconstruct_image(const int16_t *l0, const int16_t *l1, const int16_t *l2, int64_t chans,
                       int64_t h, int64_t w, const band_steps &st, uint8_t *dst) {
    const int64_t gh = (h + 15) / 16, gw = (w + 15) / 16;
    if (chans <= 0 || gh <= 0 || gw <= 0) return;
    const int64_t level2_size = 16 * gh * gw, level1_size = 4 * level2_size;
    // Every 16 rows of the image come from their own rows of the bands, so
    // the image is cut into runs of block rows, one job each, every job doing
    // all channels of its rows (channels interleave in dst: splitting by
    // channel would have threads write the same cache lines).
    unsigned threads = codec_threads();
    if (uint64_t(chans) * uint64_t(level1_size) * 8 < kSmallLayers) threads = 1;
    const int64_t run = std::max<int64_t>(4, gh / (4 * int64_t(threads)));
    const size_t jobs = static_cast<size_t>((gh + run - 1) / run);
    run_jobs(threads, jobs, [&](size_t job, unsigned) {
        const int64_t g0 = static_cast<int64_t>(job) * run, rows = std::min(run, gh - g0);
        const int64_t y0 = 16 * g0, h_run = std::min<int64_t>(h - y0, 16 * rows);
        std::unique_ptr<float[]> scratch(new float[reconstruct_scratch_size(gw)]);
        for (int64_t c = 0; c < chans; ++c) {
            const int64_t at2 = 16 * gw * g0, at1 = 64 * gw * g0;  // the run's first values
            const int16_t *const details2[3] = {l1 + 3 * c * level2_size + at2,
                                                l1 + (3 * c + 1) * level2_size + at2,
                                                l1 + (3 * c + 2) * level2_size + at2};
            const int16_t *const details1[3] = {l2 + 3 * c * level1_size + at1,
                                                l2 + (3 * c + 1) * level1_size + at1,
                                                l2 + (3 * c + 2) * level1_size + at1};
            reconstruct_channel(l0 + c * level2_size + at2, details2, details1, rows, gw, st.q1, st.q2, h_run, w,
                                dst + y0 * w * chans + c, chans, scratch.get());
        }
    });
}

}  // namespace ruxa
