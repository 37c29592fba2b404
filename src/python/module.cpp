// Binding layer of ruxa_cpp: argument conversion, the checks every function
// makes before it writes anything, and the registration of the sixteen module
// functions. The kernels it calls live in src/core and never see the
// interpreter.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "array_view.h"
#include "core/container.h"
#include "core/file_io.h"
#include "core/filters.h"
#include "core/lossy.h"
#include "core/memory_budget.h"
#include "core/pixel.h"
#include "core/settings.h"
#include "core/simd.h"
#include "core/tiles.h"
#include "core/workers.h"
#include "interpreter_lock.h"
#include "lzma_module.h"
#include "ruxa_cpp.h"
#include "thread_runtime.h"

namespace py = pybind11;

namespace {

using namespace ruxa;

// ---------------------------------------------------------------------------
// Pixel transforms

void ycocg_forward(i32_array a) {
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
    scatter_into(a, pixels);
}

bool is_native_float32(const std::string &format) {
    return format == "f" || format == "@f" || format == "=f" || format == "<f";
}

void ycocg_inverse(py::buffer b) {
    py::buffer_info info = b.request();
    if (info.readonly) throw std::invalid_argument("buffer is not writeable");
    if (info.itemsize != 4 || !is_native_float32(info.format))
        throw std::invalid_argument(
            "buffer items must be native 32-bit floats (format 'f'), not '" + info.format + "'");
    py::ssize_t expected = info.itemsize;
    for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
        if (info.shape[d] != 1 && info.strides[d] != expected)
            throw std::invalid_argument("buffer is not C-contiguous");
        expected *= info.shape[d];
    }
    ruxa::ycocg_inverse_at(info.ptr, static_cast<size_t>(info.size / 3));
}

using band_tuple = std::tuple<f32_array, f32_array, f32_array, f32_array>;

band_tuple haar_level(f32_array b) {
    require_ndim<4>(b);
    const py::ssize_t n = b.shape(0), c = b.shape(1), h = b.shape(2), w = b.shape(3);
    const int hi = to_side(h), wi = to_side(w);
    const py::ssize_t oh = h / 2, ow = w / 2;
    f32_array ll({n, c, oh, ow}), hl({n, c, oh, ow}), lh({n, c, oh, ow}), hh({n, c, oh, ow});
    if (n == 0 || c == 0 || oh == 0 || ow == 0) return {ll, hl, lh, hh};
    f32_array src = c_contiguous(b);
    ruxa::haar_planes(src.data(), n * c, hi, wi, ll.mutable_data(), hl.mutable_data(),
                      lh.mutable_data(), hh.mutable_data());
    return {ll, hl, lh, hh};
}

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
    f32_array out({n, c, 2 * h, 2 * w});
    if (n == 0 || c == 0 || h == 0 || w == 0) return out;
    f32_array ll = c_contiguous(LL), hl = c_contiguous(HL), lh = c_contiguous(LH),
              hh = c_contiguous(HH);
    ruxa::ihaar_planes(ll.data(), hl.data(), lh.data(), hh.data(), n * c, hi, wi,
                       out.mutable_data());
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
    const int64_t ny = std::min<int64_t>(tile_size, int64_t(gh) - ty);
    const int64_t nx = std::min<int64_t>(tile_size, int64_t(gw) - tx);
    if (ny <= 0 || nx <= 0) return;
    const f32_array &image = image_is_source ? source : target;
    const f32_array &tile = image_is_source ? target : source;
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
    ruxa::copy_tile_blocks(reinterpret_cast<const char *>(source.data()), source.strides(),
                           reinterpret_cast<char *>(target.mutable_data()), target.strides(), ty,
                           tx, ny, nx, image_is_source,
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
    ruxa::paeth_filter_strided(planes, strides, reinterpret_cast<char *>(out.mutable_data()),
                               out_strides, H, W, rows);
}

u8_array select_best_filters(i16_array r0, i16_array r1, i16_array r2, i16_array r3) {
    const py::ssize_t h = r0.shape(0);
    if (h > std::numeric_limits<int32_t>::max())
        throw std::overflow_error("filter input is too large");
    const py::ssize_t w = r0.shape(1);
    if (w > std::numeric_limits<int32_t>::max())
        throw std::overflow_error("filter input is too large");
    // From r3 down to r0, not in argument order: the order of the errors is
    // fixed, so a call with several bad planes must report r3's first.
    require_element(r3, 0, 0);
    require_element(r2, 0, 0);
    require_element(r1, 0, 0);
    require_element(r0, 0, 0);
    for (const i16_array *r : {&r1, &r2, &r3}) {
        bool same = r->ndim() == r0.ndim();
        for (py::ssize_t d = 0; same && d < r0.ndim(); ++d) same = r->shape(d) == r0.shape(d);
        if (!same) throw std::invalid_argument("r1, r2 and r3 must have the shape of r0");
    }
    if (r0.size() < h * w)
        throw std::invalid_argument("r0 holds " + std::to_string(r0.size()) +
                                    " elements, fewer than its " + std::to_string(h) + " x " +
                                    std::to_string(w) + " rows and columns");
    i16_array p0 = c_contiguous(r0), p1 = c_contiguous(r1), p2 = c_contiguous(r2),
              p3 = c_contiguous(r3);
    u8_array result(h);
    ruxa::select_best_filters_raw(p0.data(), p1.data(), p2.data(), p3.data(), result.mutable_data(),
                                  h, w);
    return result;
}

