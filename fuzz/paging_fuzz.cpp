// A page token is either refused or exactly the bytes given, within the documented rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providerkit/paging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto token = providerkit::pageToken(bytes)) {
        if (*token != bytes || token->empty() || token->size() > providerkit::maxPageTokenBytes)
            std::abort();
        for (char c : *token) {
            if (static_cast<unsigned char>(c) < 0x1F) std::abort();
        }
    }
    auto anchor = providerkit::anchorToken(bytes);
    if (!anchor.empty() && anchor != bytes) std::abort();
    return 0;
}
