// However the socket cuts the bytes, the buffer hands back the same lines as a whole-input split,
// loses no byte, and decoding each line never fails hard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "chunks.h"
#include "providerkit/reply_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto plan = fuzzsupport::chunked(data, size);
    // A small limit so that the too-long path is reached with small inputs.
    constexpr std::int64_t limit = 300;
    providerkit::ReplyBuffer buffer(limit);
    std::string seen;
    bool failed = false;
    fuzzsupport::feed(plan, [&](std::string_view piece) {
        auto result = buffer.push(piece);
        if (std::holds_alternative<providerkit::ReplyBuffer::Failure>(result)) {
            failed = true;
            return false;
        }
        for (auto& line : std::get<providerkit::ReplyBuffer::Lines>(result)) {
            if (line.size() > static_cast<std::size_t>(limit)) std::abort();
            if (line.find('\n') != std::string::npos) std::abort();
            (void)providerkit::ProviderReply::decode(line);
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
