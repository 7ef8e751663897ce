// Any host line either decodes or is refused; a decoded reply stays usable and its id is the one
// replyId reads from the same line. A key the decoder ignores changes nothing, even when it holds
// what the JSON parser cannot store (numbers beyond 64 bits or a double, nesting past its depth
// limit), so that the line has to be read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "providerkit/messages.h"

namespace {

const std::string unknownMembers[] = {
    R"({"~":[1e400,-18446744073709551617],)",
    R"({"~":)" + std::string(1100, '[') + std::string(1100, ']') + ",",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    const auto reply = providerkit::ProviderReply::decode(line);
    const auto id = providerkit::replyId(line);
    if (reply) {
        // The mapping of the reply's failure must hold for every decoded reply.
        (void)reply->failure();
        if (reply->items) {
            for (const auto& item : *reply->items)
                (void)item.id.size();
        }
        if (id != reply->id) std::abort();
    }
    if (line.starts_with('{')) {
        for (const auto& member : unknownMembers) {
            if (providerkit::ProviderReply::decode(member + line.substr(1)) != reply) std::abort();
        }
    }
    return 0;
}
