// Band codec kernels: two-level Haar decomposition with dead-zone
// quantisation, and the reconstruction of a channel from its quantised bands.
// Both work one band row at a time, so their scratch memory is a few rows.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "codec.h"
#include "page_advice.h"
#include "pixel.h"
#include "simd.h"
#include "workers.h"

namespace {

// round(x) with halves away from zero, written with conversions that
// vectorise on every instruction set. Floats of magnitude 2^23 and above,
// infinities and NaN are returned unchanged.
RUXA_INLINE float round_half_away(float x) {
    const bool small = x > -8388608.0f && x < 8388608.0f;
    const float t = static_cast<float>(static_cast<int32_t>(small ? x : 0.0f));
    const float f = x - t;  // exact: the fraction of x
    const float step = x < 0.0f ? -1.0f : 1.0f;
    const float r = (f >= 0.5f || f <= -0.5f) ? t + step : t;
    return small ? r : x;
}

// |v| < deadzone gives 0; anything else v / q rounded half away from zero,
// saturated to int32 (NaN gives 0), low 16 bits kept.
RUXA_INLINE void quantise_scalar(const float *__restrict src, int16_t *__restrict dst, int64_t n,
                                 float q, float deadzone) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = src[i];
        const float r = round_half_away(v / q);
        // Saturate in float first so that the conversion is always defined
        // (and branch-free): below -2^31 gives INT32_MIN, from 2^31 on
        // INT32_MAX, NaN gives 0.
        const bool high = r >= 2147483648.0f;
        float c = r < -2147483648.0f ? -2147483648.0f : r;
        c = (high || c != c) ? 0.0f : c;
        int32_t k = high ? INT32_MAX : static_cast<int32_t>(c);
        k = (v < 0.0f ? -v : v) < deadzone ? 0 : k;
        dst[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(k)));
    }
}

#if RUXA_X86
// The quantiser on eight samples: the same steps as quantise_scalar, with
// truncation by the rounding instruction (exact) instead of a conversion.
// The conversion instruction gives 0x80000000 for NaN and for anything
// outside the int32 range, whose low 16 bits are the 0 that NaN and
// values below -2^31 must give; values from 2^31 on (low bits 0xFFFF of
// INT32_MAX) are set to all ones.
RUXA_TARGET_AVX2 RUXA_INLINE __m256i quantise8_avx2(__m256 v, __m256 q, __m256 deadzone) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 r = _mm256_div_ps(v, q);
    const __m256 t = _mm256_round_ps(r, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_andnot_ps(sign, _mm256_sub_ps(r, t));
    const __m256 away = _mm256_or_ps(_mm256_and_ps(r, sign), _mm256_set1_ps(1.0f));
    const __m256 up = _mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256 rounded = _mm256_add_ps(t, _mm256_and_ps(up, away));
    const __m256 high = _mm256_cmp_ps(rounded, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
    __m256i k = _mm256_or_si256(_mm256_cvttps_epi32(rounded), _mm256_castps_si256(high));
    const __m256 dead = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), deadzone, _CMP_LT_OQ);
    k = _mm256_andnot_si256(_mm256_castps_si256(dead), k);
    // Keep the low 16 bits, sign-extended, so that packing never saturates.
    return _mm256_srai_epi32(_mm256_slli_epi32(k, 16), 16);
}

RUXA_TARGET_AVX2 void quantise_avx2(const float *src, int16_t *dst, int64_t n, float q,
                                    float deadzone) {
    const __m256 vq = _mm256_set1_ps(q), vdz = _mm256_set1_ps(deadzone);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i k0 = quantise8_avx2(_mm256_loadu_ps(src + i), vq, vdz);
        __m256i k1 = quantise8_avx2(_mm256_loadu_ps(src + i + 8), vq, vdz);
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(k0, k1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), packed);
    }
    quantise_scalar(src + i, dst + i, n - i, q, deadzone);
}
#endif

RUXA_KERNEL(quantise_row, void(const float *, int16_t *, int64_t, float, float), quantise_scalar,
            quantise_avx2);

// dst[i] = src[i] * q for n samples.
RUXA_INLINE void dequantise_row_body(const int16_t *__restrict src, float *__restrict dst,
                                     int64_t n, float q) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * q;
}
RUXA_KERNEL_TWICE(dequantise_row, void, (const int16_t *src, float *dst, int64_t n, float q),
                  (src, dst, n, q));

