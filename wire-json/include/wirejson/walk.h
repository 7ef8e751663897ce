#pragma once

// A JSON grammar walker for the lines simdjson's DOM parser gives up on although they are JSON:
// integers beyond 64 bits, exponents beyond a double, nesting beyond the parser's depth limit.
// It keeps its own stack of open containers instead of recursing, so no depth overflows it.
// The provider link's decoder falls back on it; the overlay link's checks with it what nests too
// deep for it to check as it reads.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirejson::grammar {

enum class Kind { object, array, string, number, literal };

// What a string may hold.
enum class Strings {
    // As the DOM parser takes them: valid UTF-8, a surrogate escape only as the first half of a
    // pair followed at once by the second.
    paired,
    // Plain JSON grammar: valid UTF-8, any four hex digits after \u.
    anyHex,
    // Any bytes up to the closing quote: raw control bytes, invalid UTF-8, a backslash before any
    // byte. Only the structure around the strings must be JSON.
    anyBytes,
};

// The value of a number token when it is an integer (no fraction, no exponent) within int64.
inline std::optional<std::int64_t> wholeNumber(std::string_view token) {
    std::int64_t value = 0;
    const char* end = token.data() + token.size();
    const auto [at, error] = std::from_chars(token.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

namespace walk_detail {

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `at`, or -1.
inline long hex4(std::string_view text, std::size_t at) {
    if (text.size() - at < 4) return -1;
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hexDigit(text[at + k]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// `i` is at the opening quote; on success it is just past the closing one.
inline bool scanString(std::string_view text, std::size_t& i, Strings strings) {
    ++i;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (strings == Strings::anyBytes) {
            i += c == '\\' ? 2 : 1;
            continue;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            ++i;
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++i;
                continue;
            case 'u':
                break;
            default:
                return false;
        }
        const long unit = hex4(text, i + 1);
        if (unit < 0) return false;
        i += 5;
        if (strings == Strings::anyHex) continue;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text.substr(i, 2) != "\\u") return false;
            const long low = hex4(text, i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i += 6;
        }
    }
    return false;
}

// RFC 8259's number grammar; `i` is at its first byte and ends just past it.
inline bool scanNumber(std::string_view text, std::size_t& i) {
    const auto digitAt = [&](std::size_t k) { return k < text.size() && isDigit(text[k]); };
    if (text[i] == '-') ++i;
    if (!digitAt(i)) return false;
    if (text[i] == '0') {
        ++i;
    } else {
        while (digitAt(i))
            ++i;
    }
    if (i < text.size() && text[i] == '.') {
        if (!digitAt(++i)) return false;
        while (digitAt(i))
            ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digitAt(i)) return false;
        while (digitAt(i))
            ++i;
    }
    return true;
}

}  // namespace walk_detail

// Walks `text`, which must be exactly one JSON value with optional white space around it, with
// strings as `strings` allows (valid UTF-8 unless it allows any bytes). Returns false at the first
// byte that breaks the grammar. On the way it tells `visit`:
//   key(raw, depth)                    a member name, its bytes between the quotes as written;
//   value(kind, begin, end, depth)     every value; a container when it opens, its end then
//                                      just past the bracket;
//   close(kind, end, depth)            a container when it closes, `end` just past the bracket;
// where depth counts the containers around the key or value (0 for the line's own value).
template <class Visitor>
bool walk(std::string_view text, Strings strings, Visitor& visit) {
    using namespace walk_detail;
    if (strings != Strings::anyBytes && !simdjson::validate_utf8(text.data(), text.size())) {
        return false;
    }

    // What the next token may be.
    enum class Expect { value, valueOrClose, key, keyOrClose, colon, commaOrClose, nothing };
    Expect expect = Expect::value;
    // The open containers, '{' or '[' each: one byte a level keeps deep lines cheap.
    std::string open;

    const auto afterValue = [&] { expect = open.empty() ? Expect::nothing : Expect::commaOrClose; };
    const auto closeContainer = [&](std::size_t& i) {
        const bool object = open.back() == '{';
        open.pop_back();
        ++i;
        visit.close(object ? Kind::object : Kind::array, i, open.size());
        afterValue();
    };

    std::size_t i = 0;
    while (true) {
        while (i < text.size() && isSpace(text[i]))
            ++i;
        if (i == text.size()) return expect == Expect::nothing;
        const char c = text[i];
        switch (expect) {
            case Expect::nothing:
                return false;
            case Expect::colon:
                if (c != ':') return false;
                ++i;
                expect = Expect::value;
                break;
            case Expect::commaOrClose:
                if (c == ',') {
                    ++i;
                    expect = open.back() == '{' ? Expect::key : Expect::value;
                } else if (c == (open.back() == '{' ? '}' : ']')) {
                    closeContainer(i);
                } else {
                    return false;
                }
                break;
            case Expect::keyOrClose:
                if (c == '}') {
                    closeContainer(i);
                    break;
                }
                [[fallthrough]];
            case Expect::key: {
                if (c != '"') return false;
                const std::size_t begin = i;
                if (!scanString(text, i, strings)) return false;
                visit.key(text.substr(begin + 1, i - begin - 2), open.size());
                expect = Expect::colon;
                break;
            }
            case Expect::valueOrClose:
                if (c == ']') {
                    closeContainer(i);
                    break;
                }
                [[fallthrough]];
            case Expect::value: {
                const std::size_t begin = i;
                const std::size_t depth = open.size();
                if (c == '{' || c == '[') {
                    visit.value(c == '{' ? Kind::object : Kind::array, begin, begin + 1, depth);
                    open.push_back(c);
                    ++i;
                    expect = c == '{' ? Expect::keyOrClose : Expect::valueOrClose;
                    break;
                }
                Kind kind = Kind::literal;
                if (c == '"') {
                    kind = Kind::string;
                    if (!scanString(text, i, strings)) return false;
                } else if (c == '-' || isDigit(c)) {
                    kind = Kind::number;
                    if (!scanNumber(text, i)) return false;
                } else {
                    const std::string_view rest = text.substr(i);
                    std::size_t length = 0;
                    for (const std::string_view literal : {"true", "false", "null"}) {
                        if (rest.starts_with(literal)) length = literal.size();
                    }
                    if (length == 0) return false;
                    i += length;
                }
                visit.value(kind, begin, i, depth);
                afterValue();
                break;
            }
        }
    }
}

// Whether a member name, as written between its quotes, reads `name` once its escapes are
// decoded; `name` is plain ASCII. A name with a malformed escape reads no such name.
inline bool keyIs(std::string_view raw, std::string_view name) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < raw.size(); ++at) {
        if (at == name.size()) return false;
        char c = raw[i];
        if (c != '\\') {
            ++i;
        } else if (i + 1 == raw.size()) {
            return false;
        } else if (raw[i + 1] != 'u') {
            static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            const std::size_t escaped = from.find(raw[i + 1]);
            if (escaped == std::string_view::npos) return false;
            c = to[escaped];
            i += 2;
        } else {
            const long unit = walk_detail::hex4(raw, i + 2);
            if (unit > 0x7F) return false;
            c = static_cast<char>(unit);
            i += 6;
        }
        if (c != name[at]) return false;
    }
    return at == name.size();
}

