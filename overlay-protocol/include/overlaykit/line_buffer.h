#pragma once

// Cuts the bytes the host sends into lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "overlaykit/messages.h"

namespace overlaykit {

class LineBuffer {
  public:
    enum class Failure { tooLong };
    using Lines = std::vector<std::string>;
    using Result = std::variant<Lines, Failure>;

    LineBuffer() = default;

    // Appends `bytes`; returns the lines completed, oldest first, line feeds removed and empty
    // ones included, or tooLong when a line or the unfinished tail exceeds maxLineBytes. After a
    // failure the lines cut in this call are gone and pending() starts with the offending line:
    // the owner gives up on the connection.
    Result push(std::string_view bytes);

    const std::string& pending() const { return pending_; }

  private:
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
};

}  // namespace overlaykit
