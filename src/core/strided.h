// Arrays of any layout, addressed through byte strides: the view the binding
// layer hands to kernels that must read and write elements in a fixed order,
// and the walk over its elements in C order.
#ifndef RUXA_STRIDED_H
#define RUXA_STRIDED_H

#include <cstddef>
#include <cstring>

namespace ruxa {

// The address of the first element, and for each of the ndim axes its
// extent and its byte stride (negative, zero or overlapping ones included).
// A view with ndim 0 is one element.
struct strided_view {
    const char *data;
    int ndim;
    const ptrdiff_t *shape;
    const ptrdiff_t *strides;
};

// Walks the elements of a view with no empty axis in C order. Holds the
// position on the last axis and the count of whole rows walked, so that it
// needs no storage per axis: only the end of a row looks at the other axes.
class strided_cursor {
  public:
    explicit strided_cursor(const strided_view &v)
        : v_(v), ptr_(v.data), extent_(v.ndim ? v.shape[v.ndim - 1] : 1),
          stride_(v.ndim ? v.strides[v.ndim - 1] : 0) {}
    const char *get() const { return ptr_; }
    // The elements left in the current row, this one included, and the
    // byte step between them: a kernel walks them with a plain loop, then
    // skips them.
    ptrdiff_t run() const { return extent_ - column_; }
    ptrdiff_t step() const { return stride_; }
    // Moves k <= run() elements on.
    void skip(ptrdiff_t k) {
        if (k < extent_ - column_) {
            column_ += k;
            ptr_ += k * stride_;
            return;
        }
        ptr_ += (extent_ - 1 - column_) * stride_;
        column_ = extent_ - 1;
        advance();
    }
    void advance() {
        if (++column_ < extent_) {
            ptr_ += stride_;
            return;
        }
        ptr_ -= stride_ * (extent_ - 1);
        column_ = 0;
        ++rows_;
        // Axis d moves on when the rows walked are not a multiple of the
        // rows its own index spans; every axis before it is then unchanged.
        ptrdiff_t span = 1;
        for (int d = v_.ndim - 2; d >= 0; --d) {
            span *= v_.shape[d];
            if (rows_ % span != 0) {
                ptr_ += v_.strides[d];
                return;
            }
            ptr_ -= v_.strides[d] * (v_.shape[d] - 1);
        }
    }

  private:
    strided_view v_;
    const char *ptr_;
    ptrdiff_t extent_, stride_, column_ = 0, rows_ = 0;
};

// Copies the first `count` elements of `from` in C order into the block at
// `to`.
template <class T>
void gather_elements(T *to, const strided_view &from, size_t count) {
    strided_cursor cursor(from);
    for (size_t i = 0; i < count; ++i, cursor.advance())
        std::memcpy(to + i, cursor.get(), sizeof(T));
}

// Copies the `count` elements of the block at `from` into the first `count`
// elements of `to`, taken in C order.
template <class T>
void scatter_elements(const strided_view &to, const T *from, size_t count) {
    strided_cursor cursor(to);
    for (size_t i = 0; i < count; ++i, cursor.advance())
        std::memcpy(const_cast<char *>(cursor.get()), from + i, sizeof(T));
}

}  // namespace ruxa

#endif
