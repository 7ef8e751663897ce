#pragma once

// Stand-ins for Foundation's plain values: dates and dictionaries of property-list-like values.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace platform {

// A point in time as seconds since 1970-01-01 00:00 UTC, fractions kept (NSDate).
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

using DictionaryValue = std::variant<bool, std::int64_t, double, std::string>;
using Dictionary = std::map<std::string, DictionaryValue>;

}  // namespace platform
