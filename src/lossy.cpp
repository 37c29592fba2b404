// The lossy pipeline: layers built and compressed, or decoded and rebuilt.
#include "lossy.h"

#include "codec.h"
#include "layer_memory.h"
#include "xz_encode.h"

// Turns image planes into one compressed byte stream and turns such a stream back into pixels.
// Encoding sizes three int16 layers, fills them from the planes and hands their bytes to the
// stream encoder. Decoding splits the stream, decodes each complete layer natively or through the
// caller's general decoder, checks the value counts and only then rebuilds the image. Both
// directions derive the band steps from the quality, which travels in the header byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the layers' bytes are read and written as little-endian int16 values");

namespace ruxa {

void encode_lossy(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                  int quality, bool bit10, int preset, unsigned threads,
                  std::vector<uint8_t> &out) {
    const band_steps st = steps_for_quality(quality, bit10);
    // The quality must lie in 0..15 to survive in the high four bits: 15 gives 249, and 249 >> 4
    // is 15 again, while 16 would wrap from 265 to 9 and read back as 0.
    const uint8_t header = static_cast<uint8_t>(quality * 16 + 9);
    // The three layers, then their compression.
    size_t values[3], sizes[3];
    layer_values_for_planes(chans, h, w, values);
    byte_buffer layers[3];
    // Two bytes per int16 value. The buffers' own size is not set here, so the byte lengths reach
    // encode_stream through sizes.
    for (int k = 0; k < 3; ++k) layers[k].reserve(sizes[k] = 2 * values[k]);
    build_layers(planes, plane_stride, chans, h, w, st, threads,
                 reinterpret_cast<int16_t *>(layers[0].data()),
                 reinterpret_cast<int16_t *>(layers[1].data()),
                 reinterpret_cast<int16_t *>(layers[2].data()));
    const uint8_t *const raw[3] = {layers[0].data(), layers[1].data(), layers[2].data()};
    encode_stream(raw, sizes, preset, header, threads, out);
}

lossy_status decode_lossy(const uint8_t *data, size_t size, int64_t h, int64_t w, int64_t chans,
                          bool bit10, unsigned threads, layer_decoder &general, uint8_t *dst,
                          std::string &error, xz_decode_report *report) {
    if (size == 0) {
        error = kEmptyStreamError;
        return lossy_status::framing_error;
    }
    // The header does not record bit10, so the caller must pass the value used for encoding to get
    // the same steps.
    const band_steps st = steps_for_quality(data[0] >> 4, bit10);
    const bool any = dst && chans > 0 && h > 0 && w > 0;
    // Needs stay zero without a result to fill; the layers are still decoded, but the count check
    // below then cannot fail.
    uint64_t need[3] = {0, 0, 0};
    if (any) layer_values_for_image(h, w, chans, need);
    const size_t need_bytes[3] = {size_t(2 * need[0]), size_t(2 * need[1]), size_t(2 * need[2])};

    // Layers that are exactly one .xz stream are decoded natively, all at
    // once; the general decoder takes the others in order.
    layer_span spans[3];
    std::string framing_error;
    const int complete = split_layers(data, size, spans, framing_error);
    byte_buffer native[3];
    bool decoded[3] = {false, false, false}, corrupt[3] = {false, false, false};
    decode_xz_layers(data, spans, complete, need_bytes, threads, native, decoded, corrupt, report);
    uint64_t count[3] = {0, 0, 0};
    for (int k = 0; k < complete; ++k)
        count[k] = decoded[k]   ? native[k].size() / 2
                   : corrupt[k] ? general.decode_corrupt(k, spans[k], need_bytes[k])
                                : general.decode(k, spans[k], need_bytes[k]);
    // Reported only after the complete layers have been through their decoders, so a general
    // decoder that throws on an earlier layer takes precedence.
    if (complete < 3) {
        error = framing_error;
        return lossy_status::framing_error;
    }

    for (int k = 0; k < 3; ++k)
        if (count[k] < need[k]) {
            error = "layer " + std::to_string(k) + " holds " + std::to_string(count[k]) +
                    " values, but a " + std::to_string(h) + " x " + std::to_string(w) +
                    " image with " + std::to_string(chans) + " channels needs " +
                    std::to_string(need[k]) +
                    "; encode planar (channel, row, column) planes padded to multiples of 16 "
                    "rows and columns";
            return lossy_status::too_few_values;
        }
    if (!any) return lossy_status::ok;

    const int16_t *v[3];
    // The counts checked above guarantee need[k] values behind each pointer. The pointers borrow
    // from native or general, which must stay untouched until reconstruction ends.
    for (int k = 0; k < 3; ++k)
        v[k] = decoded[k] ? reinterpret_cast<const int16_t *>(native[k].data()) : general.values(k);
    keep_small_pages(dst,
                     static_cast<size_t>(h) * static_cast<size_t>(w) * static_cast<size_t>(chans));
    reconstruct_image(v[0], v[1], v[2], chans, h, w, st, threads, dst);
    return lossy_status::ok;
}

}  // namespace ruxa