// ---------------------------------------------------------------------------
// Results

// A new bytes object of `size` bytes, copied from `data` unless it is null;
// MemoryError (the interpreter's own) when it cannot be allocated.
py::bytes new_bytes(const char *data, size_t size) {
    PyObject *raw = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

// ---------------------------------------------------------------------------
// Container support

uint32_t calculate_checksum(u8_array d) {
    require_element(d, 0);
    u8_array block = one_block(d);
    return calculate_checksum_raw(block.data(), static_cast<size_t>(block.size()));
}

void block_xor(u8_array t, u8_array s) {
    require_element(s, 0);
    require_writeable_element(t, 0);
    if (s.size() < t.size())
        throw std::invalid_argument("s holds " + std::to_string(s.size()) +
                                    " bytes, fewer than the " + std::to_string(t.size()) + " of t");
    if (!is_one_block(t)) throw std::invalid_argument("t is not contiguous");
    const size_t n = static_cast<size_t>(t.size());
    if (is_one_block(s))
        block_xor_raw(t.mutable_data(), s.data(), n);
    else
        block_xor_strided(t.mutable_data(), strided_view_of(s), n);
}

void calculate_frame_diff(u8_array p, u8_array c, f32_array d) {
    require_writeable_element(d, 0);
    require_element(c, 0);
    require_element(p, 0);
    if (c.size() < p.size() || d.size() < p.size())
        throw std::invalid_argument("c and d must hold at least as many elements as p");
    if (!is_one_block(d)) throw std::invalid_argument("d is not contiguous");
    const size_t n = static_cast<size_t>(p.size());
    char *diff = reinterpret_cast<char *>(d.mutable_data());
    // One-block inputs go to the block kernel, which keeps the element order
    // itself when an aligned d shares memory with them; an unaligned d it
    // fills through a copy, so one sharing their memory takes the strided
    // form, as do strided inputs.
    if (is_one_block(p) && is_one_block(c) &&
        (is_aligned(d) || (!memory_overlaps(d, p) && !memory_overlaps(d, c)))) {
        ruxa::frame_diff_at(p.data(), c.data(), diff, n);
        return;
    }
    const kernel_order prev(p), curr(c);
    ruxa::frame_diff_strided(prev.view(), curr.view(), diff, n);
}

std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> parse_header(u8_array d) {
    require_element(d, 0);
    if (d.size() < 17)
        throw py::index_error("index 16 is out of bounds for a header of size " +
                              std::to_string(d.size()));
    uint8_t header[17];
    gather_elements(header, strided_view_of(d), 17);
    uint32_t fields[4];
    ruxa::read_header_fields(header, fields);
    return {fields[0], fields[1], fields[2], fields[3]};
}

// File names go to the C library as NUL-terminated strings: a name with a NUL
// inside would silently name another file.
void check_path(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("path contains a null byte");
}

// The interpreter's signal handlers, for a call that asks whether it must
// stop (a file operation when a signal interrupts one of its system calls,
// a call's calling thread every kPollInterval while it waits or works):
// stop_now() takes the lock and runs them, and a handler that raises
// (Ctrl-C's KeyboardInterrupt) stops the call, its exception left set for
// raise(). Asked without the lock, on the thread that made the call.
class interpreter_signals final : public ruxa::stop_poll {
  public:
    bool stop_now() noexcept override {
        return ruxa::with_interpreter_lock([] { return PyErr_CheckSignals() != 0; });
    }
    // After a stopped call, with the lock held: raises what the handler
    // raised.
    [[noreturn]] static void raise() {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::runtime_error("the call was stopped");
    }
};

// The stop of a call: polled on the main thread, where the interpreter
// runs its signal handlers; other threads never run handlers, and their
// calls are not polled. Made and used with the lock held. A call in the
// child of a fork made by a handler inside it stops when its worker threads,
// which stayed in the parent, are missing.
class signal_stop {
  public:
    signal_stop() : token_(_PyOS_IsMainThread() ? &signals_ : nullptr), process_(getpid()) {}
    ruxa::stop_token &token() { return token_; }
    // After a stopped call: raises what a handler raised, or that the call
    // lost its workers to a fork.
    [[noreturn]] void raise() {
        if (!PyErr_Occurred() && getpid() != process_)
            throw std::runtime_error("the call was stopped: the process forked inside it, and "
                                     "its worker threads stayed in the parent");
        interpreter_signals::raise();
    }

  private:
    interpreter_signals signals_;
    ruxa::stop_token token_;
    pid_t process_;
};

// Raises what a file operation's failure calls for: MemoryError when the
// system had no memory, the signal handler's exception when one ended it,
// RuntimeError with the refusal's message.
void raise_file_failure(const ruxa::call_status &status, signal_stop &stop) {
    if (status == ruxa::call_status::no_memory) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    if (status == ruxa::call_status::stopped) stop.raise();
    if (status != ruxa::call_status::ok) throw std::runtime_error(status.message());
}

void c_save_file(std::string path, py::bytes data) {
    check_path(path);
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(data.ptr(), &bytes, &size);
    signal_stop stop;
    ruxa::call_status status;
    {
        ruxa::lock_released unlocked;  // `data` is immutable and held by the call
        status = ruxa::save_file(path.c_str(), bytes, static_cast<size_t>(size), stop.token());
    }
    raise_file_failure(status, stop);
}

py::bytes c_load_file(std::string path) {
    check_path(path);
    ruxa::whole_file_reader file;
    signal_stop stop;
    ruxa::call_status status;
    {
        ruxa::lock_released unlocked;
        status = file.open(path.c_str(), stop.token());
    }
    raise_file_failure(status, stop);
    py::bytes out = new_bytes(nullptr, static_cast<size_t>(file.size()));
    char *raw = PyBytes_AS_STRING(out.ptr());
    std::string rest;
    uint64_t got = 0;
    {
        ruxa::lock_released unlocked;  // `out` is the call's own, not yet shared
        status = file.read(raw, got, rest, stop.token());
    }
    raise_file_failure(status, stop);
    if (got < file.size()) return new_bytes(raw, static_cast<size_t>(got));
    if (rest.empty()) return out;
    const size_t size = static_cast<size_t>(file.size());
    py::bytes whole = new_bytes(nullptr, size + rest.size());  // filled here
    char *to = PyBytes_AS_STRING(whole.ptr());
    std::memcpy(to, raw, size);
    std::memcpy(to + size, rest.data(), rest.size());
    return whole;
}

// ---------------------------------------------------------------------------
// Band codec

// The key "bit10" of a codec call's meta marks 10-bit images.
bool is_bit10(const py::dict &meta) { return meta.contains("bit10"); }

// The bytes object that an encode returns, made once the stream's size is
// known and filled in place by the encoder. Made and destroyed with the
// lock held; room() takes the lock back for the object's making.
class bytes_sink final : public ruxa::stream_sink {
  public:
    uint8_t *room(size_t size) override {
        return ruxa::with_interpreter_lock([&] {
            stream_ = new_bytes(nullptr, size);
            return reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(stream_.ptr()));
        });
    }
    py::bytes take() { return py::reinterpret_steal<py::bytes>(stream_.release()); }

  private:
    py::object stream_;
};

