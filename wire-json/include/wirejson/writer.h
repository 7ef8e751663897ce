#pragma once

// Writes the links' request lines byte-exact: one compact object, keys in the order given
// (callers give them in ascending byte order), only the escapes JSON requires, "/" unescaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wirejson {

// True when `s` is well-formed UTF-8.
bool validUtf8(std::string_view s);

// Appends `s` as a JSON string literal.
void appendString(std::string& out, std::string_view s);

class ObjectWriter {
  public:
    ObjectWriter();

    ObjectWriter& field(std::string_view key, std::string_view value);
    ObjectWriter& field(std::string_view key, const char* value) {
        return field(key, std::string_view(value));
    }
    ObjectWriter& field(std::string_view key, std::int64_t value);
    ObjectWriter& field(std::string_view key, bool value);
    ObjectWriter& field(std::string_view key, const std::vector<std::string>& values);
    ObjectWriter& null(std::string_view key);
    // Writes `json`, an already encoded JSON value (a nested object or array), as it stands.
    ObjectWriter& raw(std::string_view key, std::string_view json);
    // Writes the field only when it has a value.
    template <class T>
    ObjectWriter& optional(std::string_view key, const std::optional<T>& value) {
        if (value) field(key, *value);
        return *this;
    }

    // The object, or none when any string was not valid UTF-8.
    std::optional<std::string> finish() &&;
    // The same followed by a line feed: one request line.
    std::optional<std::string> finishLine() &&;

  private:
    void key(std::string_view k);
    std::string out_;
    bool first_ = true;
    bool valid_ = true;
    std::string lastKey_;  // checked against the next key in debug builds
};

}  // namespace wirejson
