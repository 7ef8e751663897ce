#pragma once

// Small readings of the framework's items that several pieces of the mount make: capabilities,
// folder or file, content version, dates as the kernel's timespecs. Pure functions; any thread.

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host_numbers.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/item.h"
#include "platform/uttype.h"

namespace qeldrive::mount {

inline std::uint64_t capabilityBits(const platform::fileprovider::ItemPointer& item) {
    namespace fp = platform::fileprovider;
    if (!item) return 0;
    return fp::rawValue(item->capabilities().value_or(fp::ItemCapabilities::none));
}

inline bool isFolder(const platform::fileprovider::FileProviderItem& item) {
    const auto type = item.contentType();
    return type && type->conforms(platform::UTType::folder());
}

inline std::string contentVersionOf(const platform::fileprovider::ItemPointer& item) {
    if (!item) return {};
    const auto version = item->itemVersion();
    return version ? version->contentVersion : std::string();
}

inline timespec timespecOf(std::optional<platform::Date> date) {
    if (!date) return timespec{};
    return timespecOfSeconds(date->time_since_epoch().count());
}

inline timespec wallClockNow() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

}  // namespace qeldrive::mount