// Stores n samples clamped to 0..255 and truncated into every step-th byte.
RUXA_INLINE void store_row_scalar(const float *__restrict row, uint8_t *__restrict dst, int64_t n,
                                  int64_t step) {
    for (int64_t x = 0; x < n; ++x) {
        const float v = row[x];
        const float c = !(v >= 0.0f) ? 0.0f : (v > 255.0f ? 255.0f : v);
        dst[x * step] = static_cast<uint8_t>(static_cast<int32_t>(c));
    }
}

#if RUXA_X86
// Sixteen samples clamped and truncated to bytes: max/min give 0 for NaN and
// below, 255 above, and the conversions then truncate in range.
RUXA_TARGET_AVX2 RUXA_INLINE __m128i clamp16_avx2(const float *row) {
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    __m256i a = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(row), zero), top));
    __m256i b =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(row + 8), zero), top));
    __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

RUXA_TARGET_AVX2 void store_row_avx2(const float *row, uint8_t *dst, int64_t n, int64_t step) {
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i bytes = clamp16_avx2(row + x);
        if (step == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), bytes);
            continue;
        }
        alignas(16) uint8_t tmp[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp), bytes);
        uint8_t *out = dst + x * step;
        for (int k = 0; k < 16; ++k) out[k * step] = tmp[k];
    }
    store_row_scalar(row + x, dst + x * step, n - x, step);
}
#endif

RUXA_KERNEL(store_row, void(const float *, uint8_t *, int64_t, int64_t), store_row_scalar,
            store_row_avx2);

// Hands out consecutive runs of floats from a scratch block. Without a block
// it only adds up their lengths, so that one description of a layout gives
// both the size to allocate and the pointers into the memory allocated.
class scratch_carver {
  public:
    explicit scratch_carver(float *base = nullptr) : base_(base) {}
    float *take(int64_t n) {
        float *run = base_ ? base_ + used_ : nullptr;
        used_ += n;
        return run;
    }
    int64_t used() const { return used_; }

  private:
    float *base_;
    int64_t used_ = 0;
};

// Scratch rows of decompose_channel, for level-1 band rows of w1 samples and
// level-2 band rows of w1/2 samples.
struct decompose_rows {
    float *ll1[2];       // level-1 LL of an even and an odd band row
    float *details1[3];  // level-1 HL, LH, HH of the current band row
    float *bands2[4];    // level-2 LL, HL, LH, HH of the current band row

    decompose_rows(scratch_carver &scratch, int64_t w1) {
        for (float *&row : ll1) row = scratch.take(w1);
        for (float *&row : details1) row = scratch.take(w1);
        for (float *&row : bands2) row = scratch.take(w1 / 2);
    }
};

// Scratch rows of reconstruct_channel, for a grid gw blocks of 16 wide:
// level-2 band rows of 4*gw samples, level-1 ones of 8*gw, output rows of
// 16*gw.
struct reconstruct_rows {
    float *bands2[4];    // dequantised level-2 LL, HL, LH, HH
    float *ll1[2];       // the two level-1 LL rows they rebuild
    float *details1[3];  // dequantised level-1 HL, LH, HH
    float *out[2];       // the two output rows one level-1 row rebuilds

    reconstruct_rows(scratch_carver &scratch, int64_t gw) {
        for (float *&row : bands2) row = scratch.take(4 * gw);
        for (float *&row : ll1) row = scratch.take(8 * gw);
        for (float *&row : details1) row = scratch.take(8 * gw);
        for (float *&row : out) row = scratch.take(16 * gw);
    }
};

// Plane samples that one job of build_layers or reconstruct_image covers
// (per channel), a few milliseconds of work: a stop ends the call soon.
constexpr int64_t kRunSamples = int64_t(1) << 22;

// Scratch floats for each worker of a run_jobs call, allocated by the
// calling thread before the workers start (throws std::bad_alloc), so that
// no worker allocates.
class worker_scratch {
  public:
    worker_scratch(size_t workers, int64_t floats_each)
        : each_(static_cast<size_t>(floats_each)),
          floats_(new float[std::max<size_t>(1, each_ * workers)]) {}
    float *of(unsigned worker) const { return floats_.get() + each_ * worker; }

  private:
    size_t each_;
    std::unique_ptr<float[]> floats_;
};

}  // namespace

