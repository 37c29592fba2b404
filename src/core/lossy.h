// The lossy pipeline (lossy.cpp): planes to a lossy stream and a stream back
// to pixels, through the band codec (codec.h) and the layers' .xz coding
// (xz_encode.h, xz_decode.h) on the call's worker threads. Plain C++ over
// pointers and sizes: the caller checks the arguments first, and layers that
// the native .xz decoder refuses go to a fallback decoder the caller supplies
// (the binding layer's is the interpreter's lzma module).
#ifndef RUXA_LOSSY_H
#define RUXA_LOSSY_H

#include <cstddef>
#include <cstdint>

#include "framing.h"
#include "status.h"
#include "stop.h"

namespace ruxa {

struct xz_decode_report;  // xz_decode.h

// Encodes `chans` planes of h x w floats (plane c at planes + c *
// plane_stride floats, each row-major and contiguous; never read when the
// planes give no band, so planes may then be null) with the steps of
// `quality` (0..15; bit10 for 10-bit images) and writes the lossy stream
// (write_stream, framing.h) into the room `out` gives for it: the header
// byte of the quality, then the three layers compressed at the LZMA preset
// level (2 or 9). Its layers and compressors are reserved from the memory
// budget (memory_budget.h) first, on fewer workers when all of them would
// never fit. Returns ok; stopped when `stop` ended it; overflow as
// write_stream does (`out` then never asked); failed, with liblzma's
// message, when liblzma refuses the encoder's own options (encode_stream,
// xz_encode.h). Throws memory_error, naming what ran out, when the
// reservation is larger than the whole budget or an allocation (the sink's
// std::bad_alloc included) fails, and what the sink throws otherwise. An
// allocation that fails while other calls hold reservations is tried once
// more after one of them returned memory (wait_for_returned_memory,
// memory_budget.h).
call_status encode_lossy(const float *planes, int64_t plane_stride, int64_t chans, int h, int w,
                         int quality, bool bit10, int preset, unsigned threads, stop_token &stop,
                         stream_sink &out);

// The decoder of the layers that decode_xz_layers refuses (other formats,
// concatenated streams, trailing bytes, damage).
class layer_decoder {
  public:
    virtual ~layer_decoder() = default;
    // Decodes layer `layer`, at `span` of the stream, keeping at least its
    // first need_bytes bytes; returns how many values (int16) it keeps. A
    // refusal is thrown, and ends the decode.
    virtual uint64_t decode(int layer, const layer_span &span, size_t need_bytes) = 0;
    // decode() for a layer that the native decoder found this decoder would
    // refuse as corrupt data (xz_decode.h): a decoder that knows that
    // refusal throws it at once instead of decoding the layer up to it.
    virtual uint64_t decode_corrupt(int layer, const layer_span &span, size_t need_bytes) {
        return decode(layer, span, need_bytes);
    }
    // The values of a layer decode() took, in one block, valid for as long as
    // the decoder lives.
    virtual const int16_t *values(int layer) = 0;
};

// Decodes the lossy stream `data` (`size` bytes) into the h x w image of
// `chans` channels, interleaved bytes dst[(y * w + x) * chans + c]. With a
// null dst no image is wanted: the layers are still decoded and the framing
// checked, but no values are needed. Steps (in order): the framing read; the
// complete layers decoded, the native decoder's refusals by `fallback`, whose
// exceptions go through (so that a layer's refusal comes before the framing
// error of a later one); the framing error; the values each layer holds
// checked against the image; the image rebuilt. The native decoder's layers
// and workers are reserved from the memory budget as decode_xz_layers says,
// the layers held until the image is rebuilt (an allocation that fails
// there is tried once more, as encode_lossy does). Returns ok; refused, with
// the message, for a stream whose framing is refused (empty, or ending
// inside a length field or a layer) or a layer with fewer values than the
// image needs (never without dst); stopped when `stop` ended it (dst then
// partly written). Throws memory_error, naming what ran out, when the
// reservation is larger than the whole budget or an allocation fails.
// `report`, when given, receives what the native .xz decoder used
// (xz_decode_report, xz_decode.h).
call_status decode_lossy(const uint8_t *data, size_t size, int64_t h, int64_t w, int64_t chans,
                         bool bit10, unsigned threads, stop_token &stop, layer_decoder &fallback,
                         uint8_t *dst, xz_decode_report *report = nullptr);

// The refusal of a stream without its header byte.
constexpr char kEmptyStreamError[] = "lossy stream is empty: it has no header byte";

}  // namespace ruxa

#endif
