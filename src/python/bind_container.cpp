// Bindings of the container's kernels: checksum, XOR delta, frame
// difference and the header's fields.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "array_view.h"
#include "bindings.h"
#include "core/container.h"
#include "ruxa_cpp.h"

namespace ruxa {

namespace {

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
        frame_diff_at(p.data(), c.data(), diff, n);
        return;
    }
    const kernel_view prev(p), curr(c);
    frame_diff_strided(prev.view(), curr.view(), diff, n);
}

std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> parse_header(u8_array d) {
    require_element(d, 0);
    if (d.size() < 17)
        throw py::index_error("index 16 is out of bounds for a header of size " +
                              std::to_string(d.size()));
    uint8_t header[17];
    gather_elements(header, strided_view_of(d), 17);
    uint32_t fields[4];
    read_header_fields(header, fields);
    return {fields[0], fields[1], fields[2], fields[3]};
}

}  // namespace

void bind_container(py::module_ &m) {
    m.def("calculate_checksum", &calculate_checksum);
    m.def("block_xor", &block_xor);
    m.def("calculate_frame_diff", &calculate_frame_diff);
    m.def("parse_header", &parse_header);
}

}  // namespace ruxa
