/*
 * Passes completed lines on, reporting the splitter's empty result as tooLong.
 */
#include "overlaykit/line_buffer.h"

namespace overlaykit {

LineBuffer::Result LineBuffer::push(std::string_view bytes) {
    if (auto lines = lines_.push(bytes)) return std::move(*lines);
    return Failure::tooLong;
}

}  // namespace overlaykit
