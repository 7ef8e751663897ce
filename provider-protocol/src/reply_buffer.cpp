#include "providerkit/reply_buffer.h"

#include <simdjson.h>

namespace providerkit {

// Lines keep the JSON reader's padding behind them, so replies are parsed where they lie.
ReplyBuffer::ReplyBuffer(std::int64_t limit) : lines_(limit, simdjson::SIMDJSON_PADDING) {}

ReplyBuffer::Result ReplyBuffer::push(std::string_view bytes) {
    std::optional<Lines> lines = lines_.push(bytes);
    lines_.releaseCapacity(retainedReplyBytes);
    if (lines) return std::move(*lines);
    return Failure::tooLong;
}

}  // namespace providerkit
