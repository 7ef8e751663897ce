#include "wirejson/lines.h"

#include <cstring>

namespace wirejson {

std::optional<LineSplitter::Lines> LineSplitter::push(std::string_view bytes) {
    pending_.append(bytes);

    // Everything before scanned_ was searched by earlier calls, so a line arriving in many small
    // reads is scanned once in total; the consumed prefix is erased once per call.
    Lines lines;
    const char* const base = pending_.data();
    const std::size_t size = pending_.size();
    std::size_t start = 0;  // first byte of the line being cut
    std::size_t from = scanned_;
    while (from < size) {
        const void* feed = std::memchr(base + from, '\n', size - from);
        if (!feed) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - base);
        const std::size_t length = end - start;
        if (tooLong(length)) {
            pending_.erase(0, start);
            scanned_ = end - start;
            return std::nullopt;
        }
        std::string& line = lines.emplace_back();
        if (padding_ > 0) line.reserve(length + padding_);
        line.assign(base + start, length);
        start = end + 1;
        from = start;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    if (tooLong(pending_.size())) return std::nullopt;
    return lines;
}

}  // namespace wirejson
