#pragma once

// Cuts the bytes the host sends into lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "overlaykit/messages.h"
#include "wirejson/lines.h"

namespace overlaykit {

class LineBuffer {
  public:
    enum class Failure { tooLong };
    using Lines = std::vector<std::string>;
    using Result = std::variant<Lines, Failure>;

    LineBuffer() : lines_(maxLineBytes, 0) {}

    // Appends `bytes`; returns the lines completed, oldest first, line feeds removed and empty
    // ones included, or tooLong when a line or the unfinished tail exceeds maxLineBytes. After a
    // failure the lines cut in this call are gone and pending() starts with the offending line:
    // the owner gives up on the connection.
    Result push(std::string_view bytes);

    const std::string& pending() const { return lines_.pending(); }

  private:
    wirejson::LineSplitter lines_;
};

}  // namespace overlaykit
