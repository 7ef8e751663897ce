// Any host line either decodes or is refused; a decoded reply stays usable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "providerkit/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    if (auto reply = providerkit::ProviderReply::decode(line)) {
        // The mapping of the reply's failure must hold for every decoded reply.
        (void)reply->failure();
        if (reply->items) {
            for (const auto& item : *reply->items)
                (void)item.id.size();
        }
    }
    return 0;
}
