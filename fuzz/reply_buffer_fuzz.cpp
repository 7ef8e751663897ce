// However the socket cuts the bytes, the buffer loses no byte, keeps every line within its limit,
// and decoding each line never fails hard.
#include <cstddef>
#include <cstdint>

#include "chunks.h"
#include "providerkit/reply_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A small limit so that the too-long path is reached with small inputs.
    constexpr std::int64_t limit = 300;
    providerkit::ReplyBuffer buffer(limit);
    fuzzsupport::checkLines(
        fuzzsupport::chunked(data, size), buffer, limit,
        [](const std::string& line) { (void)providerkit::ProviderReply::decode(line); });
    return 0;
}
