// Arbitrary host items (name, size, time, identifier, a second item alike) turned into what the
// mount shows: every item gets one name the kernel can hold, a name that comes back as the host's
// unless it had to be shortened, two items alike get two names, and sizes, blocks and times never
// overflow (the build runs under UndefinedBehaviorSanitizer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host_numbers.h"
#include "names.h"

namespace {

std::int64_t takeInt(const std::uint8_t*& data, std::size_t& size) {
    std::uint64_t v = 0;
    const std::size_t n = size < 8 ? size : 8;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | data[i];
    data += n;
    size -= n;
    std::int64_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qeldrive::mount;
    const std::int64_t itemSize = takeInt(data, size);
    const std::int64_t modifiedMs = takeInt(data, size);
    const std::int64_t version = takeInt(data, size);
    const std::string_view rest(reinterpret_cast<const char*>(data), size);
    // The name, then (after the first 0xFF byte, if any) the identifier.
    const std::size_t cut = rest.find('\xff');
    const std::string_view name = rest.substr(0, cut);
    const std::string_view id =
        cut == std::string_view::npos ? std::string_view("x") : rest.substr(cut + 1);

    const std::string shown = shownName(name);
    if (!validKernelName(shown)) std::abort();
    const auto back = hostName(shown);
    if (back && *back != name) std::abort();  // a name that comes back comes back whole
    if (!back && shown.find("\xEF\xBC\xBC~") == std::string::npos) std::abort();
    // A name the user types for a new entry is turned into the host's and shown again as typed.
    if (const auto typed = hostName(name); typed && shownName(*typed) != name) std::abort();

    const std::string other = distinctName(shown, id);
    if (!validKernelName(other) || other == shown || !shownAs(other, shown, id)) std::abort();
    if (distinctName(shown, id, 1) == other) std::abort();

    const off_t st = shownSize(itemSize);
    if (st < 0 || st > maxShownSize) std::abort();
    if (blocksFor(st) < 0 || blocksFor(st) * 512 < st) std::abort();
    const timespec t = timespecOfSeconds(static_cast<double>(modifiedMs) / 1000.0);
    if (t.tv_nsec < 0 || t.tv_nsec > 999999999L) std::abort();
    (void)shownSize(version);
    return 0;
}