// A copy of `text` that simdjson's DOM parser reads although `text` nests deeper than the parser
// goes or holds numbers it cannot store: every container at depth `readDepth` is emptied and
// every number that is not an integer within int64 becomes 0.0, each padded with spaces to its
// old length. For a decoder that looks inside no container at that depth and reads no number but
// an int64, the copy decodes exactly as the original would: whatever changed sat either under a
// key it ignores or where it reads a value of another type. `out` gets room for the parser's
// padding behind the bytes. False when `text` is not JSON as the DOM parser would take it.
inline bool tame(std::string_view text, std::size_t readDepth, std::string& out) {
    out.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    out.assign(text);
    struct Tamer {
        std::string& out;
        std::size_t readDepth;
        std::size_t emptied = 0;  // where the container being emptied opens

        void key(std::string_view, std::size_t) {}
        void value(Kind kind, std::size_t begin, std::size_t end, std::size_t depth) {
            if (depth > readDepth) return;
            if ((kind == Kind::object || kind == Kind::array) && depth == readDepth) {
                emptied = begin;
            } else if (kind == Kind::number &&
                       !wholeNumber(std::string_view(out).substr(begin, end - begin))) {
                // Not an int64, so at least three bytes ("1e9", "0.5", or 19 digits and more).
                out.replace(begin, 3, "0.0");
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin) + 3,
                          out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            }
        }
        void close(Kind kind, std::size_t end, std::size_t depth) {
            if (depth != readDepth) return;
            out[emptied + 1] = kind == Kind::object ? '}' : ']';
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(emptied) + 2,
                      out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
        }
    } tamer{out, readDepth};
    return walk(text, Strings::paired, tamer);
}

}  // namespace wirejson::grammar
