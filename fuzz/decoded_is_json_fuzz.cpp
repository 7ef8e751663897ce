// A line either link decodes is JSON, wherever its bytes lie: in a value the decoder reads, in one
// it only checks, or nested deeper than it checks as it reads. The grammar walker is the judge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "overlaykit/messages.h"
#include "providerkit/messages.h"
#include "wirejson/walk.h"

namespace {

struct Nothing {
    void key(std::string_view, std::size_t) {}
    void value(wirejson::grammar::Kind, std::size_t, std::size_t, std::size_t) {}
    void close(wirejson::grammar::Kind, std::size_t, std::size_t) {}
};

bool isJson(std::string_view line) {
    Nothing nothing;
    return wirejson::grammar::walk(line, wirejson::grammar::Strings::paired, nothing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const bool provider = providerkit::ProviderReply::decode(line).has_value();
    const bool overlay = overlaykit::decode(line).has_value();
    if ((provider || overlay) && !isJson(line)) std::abort();
    return 0;
}