// Builds the layers and compresses them without the interpreter lock: the
// work runs on the call's own memory and on the planes read in place.
py::bytes c_encode_lossy(f32_array input, int chans, int quality, std::string preset,
                         py::dict meta) {
    require_ndim<3>(input);
    if (quality < 0 || quality > 15)
        throw std::invalid_argument("quality must lie between 0 and 15, not " +
                                    std::to_string(quality));
    if (chans > input.shape(0))
        throw std::invalid_argument("chans is " + std::to_string(chans) + " but input has " +
                                    std::to_string(input.shape(0)) + " planes");
    const int64_t C = chans > 0 ? chans : 0;
    const int H = C > 0 ? to_side(input.shape(1)) : 0, W = C > 0 ? to_side(input.shape(2)) : 0;
    const bool bit10 = is_bit10(meta);
    const int level = preset == "Extreme" ? 9 : 2;
    const bool any = C > 0 && H / 2 > 0 && W / 2 > 0;
    f32_array planes = any ? c_contiguous(input) : input;
    const float *base = any ? planes.data() : nullptr;
    const unsigned threads = ruxa::codec_threads();
    bytes_sink stream;
    signal_stop stop;
    ruxa::call_status status;
    {
        ruxa::lock_released unlocked;
        status = ruxa::encode_lossy(base, int64_t(H) * W, any ? C : 0, H, W, quality, bit10, level,
                                    threads, stop.token(), stream);
    }
    if (status == ruxa::call_status::stopped) stop.raise();
    if (status == ruxa::call_status::overflow) throw std::overflow_error(status.message());
    if (status == ruxa::call_status::failed) throw std::runtime_error(status.message());
    return stream.take();
}

