#pragma once

// Strict readers over simdjson's On-Demand API, for the overlay link's decoder: one pass over a
// line, each value stored straight into its record, no tree in between. A line decodes exactly
// when simdjson's DOM parser would take it as JSON and every value read has the right type: what
// the decoder does not read is still checked, so a line that is not JSON is refused wherever the
// fault sits. A null counts as the wrong type, except for an optional, where it means "absent".
// Every value must be moved past by a reader: one left unread is passed over by simdjson without
// checking what follows it.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wirejson/walk.h"

namespace wirejson::ondemand {

using simdjson::ondemand::value;

// Whether `text` holds a backslash. Sixteen bytes at a time, with the compiler's vector types
// (one compare of all sixteen on most machines); the bytes read past the end lie in the line or in
// the parser's padding behind it, and are masked off.
inline bool holdsBackslash(const char* text, std::size_t size) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    using Mask = signed char __attribute__((vector_size(16)));  // what a compare of Bytes gives
    constexpr Bytes lanes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes backslashes = Bytes{} + static_cast<unsigned char>('\\');
    for (std::size_t at = 0; at < size; at += 16) {
        Bytes chunk;
        std::memcpy(&chunk, text + at, sizeof chunk);
        Mask hits = chunk == backslashes;
        if (size - at < 16) hits &= lanes < static_cast<unsigned char>(size - at);
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        if ((halves[0] | halves[1]) != 0) return true;
    }
    return false;
}

// A string value's text. Most strings hold no escape: their text is read where it stands, which
// the parser has already checked (valid UTF-8, no control character), without copying it through
// the parser's string buffer. Only escapes need decoding and checking.
inline bool stringOf(value v, std::string_view& out) {
    const std::string_view token = v.raw_json_token();
    if (token.empty() || token.front() != '"') return false;
    // The token runs to the next one, so white space may follow the closing quote.
    std::size_t close = token.size() - 1;
    while (token[close] != '"')
        --close;
    if (holdsBackslash(token.data() + 1, close - 1)) return !v.get_string().get(out);
    out = token.substr(1, close - 1);
    // Moves past the string: a value left unread is passed over without checking what follows
    // it, so `"a":"b":"c"` would go through.
    simdjson::ondemand::raw_json_string passed;
    return !v.get_raw_json_string().get(passed);
}

// The field an object's iteration yields, or none on an error. Taken by reference: moving it out
// of its result costs more than all the rest of reading a member.
inline simdjson::ondemand::field* fieldOf(
    simdjson::simdjson_result<simdjson::ondemand::field>& result) {
    return result.error() ? nullptr : &result.value_unsafe();
}

