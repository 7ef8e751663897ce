#pragma once

// Cuts the reply byte stream into lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providerkit/messages.h"
#include "wirejson/lines.h"

namespace providerkit {

class ReplyBuffer {
  public:
    enum class Failure { tooLong };
    using Lines = std::vector<std::string>;
    using Result = std::variant<Lines, Failure>;

    explicit ReplyBuffer(std::int64_t limit = maxReplyBytes);

    // Appends `bytes`; returns the lines completed (line feeds removed, empty ones included), or
    // tooLong when a line or the unfinished tail exceeds the limit. Each returned line has spare
    // capacity behind it, so a JSON reader that needs padding can read it in place. Once the
    // unfinished tail is back within `retainedReplyBytes`, room kept beyond that is given back.
    Result push(std::string_view bytes);

    const std::string& pending() const { return lines_.pending(); }
    std::int64_t limit() const { return lines_.limit(); }
    // Bytes held for the unfinished tail, used or not.
    std::size_t capacity() const { return lines_.capacity(); }

  private:
    wirejson::LineSplitter lines_;
};

}  // namespace providerkit
