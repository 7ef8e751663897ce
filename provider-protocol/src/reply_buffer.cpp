#include "providerkit/reply_buffer.h"

#include <simdjson.h>

#include <cstring>

namespace providerkit {

ReplyBuffer::Result ReplyBuffer::push(std::string_view bytes) {
    pending_.append(bytes);

    const auto tooLong = [this](std::size_t n) {
        return limit_ < 0 || n > static_cast<std::uint64_t>(limit_);
    };

    // Everything before scanned_ was searched by earlier calls, so a long line arriving in many
    // small reads is scanned once in total.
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
            // The lines cut before it are gone from pending_ though not returned.
            pending_.erase(0, start);
            scanned_ = end - start;
            return Failure::tooLong;
        }
        std::string& line = lines.emplace_back();
        // Room for the JSON reader's padding, so the line can be parsed where it lies.
        line.reserve(length + simdjson::SIMDJSON_PADDING);
        line.assign(base + start, length);
        start = end + 1;
        from = start;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    if (tooLong(pending_.size())) return Failure::tooLong;
    return lines;
}

}  // namespace providerkit
