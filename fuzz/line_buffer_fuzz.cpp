// However the socket cuts the bytes, no byte is lost, no line holds a line feed or goes past the
// limit, and every line can be handed to the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "chunks.h"
#include "overlaykit/line_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto plan = fuzzsupport::chunked(data, size);
    overlaykit::LineBuffer buffer;
    std::string seen;
    bool failed = false;
    fuzzsupport::feed(plan, [&](std::string_view piece) {
        auto result = buffer.push(piece);
        if (std::holds_alternative<overlaykit::LineBuffer::Failure>(result)) {
            failed = true;
            return false;
        }
        for (auto& line : std::get<overlaykit::LineBuffer::Lines>(result)) {
            if (line.size() > static_cast<std::size_t>(overlaykit::maxLineBytes)) std::abort();
            if (line.find('\n') != std::string::npos) std::abort();
            (void)overlaykit::decode(line);
            seen += line;
            seen += '\n';
        }
        return true;
    });
    if (!failed) {
        seen += buffer.pending();
        if (seen != plan.payload) std::abort();
    }
    return 0;
}