// The stream is decoded without the interpreter lock. Failures keep their
// order: a layer's refusal comes before the framing error of a later layer,
// NumPy's refusal of the result after all layers, missing values last (a
// decode without a result checks no values, so the refusal that comes
// before NumPy's is then always the framing's).
u8_array c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta) {
    char *raw = nullptr;
    Py_ssize_t raw_size = 0;
    PyBytes_AsStringAndSize(data_bytes.ptr(), &raw, &raw_size);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(raw);
    const size_t size = static_cast<size_t>(raw_size);
    if (size == 0) throw std::invalid_argument(ruxa::kEmptyStreamError);
    const bool bit10 = is_bit10(meta);
    const unsigned threads = ruxa::codec_threads();
    // The general decoder of damaged or foreign layers is the interpreter's
    // lzma module, imported before any work, so that the import never runs
    // short of memory that the decode holds. Only a layer that needs it
    // raises a failed import.
    py::module_ lzma;
    std::unique_ptr<py::error_already_set> no_lzma;
    try {
        lzma = py::module_::import("lzma");
    } catch (py::error_already_set &e) {
        no_lzma.reset(new py::error_already_set(std::move(e)));
    }

    // The result is created now, so that layers are never kept beyond what a
    // result that exists can use; NumPy's refusal (negative or impossible
    // sizes) is raised only after the layers, where callers expect it.
    u8_array result;
    std::unique_ptr<py::error_already_set> refused;
    try {
        result = u8_array({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});
    } catch (py::error_already_set &e) {
        refused.reset(new py::error_already_set(std::move(e)));
    }
    uint8_t *dst = refused ? nullptr : result.mutable_data();
    ruxa::interpreter_layers general(data_bytes, std::move(lzma), std::move(no_lzma));
    signal_stop stop;
    ruxa::call_status status;
    {
        ruxa::lock_released unlocked;  // `data_bytes` is immutable and held by the call
        status =
            ruxa::decode_lossy(data, size, h, w, chans, bit10, threads, stop.token(), general, dst);
    }
    if (status == ruxa::call_status::stopped) stop.raise();
    if (status == ruxa::call_status::refused) throw std::invalid_argument(status.message());
    if (refused) throw py::error_already_set(*refused);
    return result;
}

}  // namespace

// pybind11 keeps its state per process and takes the interpreter lock of the
// main interpreter to set it up, which a subinterpreter already holding its
// own lock would wait for forever. The entry point pybind11 generates is
// therefore renamed, and the real one refuses subinterpreters first.
#define PyInit_ruxa_cpp init_bindings_ruxa_cpp
PYBIND11_MODULE(ruxa_cpp, m) {
    // The environment (RUXA_THREADS, RUXA_SIMD, RUXA_MEMORY_BUDGET; the entry
    // point has checked the settings) is read once, here, with the
    // interpreter lock held: never later from a thread that runs without it.
    // A budget that RUXA_MEMORY_BUDGET does not set follows the host's
    // limits from call to call.
    ruxa::codec_threads();
    ruxa::active_simd_level();
    ruxa::memory_budget();
    ruxa::load_c_library_unwinder();
    m.def("ycocg_forward", &ycocg_forward);
    m.def("ycocg_inverse", &ycocg_inverse);
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
    m.def("calculate_checksum", &calculate_checksum);
    m.def("block_xor", &block_xor);
    m.def("calculate_frame_diff", &calculate_frame_diff);
    m.def("select_best_filters", &select_best_filters);
    m.def("parse_header", &parse_header);
    m.def("c_encode_lossy", &c_encode_lossy);
    m.def("c_decode_lossy", &c_decode_lossy);
    m.def("c_save_file", &c_save_file);
    m.def("c_load_file", &c_load_file);
    m.def("paeth_filter", &paeth_filter);
    m.def("tile_copy", &copy_tile<true>);
    m.def("untile_copy", &copy_tile<false>);
}
#undef PyInit_ruxa_cpp

extern "C" PYBIND11_EXPORT PyObject *PyInit_ruxa_cpp() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module ruxa_cpp does not support loading in subinterpreters");
        return nullptr;
    }
    // A setting that is not a number it can be is refused, as Python refuses
    // a value of the wrong form: ValueError, which `except ImportError` does
    // not take for a missing module.
    const std::string refused = ruxa::settings_error();
    if (!refused.empty()) {
        PyErr_SetString(PyExc_ValueError, refused.c_str());
        return nullptr;
    }
    return init_bindings_ruxa_cpp();
}
