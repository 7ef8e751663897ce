#include "overlaykit/line_buffer.h"

#include <cstring>

namespace overlaykit {

LineBuffer::Result LineBuffer::push(std::string_view bytes) {
    pending_.append(bytes);

    // Everything before scanned_ was searched by earlier calls, so a line arriving in many small
    // reads is scanned once in total.
    Lines lines;
    const char* const base = pending_.data();
    const std::size_t size = pending_.size();
    std::size_t start = 0;  // first byte of the line being cut
    std::size_t from = scanned_;
    while (from < size) {
        const void* feed = std::memchr(base + from, '\n', size - from);
        if (!feed) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - base);
        if (end - start > maxLineBytes) {
            // The lines cut before it are gone from pending_ though not returned.
            pending_.erase(0, start);
            scanned_ = end - start;
            return Failure::tooLong;
        }
        lines.emplace_back(base + start, end - start);
        start = end + 1;
        from = start;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    if (pending_.size() > maxLineBytes) return Failure::tooLong;
    return lines;
}

}  // namespace overlaykit
