// Any host line on the overlay socket either decodes or is ignored.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "overlaykit/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)overlaykit::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
