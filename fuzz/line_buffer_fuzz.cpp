// However the socket cuts the bytes, the buffer loses no byte, keeps every line within the 65536
// byte limit, and every line can be handed to the decoder.
#include <cstddef>
#include <cstdint>

#include "chunks.h"
#include "overlaykit/line_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    overlaykit::LineBuffer buffer;
    fuzzsupport::checkLines(fuzzsupport::chunked(data, size), buffer, overlaykit::maxLineBytes,
                            [](const std::string& line) { (void)overlaykit::decode(line); });
    return 0;
}