namespace ruxa {

layer_layout layer_layout::of_planes(int64_t chans, int h, int w) {
    const bool any = h / 2 > 0 && w / 2 > 0;
    return {chans > 0 ? chans : 0, any ? h / 2 : 0, any ? w / 2 : 0};
}

layer_layout layer_layout::of_blocks(int64_t chans, int64_t gh, int64_t gw) {
    return {chans, 8 * gh, 8 * gw};
}

int64_t decompose_scratch_size(int h, int w) {
    scratch_carver count;
    decompose_rows{count, layer_layout::of_planes(1, h, w).cols1};
    return count.used();
}

void decompose_channel(const float *input, int h, int w, int16_t *const slots[7], float q1,
                       float q2, float nf, float *scratch, int64_t y1_begin, int64_t y1_end) {
    const layer_layout bands = layer_layout::of_planes(1, h, w);
    const int64_t w1 = bands.cols1, w2 = w1 / 2;
    scratch_carver carver(scratch);
    const decompose_rows rows(carver, w1);
    haar_row_fn *const analyse = choose_haar_row();
    const auto quantise = quantise_row.best();
    for (int64_t y1 = y1_begin; y1 < y1_end; ++y1) {
        const float *r0 = input + 2 * y1 * w;
        analyse(r0, r0 + w, rows.ll1[y1 & 1], rows.details1[0], rows.details1[1], rows.details1[2],
                w1);
        for (int k = 0; k < 3; ++k) quantise(rows.details1[k], slots[4 + k] + y1 * w1, w1, q1, nf);
        if (y1 & 1) {
            const int64_t y2 = y1 / 2;
            analyse(rows.ll1[0], rows.ll1[1], rows.bands2[0], rows.bands2[1], rows.bands2[2],
                    rows.bands2[3], w2);
            quantise(rows.bands2[0], slots[0] + y2 * w2, w2, 1.0f, 0.0f);
            for (int k = 1; k <= 3; ++k) quantise(rows.bands2[k], slots[k] + y2 * w2, w2, q2, nf);
        }
    }
}

int64_t reconstruct_scratch_size(int64_t gw) {
    scratch_carver count;
    reconstruct_rows{count, gw};
    return count.used();
}

void reconstruct_channel(const int16_t *ll2, const int16_t *const details2[3],
                         const int16_t *const details1[3], int64_t gh, int64_t gw, float q1,
                         float q2, int64_t h, int64_t w, uint8_t *dst, int64_t step,
                         float *scratch) {
    const int64_t h2 = 4 * gh, w2 = 4 * gw, w1 = 8 * gw, full_w = 16 * gw;
    scratch_carver carver(scratch);
    const reconstruct_rows rows(carver, gw);
    const auto dequantise = dequantise_row.best();
    ihaar_row_fn *const synthesise = choose_ihaar_row();
    const auto store = store_row.best();
    const int64_t cols = w < full_w ? w : full_w;
    for (int64_t y2 = 0; y2 < h2 && 4 * y2 < h; ++y2) {
        dequantise(ll2 + y2 * w2, rows.bands2[0], w2, 1.0f);
        for (int k = 0; k < 3; ++k) dequantise(details2[k] + y2 * w2, rows.bands2[k + 1], w2, q2);
        synthesise(rows.bands2[0], rows.bands2[1], rows.bands2[2], rows.bands2[3], rows.ll1[0],
                   rows.ll1[1], w2);
        for (int64_t j = 0; j < 2; ++j) {
            const int64_t y1 = 2 * y2 + j;
            for (int k = 0; k < 3; ++k) dequantise(details1[k] + y1 * w1, rows.details1[k], w1, q1);
            synthesise(rows.ll1[j], rows.details1[0], rows.details1[1], rows.details1[2],
                       rows.out[0], rows.out[1], w1);
            for (int64_t r = 0; r < 2; ++r) {
                const int64_t y = 2 * y1 + r;
                if (y < h) store(rows.out[r], dst + y * w * step, cols, step);
            }
        }
    }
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

call_status build_layers(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                         const band_steps &st, unsigned threads, stop_token &stop, int16_t *l0,
                         int16_t *l1, int16_t *l2) {
    const layer_layout layout = layer_layout::of_planes(chans, h, w);
    if (layout.bytes() == 0) return stop.stop_requested() ? call_status::stopped : call_status::ok;
    threads = threads_for(layout.bytes(), threads);
    // Each job decomposes an even number of level-1 rows (two input rows
    // each) of one channel, about kRunSamples input samples.
    const int64_t run = std::max<int64_t>(2, kRunSamples / (2 * int64_t(w)) / 2 * 2);
    const int64_t runs = (layout.rows1 + run - 1) / run;
    const size_t jobs = static_cast<size_t>(chans * runs);
    const worker_scratch scratch(std::min<size_t>(threads, jobs), decompose_scratch_size(h, w));
    const job_status status =
        run_jobs(threads, jobs, stop, [&](size_t job, unsigned worker) noexcept {
            const int64_t c = static_cast<int64_t>(job) / runs;
            const int64_t y1 = static_cast<int64_t>(job) % runs * run;
            int16_t *slots[7];
            layout.place_channel(l0, l1, l2, c, slots);
            decompose_channel(planes + c * plane_stride, h, w, slots, st.q1, st.q2, st.nf,
                              scratch.of(worker), y1, std::min(y1 + run, layout.rows1));
            return job_status::ok;
        });
    return status_of(status);
}

call_status reconstruct_image(const int16_t *l0, const int16_t *l1, const int16_t *l2,
                              int64_t chans, int64_t h, int64_t w, const band_steps &st,
                              unsigned threads, stop_token &stop, uint8_t *dst) {
    const int64_t gh = (h + 15) / 16, gw = (w + 15) / 16;
    if (chans <= 0 || gh <= 0 || gw <= 0)
        return stop.stop_requested() ? call_status::stopped : call_status::ok;
    const layer_layout layout = layer_layout::of_blocks(chans, gh, gw);
    // Every 16 rows of the image come from their own rows of the bands, so
    // the image is cut into runs of block rows, one job each, every job doing
    // all channels of its rows (channels interleave in dst: splitting by
    // channel would have threads write the same cache lines). Runs stay
    // short enough for a stop to end a call soon: a job looks at the stop
    // between its channels, and one channel of a run covers at most
    // kRunSamples samples (a block row covers 256 * gw).
    threads = threads_for(layout.bytes(), threads);
    const int64_t run = std::min({int64_t(64), std::max<int64_t>(4, gh / (4 * int64_t(threads))),
                                  std::max<int64_t>(1, kRunSamples / (256 * gw))});
    const size_t jobs = static_cast<size_t>((gh + run - 1) / run);
    const worker_scratch scratch(std::min<size_t>(threads, jobs), reconstruct_scratch_size(gw));
    const job_status status =
        run_jobs(threads, jobs, stop, [&](size_t job, unsigned worker) noexcept {
            const int64_t g0 = static_cast<int64_t>(job) * run, rows = std::min(run, gh - g0);
            const int64_t y0 = 16 * g0, h_run = std::min<int64_t>(h - y0, 16 * rows);
            populate_for_writing(dst + y0 * w * chans, static_cast<size_t>(h_run * w * chans));
            // The run's first band rows: 4 and 8 per block row.
            const int64_t at2 = 4 * g0 * (layout.cols1 / 2), at1 = 8 * g0 * layout.cols1;
            for (int64_t c = 0; c < chans; ++c) {
                if (c > 0 && stop.look()) return job_status::stopped;
                const int16_t *slots[7];
                layout.place_channel(l0, l1, l2, c, slots);
                for (int k = 0; k < 7; ++k) slots[k] += k < 4 ? at2 : at1;
                reconstruct_channel(slots[0], slots + 1, slots + 4, rows, gw, st.q1, st.q2, h_run,
                                    w, dst + y0 * w * chans + c, chans, scratch.of(worker));
            }
            return job_status::ok;
        });
    return status_of(status);
}

void layer_values_for_image(int64_t h, int64_t w, int64_t chans, uint64_t values[3]) {
    // a * b * c, saturating at 2^62 so that twice it still fits.
    const auto product = [](uint64_t a, uint64_t b, uint64_t c) {
        const uint64_t cap = uint64_t(1) << 62;
        uint64_t ab, abc;
        if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return cap;
        return abc < cap ? abc : cap;
    };
    const uint64_t gh = h > 0 ? uint64_t(h + 15) / 16 : 0, gw = w > 0 ? uint64_t(w + 15) / 16 : 0;
    const uint64_t c = chans > 0 ? uint64_t(chans) : 0, cells = product(gh, gw, c);
    const layer_layout cell = layer_layout::of_blocks(1, 1, 1);
    for (int k = 0; k < 3; ++k) values[k] = product(cells, uint64_t(cell.values(k)), 1);
}

}  // namespace ruxa

// Two Haar analysis levels of one h x w channel plane, quantised into seven
// slots (see ruxa_cpp.h). `input` is read only; `out` is resized and filled.
void process_channel_to_bands(const float *input, int h, int w, ChannelBands &out, float q1,
                              float q2, float nf) {
    const ruxa::layer_layout bands = ruxa::layer_layout::of_planes(1, h, w);
    int16_t *slots[7];
    for (int k = 0; k < 7; ++k) {
        out.bands[k].resize(static_cast<size_t>(k < 4 ? bands.level2() : bands.level1()));
        slots[k] = out.bands[k].data();
    }
    std::unique_ptr<float[]> scratch(new float[ruxa::decompose_scratch_size(h, w)]);
    ruxa::decompose_channel(input, h, w, slots, q1, q2, nf, scratch.get(), 0, bands.rows1);
}
