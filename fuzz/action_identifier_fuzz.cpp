// An action identifier names exactly one custom action, and only by its exact spelling: whatever
// is accepted must spell back to the same bytes, for the extension's identifiers and for the
// action names the overlay host sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "overlaykit/messages.h"
#include "providerkit/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto action = providerkit::finderActionWithIdentifier(bytes)) {
        if (providerkit::identifier(*action) != bytes) std::abort();
        if (!bytes.starts_with(providerkit::finderActionPrefix)) std::abort();
    }
    if (auto action = providerkit::finderAction(bytes)) {
        if (providerkit::rawValue(*action) != bytes) std::abort();
    }
    if (auto action = overlaykit::action(bytes)) {
        if (overlaykit::rawValue(*action) != bytes) std::abort();
    }
    return 0;
}
