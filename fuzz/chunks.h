#pragma once

// Splits a fuzz input into a chunk plan and a payload, so one input says both what arrives and
// how the socket cuts it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzzsupport {

struct Chunked {
    std::string_view payload;
    std::vector<std::size_t> sizes;  // cycled until the payload is used up; never 0
};

// The first byte gives how many plan bytes follow (up to 15); each plan byte is a chunk size
// of 1..256. With no plan the payload goes in one piece.
inline Chunked chunked(const std::uint8_t* data, std::size_t size) {
    Chunked out;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    if (all.empty()) return out;
    std::size_t plan = static_cast<std::uint8_t>(all[0]) & 0x0F;
    all.remove_prefix(1);
    for (std::size_t i = 0; i < plan && !all.empty(); ++i) {
        out.sizes.push_back(static_cast<std::uint8_t>(all[0]) + std::size_t{1});
        all.remove_prefix(1);
    }
    if (out.sizes.empty()) out.sizes.push_back(all.size() + 1);
    out.payload = all;
    return out;
}

// Calls push(piece) for each piece of the payload in the planned sizes; stops when push returns
// false.
template <class Push>
void feed(const Chunked& c, Push&& push) {
    std::string_view rest = c.payload;
    for (std::size_t i = 0; !rest.empty(); ++i) {
        std::size_t n = std::min(rest.size(), c.sizes[i % c.sizes.size()]);
        if (!push(rest.substr(0, n))) return;
        rest.remove_prefix(n);
    }
}

}  // namespace fuzzsupport
