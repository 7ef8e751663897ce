#pragma once

// Strict readers over simdjson's DOM, shared by both links' decoders. Each stores the value into
// `out` and returns false when the JSON type is wrong; a null counts as wrong, except for an
// optional, where it means "absent".

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirejson {

using simdjson::dom::element;

inline bool read(element v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.assign(s);
    return true;
}

// get_int64 refuses fractions, exponents and values beyond int64: exactly the wire's integers.
inline bool read(element v, std::int64_t& out) {
    return !v.get_int64().get(out);
}

inline bool read(element v, bool& out) {
    return !v.get_bool().get(out);
}

// Element readers for records are found by argument-dependent lookup in the record's namespace.
template <class T>
bool read(element v, std::vector<T>& out) {
    simdjson::dom::array a;
    if (v.get_array().get(a)) return false;
    out.clear();
    // The tape saturates the element count for huge arrays; then it is no size hint.
    constexpr std::size_t saturated = 0xFFFFFF;
    if (const std::size_t n = a.size(); n < saturated) out.reserve(n);
    for (element e : a) {
        if (!read(e, out.emplace_back())) return false;
    }
    return true;
}

template <class T>
bool read(element v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    return read(v, out.emplace());
}

}  // namespace wirejson
