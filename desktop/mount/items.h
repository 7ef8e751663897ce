#pragma once

// Small readings of the framework's items that several pieces of the mount make: capabilities,
// folder or file, content version, dates as the kernel's timespecs. Pure functions; any thread.

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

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
    timespec t{};
    if (!date) return t;
    const double seconds = date->time_since_epoch().count();
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000L;
        --t.tv_sec;
    }
    return t;
}

inline timespec wallClockNow() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

}  // namespace qeldrive::mount
