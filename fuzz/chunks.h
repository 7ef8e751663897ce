#pragma once

// Splits a fuzz input into a chunk plan and a payload, so one input says both what arrives and
// how the socket cuts it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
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

// Whether some line of `payload`, the unfinished tail included, is longer than `limit` bytes.
inline bool hasLineOver(std::string_view payload, std::size_t limit) {
    for (;;) {
        std::size_t end = payload.find('\n');
        if (std::min(end, payload.size()) > limit) return true;
        if (end == std::string_view::npos) return false;
        payload.remove_prefix(end + 1);
    }
}

// Feeds the planned chunks to a line buffer (ReplyBuffer or LineBuffer) and checks what comes
// out: no line over `limit` or holding a line feed, each handed to `decode`; the buffer gives up
// exactly when some line or the tail is over the limit, and otherwise the lines and the
// unfinished tail (itself within the limit) add up to exactly the bytes that went in.
template <class Buffer, class Decode>
void checkLines(const Chunked& plan, Buffer& buffer, std::size_t limit, Decode&& decode) {
    std::string seen;
    bool failed = false;
    feed(plan, [&](std::string_view piece) {
        auto result = buffer.push(piece);
        if (std::holds_alternative<typename Buffer::Failure>(result)) {
            failed = true;
            return false;
        }
        for (auto& line : std::get<typename Buffer::Lines>(result)) {
            if (line.size() > limit || line.find('\n') != std::string::npos) std::abort();
            decode(line);
            seen += line;
            seen += '\n';
        }
        return true;
    });
    if (failed != hasLineOver(plan.payload, limit)) std::abort();
    if (failed) return;
    if (buffer.pending().size() > limit) std::abort();
    seen += buffer.pending();
    if (seen != plan.payload) std::abort();
}

}  // namespace fuzzsupport
