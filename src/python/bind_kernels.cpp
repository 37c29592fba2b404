// Bindings of the kernels over planes and rows: pixel transforms, Haar
// levels, tile copies and prediction filters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "array_view.h"
#include "bindings.h"
#include "core/filters.h"
#include "core/pixel.h"
#include "core/tiles.h"
#include "ruxa_cpp.h"

namespace ruxa {

namespace {

// ---------------------------------------------------------------------------
// Pixel transforms

void ycocg_forward(i32_array a) {
    // The kernel expects packed, aligned int32 pixels. An array already laid out that way is
    // transformed in place, and any other view goes through a packed array whose results are
    // written back. The channel check comes before the empty check, so an array of shape (0, 5, 4)
    // still raises.
    require_writeable_ndim<3>(a);
    if (a.shape(2) != 3)
        throw std::invalid_argument("array's last axis must hold 3 channels, not " +
                                    std::to_string(a.shape(2)));
    const size_t h = static_cast<size_t>(a.shape(0)), w = static_cast<size_t>(a.shape(1));
    if (h == 0 || w == 0) return;
    if ((a.flags() & py::array::c_style) && is_aligned(a)) {
        ycocg_forward_raw(a.mutable_data(), w, h);
        return;
    }
    i32_array pixels = c_contiguous(a);
    ycocg_forward_raw(pixels.mutable_data(), w, h);
    // The kernel has written only to `pixels`, so this step is what makes the result visible in
    // the caller's array, through that array's own strides or alignment.
    scatter_into(a, pixels);
}

// Compares struct-style format strings. "<f" means little-endian, so counting it as native relies
// on a little-endian host, while ">f" and "d" are refused.
bool is_native_float32(const std::string &format) {
    return format == "f" || format == "@f" || format == "=f" || format == "<f";
}

// Takes any C-contiguous, writeable float32 buffer and works on its memory in place. The number of
// axes is left open: the buffer is treated as one flat run of floats.
void ycocg_inverse(py::buffer b) {
    py::buffer_info info = b.request();
    if (info.readonly) throw std::invalid_argument("buffer is not writeable");
    if (info.itemsize != 4 || !is_native_float32(info.format))
        throw std::invalid_argument(
            "buffer items must be native 32-bit floats (format 'f'), not '" + info.format + "'");
    // Walks the axes from last to first, keeping the stride a packed layout would have. Shape (2,
    // 4, 3) with 4-byte items must show strides 4, 12 and 48 bytes, last axis first. An axis of
    // length 1 may have any stride, because it is never stepped along.
    py::ssize_t expected = info.itemsize;
    for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
        if (info.shape[d] != 1 && info.strides[d] != expected)
            throw std::invalid_argument("buffer is not C-contiguous");
        expected *= info.shape[d];
    }
    // The count passed is in pixels of three floats, rounded down: 12 floats make 4 pixels, and so
    // do 14.
    ycocg_inverse_at(info.ptr, static_cast<size_t>(info.size / 3));
}

using band_tuple = std::tuple<f32_array, f32_array, f32_array, f32_array>;

// Splits each h x w plane into four half-size bands, returned in the order LL, HL, LH, HH. The
// halving rounds down, so a side of 5 gives bands with a side of 2.
band_tuple haar_level(f32_array b) {
    require_ndim<4>(b);
    const py::ssize_t n = b.shape(0), c = b.shape(1), h = b.shape(2), w = b.shape(3);
    const int hi = to_side(h), wi = to_side(w);
    const py::ssize_t oh = h / 2, ow = w / 2;
    f32_array ll({n, c, oh, ow}), hl({n, c, oh, ow}), lh({n, c, oh, ow}), hh({n, c, oh, ow});
    // A side of 0 or 1 halves to 0, so the bands are returned empty and the kernel is not called.
    if (n == 0 || c == 0 || oh == 0 || ow == 0) return {ll, hl, lh, hh};
    f32_array src = c_contiguous(b);
    // The two leading axes are flattened into one plane count, so n = 2 and c = 3 make 6 planes.
    // That works only on packed data, hence c_contiguous. The sides passed are those of the input,
    // not of the bands.
    haar_planes(src.data(), n * c, hi, wi, ll.mutable_data(), hl.mutable_data(), lh.mutable_data(),
                hh.mutable_data());
    return {ll, hl, lh, hh};
}

// The inverse step: joins four equal bands into planes with twice the side. The shapes must match
// exactly, with no broadcasting, because the kernel gets a single set of sides for all four
// pointers.
f32_array ihaar_level(f32_array LL, f32_array HL, f32_array LH, f32_array HH) {
    require_ndim<4>(LL);
    require_ndim<4>(HL);
    require_ndim<4>(LH);
    require_ndim<4>(HH);
    for (const f32_array *band : {&HL, &LH, &HH})
        for (py::ssize_t d = 0; d < 4; ++d)
            if (band->shape(d) != LL.shape(d))
                throw std::invalid_argument("HL, LH and HH must have the shape of LL");
    const py::ssize_t n = LL.shape(0), c = LL.shape(1), h = LL.shape(2), w = LL.shape(3);
    const int hi = to_side(h), wi = to_side(w);
    // Twice the band side is always even, so a plane with a side of 5 that haar_level cut to 2
    // comes back with a side of 4.
    f32_array out({n, c, 2 * h, 2 * w});
    if (n == 0 || c == 0 || h == 0 || w == 0) return out;
    f32_array ll = c_contiguous(LL), hl = c_contiguous(HL), lh = c_contiguous(LH),
              hh = c_contiguous(HH);
    ihaar_planes(ll.data(), hl.data(), lh.data(), hh.data(), n * c, hi, wi, out.mutable_data());
    return out;
}

// ---------------------------------------------------------------------------
// Tiles

// Copies one tile of 16x16 blocks between a blocked image and a tile buffer:
// tile_copy is copy_tile<true>, the image its source, untile_copy
// copy_tile<false>. The tile offset (ty, tx) always applies to the image.
template <bool image_is_source>
void copy_tile(f32_array source, f32_array target, int ty, int tx, int tile_size, int gh, int gw) {
    require_ndim<4>(source);
    require_writeable_ndim<4>(target);
    if (source.shape(1) != 16 || source.shape(3) != 16 || target.shape(1) != 16 ||
        target.shape(3) != 16)
        throw std::invalid_argument("blocked arrays need 16 rows and 16 columns per block "
                                    "(axes 1 and 3)");
    if (ty < 0 || tx < 0)
        throw py::index_error("tile position (" + std::to_string(ty) + ", " + std::to_string(tx) +
                              ") is negative");
    // Clips the tile at the lower and right edges of the gh x gw grid. With tile_size 8, gh 10 and
    // ty 8, ny is min(8, 2) = 2. Widening to 64 bits first keeps the subtraction from overflowing
    // int.
    const int64_t ny = std::min<int64_t>(tile_size, int64_t(gh) - ty);
    const int64_t nx = std::min<int64_t>(tile_size, int64_t(gw) - tx);
    // A tile that lies wholly past the grid, or a tile_size of zero or less, copies nothing and
    // raises nothing.
    if (ny <= 0 || nx <= 0) return;
    // Naming the two roles here lets one set of bounds checks serve both directions of the copy.
    const f32_array &image = image_is_source ? source : target;
    const f32_array &tile = image_is_source ? target : source;
    // gh and gw are the caller's figures and need not match the array, so the clipped tile is
    // checked against the real block axes, 0 and 2. The tile buffer is checked without the offset,
    // since ty and tx apply to the image alone.
    if (ty + ny > image.shape(0) || tx + nx > image.shape(2))
        throw py::index_error("tile reaches block (" + std::to_string(ty + ny - 1) + ", " +
                              std::to_string(tx + nx - 1) + ") outside an image of " +
                              std::to_string(image.shape(0)) + " x " +
                              std::to_string(image.shape(2)) + " blocks");
    if (ny > tile.shape(0) || nx > tile.shape(2))
        throw py::index_error("tile of " + std::to_string(ny) + " x " + std::to_string(nx) +
                              " blocks does not fit a tile buffer of " +
                              std::to_string(tile.shape(0)) + " x " +
                              std::to_string(tile.shape(2)) + " blocks");
    // NumPy strides count bytes, which is why both base pointers are passed as char pointers. The
    // last argument is true when the arrays share memory or when several target indices name the
    // same element, the cases in which the order of the copies affects the result.
    copy_tile_blocks(reinterpret_cast<const char *>(source.data()), source.strides(),
                     reinterpret_cast<char *>(target.mutable_data()), target.strides(), ty, tx, ny,
                     nx, image_is_source,
                     memory_overlaps(source, target) || !elements_are_distinct(target));
}

// ---------------------------------------------------------------------------
// Prediction filters

void paeth_filter(i16_array arr, i16_array left, i16_array above, i16_array above_left,
                  i16_array out) {
    require_ndim<2>(arr);
    require_ndim<2>(left);
    require_ndim<2>(above);
    require_ndim<2>(above_left);
    require_writeable_ndim<2>(out);
    // arr alone sets the region to filter. The other planes may be larger, and then only their
    // top-left H x W part takes part.
    const py::ssize_t H = arr.shape(0), W = arr.shape(1);
    const std::pair<const char *, const i16_array *> others[] = {
        {"left", &left}, {"above", &above}, {"above_left", &above_left}, {"out", &out}};
    for (const auto &other : others)
        if (other.second->shape(0) < H || other.second->shape(1) < W)
            throw std::invalid_argument(std::string(other.first) + " is smaller than arr");
    if (H == 0 || W == 0) return;

    const i16_array *inputs[4] = {&arr, &left, &above, &above_left};
    const char *planes[4];
    ptrdiff_t strides[4][2];
    for (int k = 0; k < 4; ++k) {
        planes[k] = reinterpret_cast<const char *>(inputs[k]->data());
        strides[k][0] = inputs[k]->strides(0);
        strides[k][1] = inputs[k]->strides(1);
    }
    const ptrdiff_t out_strides[2] = {out.strides(0), out.strides(1)};
    // Aligned contiguous rows and an output that overlaps no input (or is
    // arr itself, read before it is written) allow the row kernel; anything
    // else is taken element by element in row-major order.
    bool rows = is_aligned(out) && out.strides(1) == 2;
    for (const i16_array *in : inputs) rows = rows && is_aligned(*in) && in->strides(1) == 2;
    rows = rows && !memory_overlaps(out, left) && !memory_overlaps(out, above) &&
           !memory_overlaps(out, above_left) &&
           (!memory_overlaps(out, arr) ||
            (out.data() == arr.data() && out.strides(0) == arr.strides(0)));
    paeth_filter_strided(planes, strides, reinterpret_cast<char *>(out.mutable_data()), out_strides,
                         H, W, rows);
}

// Returns one byte per row, chosen by the kernel from four candidate planes of the same shape.
// shape(1) itself throws when r0 has fewer than two axes.
u8_array select_best_filters(i16_array r0, i16_array r1, i16_array r2, i16_array r3) {
    const py::ssize_t h = r0.shape(0);
    if (h > std::numeric_limits<int32_t>::max())
        throw std::overflow_error("filter input is too large");
    const py::ssize_t w = r0.shape(1);
    // With both sides within int32, the product h * w used below stays under 2^62 and cannot
    // overflow a 64-bit size.
    if (w > std::numeric_limits<int32_t>::max())
        throw std::overflow_error("filter input is too large");
    // From r3 down to r0, not in argument order: the order of the errors is
    // fixed, so a call with several bad planes must report r3's first.
    require_element(r3, 0, 0);
    require_element(r2, 0, 0);
    require_element(r1, 0, 0);
    require_element(r0, 0, 0);
    for (const i16_array *r : {&r1, &r2, &r3}) {
        // The axis counts are compared first, because asking for an axis that r does not have
        // would throw an index error instead of the message below.
        bool same = r->ndim() == r0.ndim();
        for (py::ssize_t d = 0; same && d < r0.ndim(); ++d) same = r->shape(d) == r0.shape(d);
        if (!same) throw std::invalid_argument("r1, r2 and r3 must have the shape of r0");
    }
    // size() is the product over all axes, so this can fail only when r0 has more than two: shape
    // (2, 3, 0) holds 0 elements, fewer than 2 x 3.
    if (r0.size() < h * w)
        throw std::invalid_argument("r0 holds " + std::to_string(r0.size()) +
                                    " elements, fewer than its " + std::to_string(h) + " x " +
                                    std::to_string(w) + " rows and columns");
    // These locals own the memory behind the raw pointers and must live until the kernel returns.
    i16_array p0 = c_contiguous(r0), p1 = c_contiguous(r1), p2 = c_contiguous(r2),
              p3 = c_contiguous(r3);
    u8_array result(h);
    select_best_filters_raw(p0.data(), p1.data(), p2.data(), p3.data(), result.mutable_data(), h,
                            w);
    return result;
}

}  // namespace

// No argument names are given, so Python callers must pass arguments by position. No call guard is
// given either, so these functions run with the interpreter lock held.
void bind_kernels(py::module_ &m) {
    m.def("ycocg_forward", &ycocg_forward);
    m.def("ycocg_inverse", &ycocg_inverse);
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
    m.def("select_best_filters", &select_best_filters);
    m.def("paeth_filter", &paeth_filter);
    m.def("tile_copy", &copy_tile<true>);
    m.def("untile_copy", &copy_tile<false>);
}

}  // namespace ruxa
