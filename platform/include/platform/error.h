#pragma once

// Stand-in for NSError: a domain, a code and a user-info dictionary. Operations that the platform
// lets fail return a Result.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/values.h"

namespace platform {

inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t fileWriteNoPermissionError = 513;

struct Error {
    std::string domain;
    std::int64_t code = 0;
    Dictionary userInfo;

    bool operator==(const Error&) const = default;
};

// A value, or the error that stands in its place. Never dropped unread: a failure ignored is a
// failure lost.
template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<T, Error>);

  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const { return v_.index() == 0; }
    explicit operator bool() const { return hasValue(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace platform
