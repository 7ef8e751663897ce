#pragma once

// Cuts the reply byte stream into lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providerkit/messages.h"

namespace providerkit {

class ReplyBuffer {
  public:
    enum class Failure { tooLong };
    using Lines = std::vector<std::string>;
    using Result = std::variant<Lines, Failure>;

    explicit ReplyBuffer(std::int64_t limit = maxReplyBytes) : limit_(limit) {}

    // Appends `bytes`; returns the lines completed (line feeds removed, empty ones included), or
    // tooLong when a line or the unfinished tail exceeds the limit. Each returned line has spare
    // capacity behind it, so a JSON reader that needs padding can read it in place.
    Result push(std::string_view bytes);

    const std::string& pending() const { return pending_; }
    std::int64_t limit() const { return limit_; }

  private:
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
    std::int64_t limit_;
};

}  // namespace providerkit
