// Adapter between pybind11's NumPy arrays and the kernels, for the binding
// layer only: alignment and layout tests, memory extents and overlap, views
// through strides, contiguous copies made without the interpreter letting go
// of its lock, and the named checks that call pybind11's own accessors so
// that their messages are the library's.
//
// How a wrapper hands an array to a kernel:
//   - Kernels over whole planes or rows (pixel transforms, Haar, filter
//     choice) get the array itself when it is C-contiguous and aligned,
//     otherwise a C-ordered copy made here (c_contiguous); a kernel that
//     works in place writes the copy back through the strides (scatter_into).
//   - Kernels that take bytes in any order (the checksum) get the array
//     itself when it is one block, otherwise a copy (one_block).
//   - The header reader gets the first 17 elements copied out in C order.
//   - Kernels whose target may share memory with an input, so that the
//     order of reads and writes decides the result (Paeth, tile copy, XOR
//     delta, frame difference), get pointers and byte strides, never a copy:
//     a copy would read an input before writes it must see. Their block
//     kernels take one-block arrays in memory order; their strided forms
//     walk a view in C order, so kernel_view hands them a one-block byte
//     array as one axis, in the memory order the block kernels read.
#ifndef RUXA_ARRAY_VIEW_H
#define RUXA_ARRAY_VIEW_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/strided.h"

namespace ruxa {

namespace py = pybind11;

using f32_array = py::array_t<float>;
using i32_array = py::array_t<int32_t>;
using u8_array = py::array_t<uint8_t>;
using i16_array = py::array_t<int16_t>;

// ---------------------------------------------------------------------------
// Checks. Each asks pybind11's accessor for what the function needs, so the
// refusal carries pybind11's own text ("array has incorrect number of
// dimensions: ...", "array is not writeable", "too many indices ...",
// "index 0 is out of bounds ...").

// The array has exactly N dimensions.
template <int N, class T>
void require_ndim(const py::array_t<T> &a) {
    (void)a.template unchecked<N>();
}

// The array has exactly N dimensions and may be written.
template <int N, class T>
void require_writeable_ndim(py::array_t<T> &a) {
    (void)a.template mutable_unchecked<N>();
}

// The array has an element at the given index (so at least as many
// dimensions as indices, none of them empty up to there).
template <class T, class... Index>
void require_element(const py::array_t<T> &a, Index... index) {
    (void)a.data(index...);
}

// As require_element, and the array may be written.
template <class T, class... Index>
void require_writeable_element(py::array_t<T> &a, Index... index) {
    (void)a.mutable_data(index...);
}

// ---------------------------------------------------------------------------
// Layout

// True when every element sits at an address aligned for its type (NumPy
// lets unaligned views through the conversion).
inline bool is_aligned(const py::array &a) {
    return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// True when the elements fill one block of memory, in C or Fortran order.
inline bool is_one_block(const py::array &a) {
    return (a.flags() & (py::array::c_style | py::array::f_style)) != 0;
}

// Half-open byte range [lo, hi) covering every element of the array. A view
// whose extent does not even fit the address space is given all of it.
inline std::pair<uintptr_t, uintptr_t> byte_extent(const py::array &a) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(a.data());
    if (a.size() == 0) return {base, base};
    intptr_t neg = 0, pos = a.itemsize();
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        intptr_t span;
        intptr_t &side = a.strides(d) < 0 ? neg : pos;
        if (__builtin_mul_overflow(static_cast<intptr_t>(a.strides(d)), a.shape(d) - 1, &span) ||
            __builtin_add_overflow(side, span, &side))
            return {0, std::numeric_limits<uintptr_t>::max()};
    }
    return {base + static_cast<uintptr_t>(neg), base + static_cast<uintptr_t>(pos)};
}

inline bool memory_overlaps(const py::array &a, const py::array &b) {
    auto x = byte_extent(a), y = byte_extent(b);
    return x.first < y.second && y.first < x.second;
}

// True when no two elements of the array can share memory: taken from the
// smallest stride up, each stride steps over everything the axes below it
// span. Arrays that fail this test (broadcast or interleaved views) may
// alias themselves.
inline bool elements_are_distinct(const py::array &a) {
    if (a.size() <= 1) return true;
    std::vector<std::pair<uintptr_t, uintptr_t>> axes;  // (|stride|, extent - 1)
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.shape(d) > 1) {
            const py::ssize_t st = a.strides(d);
            axes.emplace_back(st < 0 ? 0 - static_cast<uintptr_t>(st) : static_cast<uintptr_t>(st),
                              static_cast<uintptr_t>(a.shape(d) - 1));
        }
    std::sort(axes.begin(), axes.end());
    uintptr_t span = static_cast<uintptr_t>(a.itemsize());  // bytes covered by the axes so far
    for (const auto &axis : axes) {
        uintptr_t reach;
        if (axis.first < span || __builtin_mul_overflow(axis.first, axis.second, &reach) ||
            __builtin_add_overflow(span, reach, &span))
            return false;
    }
    return true;
}

static_assert(std::is_same<py::ssize_t, ptrdiff_t>::value,
              "array shapes and strides are handed to the kernels as they are");

// The array's elements through its own shape and strides.
inline strided_view strided_view_of(const py::array &a) {
    return {static_cast<const char *>(a.data()), static_cast<int>(a.ndim()), a.shape(),
            a.strides()};
}

// The array itself when it is C-contiguous and aligned, otherwise a new array
// that is, filled element by element here (a NumPy copy would release the
// interpreter lock in the middle of the call).
template <class T>
py::array_t<T> c_contiguous(const py::array_t<T> &a) {
    if ((a.flags() & py::array::c_style) && is_aligned(a)) return a;
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array_t<T> copy(shape);
    gather_elements(copy.mutable_data(), strided_view_of(a), static_cast<size_t>(copy.size()));
    return copy;
}

// Writes the C-ordered elements of `values` into `a` through a's strides.
template <class T>
void scatter_into(py::array_t<T> &a, const py::array_t<T> &values) {
    scatter_elements(strided_view_of(a), values.data(), static_cast<size_t>(values.size()));
}

// The array itself when its elements fill one aligned block of memory,
// otherwise a C-contiguous copy.
template <class T>
py::array_t<T> one_block(const py::array_t<T> &a) {
    return is_one_block(a) && is_aligned(a) ? a : c_contiguous(a);
}

// A byte array as a strided view in the order the container kernels take
// its bytes: memory order when it is one block (C or Fortran), C order
// through the strides otherwise.
class kernel_view {
  public:
    explicit kernel_view(const u8_array &a) : view_(strided_view_of(a)) {
        if (!is_one_block(a)) return;
        extent_ = a.size();
        view_ = {view_.data, 1, &extent_, &stride_};
    }
    kernel_view(const kernel_view &) = delete;
    kernel_view &operator=(const kernel_view &) = delete;
    const strided_view &view() const { return view_; }

  private:
    strided_view view_;
    ptrdiff_t extent_ = 0, stride_ = 1;
};

// A side length for a kernel that takes a signed 32-bit size.
inline int to_side(py::ssize_t n) {
    if (n > std::numeric_limits<int>::max())
        throw std::invalid_argument("plane side of " + std::to_string(n) +
                                    " samples exceeds 2147483647");
    return static_cast<int>(n);
}

}  // namespace ruxa

#endif
