// The lossy pipeline: layers built and compressed, or decoded and rebuilt.
#include "lossy.h"

#include "codec.h"
#include "layer_memory.h"
#include "memory_budget.h"
#include "page_advice.h"
#include "xz_decode.h"
#include "xz_encode.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the layers' bytes are read and written as little-endian int16 values");

namespace ruxa {

namespace {

// The message of a call that runs out of memory: what it was for, the image,
// what the call needs and the budget, and what of it the call that this one
// interrupted on its thread holds (a call made by a signal handler, which
// cannot wait for that call); `refused` when the system refused an
// allocation within the budget.
std::string shortage(const char *what, int64_t w, int64_t h, const char *preset, uint64_t needed,
                     bool refused) {
    std::string m = std::string("not enough memory for ") + what + " of a " + std::to_string(w) +
                    "x" + std::to_string(h) + " image";
    if (preset) m += std::string(" at ") + preset;
    m += ": needs about " + mebibytes(needed) + ", budget " + mebibytes(memory_budget());
    if (budget_set_by_environment()) m += " set by RUXA_MEMORY_BUDGET";
    if (refused) {
        m += ", and the system refused an allocation";
    } else if (const uint64_t held = memory_held_on_thread()) {
        m += ", of which the interrupted call on this thread holds " + mebibytes(held);
    }
    return m;
}

// Runs `attempt`, which reserves through `hold` and works on what it
// reserved. When the system refuses one of its allocations (std::bad_alloc
// that is not a memory_error) although the budget had room, other calls may
// hold what the system lacks: the call returns its whole hold, waits until
// one of them returns memory, and runs `attempt` once more. A second
// refusal, or one while no other call holds a reservation, is thrown on;
// stopped when `stop` ended the wait.
template <class F>
call_status with_one_retry(memory_hold &hold, stop_token &stop, F &&attempt) {
    try {
        return attempt();
    } catch (const memory_error &) {
        throw;
    } catch (const std::bad_alloc &) {
        hold.shrink_to(0);
        const call_status waited = wait_for_returned_memory(stop);
        if (waited == call_status::stopped) return waited;
        if (waited != call_status::ok) throw;
    }
    return attempt();
}

}  // namespace

call_status encode_lossy(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                         int quality, bool bit10, int preset, unsigned threads, stop_token &stop,
                         stream_sink &out) {
    const band_steps st = steps_for_quality(quality, bit10);
    const layer_layout layout = layer_layout::of_planes(chans, h, w);
    size_t sizes[3];
    for (int k = 0; k < 3; ++k) sizes[k] = 2 * static_cast<size_t>(layout.values(k));
    const uint64_t layer_bytes = layout.bytes();

    // The compression planned once, its workers fewer when all of them
    // would never fit the budget beside the layers; the layers and the
    // compressors reserved before they are allocated.
    const uint64_t budget = memory_budget();
    encoder_plan plan;
    const call_status planned = plan_encoder(sizes, preset, nullptr, threads,
                                             budget > layer_bytes ? budget - layer_bytes : 0, plan);
    if (planned != call_status::ok) return planned;
    const uint64_t needed = layer_bytes + plan.bytes();
    const char *preset_name = preset >= 9 ? "Extreme" : "Normal";
    memory_hold hold;
    const char *stage = "the layers";
    const auto attempt = [&]() -> call_status {
        const call_status reserved = hold.reserve(needed, stop);
        if (reserved != call_status::ok) return reserved;
        // The three layers, then their compression.
        byte_buffer layers[3];
        stage = "the layers";
        for (int k = 0; k < 3; ++k) layers[k].reserve(sizes[k]);
        const call_status built = build_layers(planes, plane_stride, chans, h, w, st, threads, stop,
                                               reinterpret_cast<int16_t *>(layers[0].data()),
                                               reinterpret_cast<int16_t *>(layers[1].data()),
                                               reinterpret_cast<int16_t *>(layers[2].data()));
        if (built != call_status::ok) return built;
        stage = "the compressors";
        const uint8_t *const raw[3] = {layers[0].data(), layers[1].data(), layers[2].data()};
        xz_layers compressed;
        const call_status encoded = encode_stream(raw, plan, stop, compressed);
        if (encoded != call_status::ok) return encoded;
        // The layers are done with: their memory goes back before the
        // stream's room is asked for.
        for (byte_buffer &layer : layers) layer.clear();
        return write_stream(header_byte(quality), compressed, out);
    };
    call_status status;
    try {
        status = with_one_retry(hold, stop, attempt);
    } catch (const memory_error &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw memory_error(shortage(stage, w, h, preset_name, needed, true));
    }
    if (status == call_status::too_large)
        throw memory_error(shortage(layer_bytes > budget ? "the layers" : "the compressors", w, h,
                                    preset_name, needed, false));
    return status;
}

call_status decode_lossy(const uint8_t *data, size_t size, int64_t h, int64_t w, int64_t chans,
                         bool bit10, unsigned threads, stop_token &stop, layer_decoder &fallback,
                         uint8_t *dst, xz_decode_report *report) {
    if (size == 0) return call_status::refusal(kEmptyStreamError);
    const band_steps st = steps_for_quality(quality_of(data[0]), bit10);
    const bool any = dst && chans > 0 && h > 0 && w > 0;
    uint64_t need[3] = {0, 0, 0};
    if (any) layer_values_for_image(h, w, chans, need);
    const size_t need_bytes[3] = {size_t(2 * need[0]), size_t(2 * need[1]), size_t(2 * need[2])};

    // Layers that are exactly one .xz stream are decoded natively, all at
    // once; the fallback decoder takes the others in order.
    const framed_layers framing = split_layers(data, size);
    const layer_span *spans = framing.spans;
    memory_hold hold;  // the native layers' share of the budget, until the image is rebuilt
    native_layer native[3];
    xz_decode_report used;
    call_status reserved;
    try {
        reserved = with_one_retry(hold, stop, [&] {
            return decode_xz_layers(data, spans, framing.complete, need_bytes, threads, stop, hold,
                                    native, &used);
        });
    } catch (const std::bad_alloc &) {
        throw memory_error(shortage("the decoders", w, h, nullptr, used.memory_needed, true));
    }
    if (report) *report = used;
    if (reserved == call_status::stopped) return reserved;
    if (reserved == call_status::too_large)
        throw memory_error(shortage("the decoders", w, h, nullptr, used.memory_needed, false));
    uint64_t count[3] = {0, 0, 0};
    for (int k = 0; k < framing.complete; ++k)
        count[k] = native[k].decoded   ? native[k].bytes.size() / 2
                   : native[k].corrupt ? fallback.decode_corrupt(k, spans[k], need_bytes[k])
                                       : fallback.decode(k, spans[k], need_bytes[k]);
    if (framing.complete < 3) return framing.status;

    for (int k = 0; k < 3; ++k)
        if (count[k] < need[k])
            return call_status::refusal(
                "layer " + std::to_string(k) + " holds " + std::to_string(count[k]) +
                " values, but a " + std::to_string(h) + " x " + std::to_string(w) + " image with " +
                std::to_string(chans) + " channels needs " + std::to_string(need[k]) +
                "; encode planar (channel, row, column) planes padded to multiples of 16 "
                "rows and columns");
    if (!any) return call_status::ok;

    const int16_t *v[3];
    for (int k = 0; k < 3; ++k)
        v[k] = native[k].decoded ? reinterpret_cast<const int16_t *>(native[k].bytes.data())
                                 : fallback.values(k);
    keep_small_pages(dst,
                     static_cast<size_t>(h) * static_cast<size_t>(w) * static_cast<size_t>(chans));
    try {
        return reconstruct_image(v[0], v[1], v[2], chans, h, w, st, threads, stop, dst);
    } catch (const std::bad_alloc &) {
        throw memory_error(shortage("rebuilding the image", w, h, nullptr, hold.bytes(), true));
    }
}

}  // namespace ruxa