// A member name as it stands between its quotes, escapes and all. The parser has checked that a
// colon and then the value follow the name, so the closing quote is found walking back from the
// value past the colon.
inline std::string_view rawKey(simdjson::ondemand::field& field) {
    const char* const begin = field.key().raw();
    const char* end = field.value().raw_json_token().data();
    do
        --end;
    while (*end != ':');
    do
        --end;
    while (*end != '"');
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

inline bool escaped(std::string_view raw) {
    return holdsBackslash(raw.data(), raw.size());
}

// A member name's text with its escapes decoded and checked.
inline bool unescapedKey(simdjson::ondemand::field& field, std::string_view& out) {
    return !field.unescaped_key().get(out);
}

// Whether everything in `document` has been read: nothing follows the value read from it.
inline bool atEnd(simdjson::ondemand::document& document) {
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// What one line's reading needs besides its values.
class Reader {
  public:
    // Nesting within a value the decoder ignores that is checked as it is passed; deeper
    // containers are left to simdjson to pass over and the whole line is walked afterwards.
    static constexpr int checkedDepth = 64;

    // Checks a value the decoder does not read: its strings, numbers and literals, and the
    // structure of its containers.
    bool skip(value v) { return skip(v, 0); }

    // The end of the line read, for sizing what is read from it; none when unknown.
    const char* lineEnd() const { return lineEnd_; }
    void setLine(std::string_view line) { lineEnd_ = line.data() + line.size(); }

    // After a successful reading: true when nothing is left to check, or the line passes the
    // walk.
    bool finish(std::string_view line) const {
        if (!mustWalk_) return true;
        struct Nothing {
            void key(std::string_view, std::size_t) {}
            void value(grammar::Kind, std::size_t, std::size_t, std::size_t) {}
            void close(grammar::Kind, std::size_t, std::size_t) {}
        } nothing;
        return grammar::walk(line, grammar::Strings::paired, nothing);
    }

  private:
    bool skip(value v, int depth) {
        simdjson::ondemand::json_type type;
        if (v.type().get(type)) return false;
        switch (type) {
            case simdjson::ondemand::json_type::object: {
                if (depth >= checkedDepth) return mustWalk_ = true;
                simdjson::ondemand::object o;
                if (v.get_object().get(o)) return false;
                for (auto result : o) {
                    simdjson::ondemand::field* const field = fieldOf(result);
                    if (field == nullptr) return false;
                    std::string_view key;
                    if (escaped(rawKey(*field)) && !unescapedKey(*field, key)) return false;
                    value member = field->value();
                    if (!skip(member, depth + 1)) return false;
                }
                return true;
            }
            case simdjson::ondemand::json_type::array: {
                if (depth >= checkedDepth) return mustWalk_ = true;
                simdjson::ondemand::array a;
                if (v.get_array().get(a)) return false;
                for (auto element : a) {
                    value item;
                    if (element.get(item) || !skip(item, depth + 1)) return false;
                }
                return true;
            }
            case simdjson::ondemand::json_type::string: {
                std::string_view s;
                return stringOf(v, s);
            }
            case simdjson::ondemand::json_type::number: {
                // The grammar only: a number no int64 or double holds is still JSON.
                std::string_view token = v.raw_json_token();
                while (!token.empty() && grammar::walk_detail::isSpace(token.back()))
                    token.remove_suffix(1);
                std::size_t at = 0;
                if (!grammar::walk_detail::scanNumber(token, at) || at != token.size()) {
                    return false;
                }
                // Moves past the number. One that no int64, uint64 or double holds is left where
                // it is, and then what follows it is checked by walking the line.
                simdjson::ondemand::number number;
                if (v.get_number().get(number)) mustWalk_ = true;
                return true;
            }
            case simdjson::ondemand::json_type::boolean: {
                bool b;
                return !v.get_bool().get(b);
            }
            case simdjson::ondemand::json_type::null: {
                bool null = false;
                return !v.is_null().get(null) && null;
            }
        }
        return false;
    }

    bool mustWalk_ = false;
    const char* lineEnd_ = nullptr;
};

inline bool read(Reader&, value v, std::string& out) {
    std::string_view s;
    if (!stringOf(v, s)) return false;
    out = std::string(s);
    return true;
}

// get_int64 refuses fractions, exponents and values beyond int64: exactly the wire's integers.
inline bool read(Reader&, value v, std::int64_t& out) {
    return !v.get_int64().get(out);
}

inline bool read(Reader&, value v, bool& out) {
    return !v.get_bool().get(out);
}

// Element readers for records are found by argument-dependent lookup in the record's namespace.
template <class T>
bool read(Reader& r, value v, std::vector<T>& out) {
    simdjson::ondemand::array a;
    if (v.get_array().get(a)) return false;
    out.clear();
    for (auto element : a) {
        value item;
        if (element.get(item) || !read(r, item, out.emplace_back())) return false;
    }
    return true;
}

// A null reads as absent; anything else as `readValue` reads it.
template <class T, class ReadValue>
bool readNullable(Reader& r, value v, std::optional<T>& out, ReadValue readValue) {
    bool null = false;
    if (v.is_null().get(null)) return false;
    if (null) {
        out.reset();
        return true;
    }
    return readValue(r, v, out.emplace());
}

template <class T>
bool read(Reader& r, value v, std::optional<T>& out) {
    return readNullable(r, v, out, [](Reader& r2, value v2, T& o) { return read(r2, v2, o); });
}

}  // namespace wirejson::ondemand
