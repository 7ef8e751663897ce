// Any host line on the overlay socket either decodes or is ignored. A key the decoder ignores
// changes nothing, even when it holds what the JSON parser cannot store (numbers beyond 64 bits or
// a double, nesting past its depth limit), so that the line has to be read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "overlaykit/messages.h"

namespace {

const std::string unknownMembers[] = {
    R"({"~":[1e400,-18446744073709551617],)",
    R"({"~":)" + std::string(1100, '[') + std::string(1100, ']') + ",",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto message = overlaykit::decode(line);
    if (line.starts_with('{')) {
        for (const auto& member : unknownMembers) {
            if (overlaykit::decode(member + std::string(line.substr(1))) != message) std::abort();
        }
    }
    return 0;
}
