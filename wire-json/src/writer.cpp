/*
 * Builds one JSON object by appending to a single string. The constructor opens the brace, each
 * writing call passes through key() for the comma, name and colon and then appends its value, and
 * finish() closes the brace. Invalid UTF-8 does not stop the writing: it clears a flag that
 * nothing sets again, and finish() then returns none. On success finish() moves the buffer out, so
 * a writer gives its object once.
 */
#include "wirejson/writer.h"

#include <simdjson.h>

#include <cassert>
#include <charconv>
#include <cstring>

namespace wirejson {

namespace {

// Short forms JSON has for some control characters; 0 where only \u00XX will do.
constexpr char shortEscape(unsigned char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

// Takes the byte as unsigned: as a negative char, a byte from 0x80 up would compare below 0x20 and
// multibyte UTF-8 would be broken into escapes.
constexpr bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

bool validUtf8(std::string_view s) {
    return simdjson::validate_utf8(s.data(), s.size());
}

// Copies unescaped stretches in blocks: for a"b it appends a, then \", then the tail b. It does
// not check UTF-8; ObjectWriter does that before each call.
void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!needsEscape(c)) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        if (const char e = shortEscape(c)) {
            out.push_back(e);
        } else {
            const char u[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

ObjectWriter::ObjectWriter() {
    out_.reserve(128);
    out_.push_back('{');
}

void ObjectWriter::key(std::string_view k) {
#ifndef NDEBUG
    // The comparison is strict, so a repeated key fails too.
    assert((first_ || lastKey_ < k) && "keys must be given in ascending byte order");
    lastKey_.assign(k);
#endif
    if (!first_) out_.push_back(',');
    first_ = false;
    if (!validUtf8(k)) valid_ = false;
    appendString(out_, k);
    out_.push_back(':');
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::string_view value) {
    key(k);
    if (!validUtf8(value)) valid_ = false;
    appendString(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::int64_t value) {
    key(k);
    // The longest int64, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    assert(ec == std::errc());
    (void)ec;
    out_.append(digits, end);
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, bool value) {
    key(k);
    out_.append(value ? "true" : "false");
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, const std::vector<std::string>& values) {
    key(k);
    out_.push_back('[');
    bool first = true;
    for (const auto& v : values) {
        if (!first) out_.push_back(',');
        first = false;
        if (!validUtf8(v)) valid_ = false;
        appendString(out_, v);
    }
    out_.push_back(']');
    return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
    key(k);
    out_.append("null");
    return *this;
}

// Only the UTF-8 of `json` is checked; its syntax is the caller's responsibility.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
    key(k);
    if (!validUtf8(json)) valid_ = false;
    out_.append(json);
    return *this;
}

std::optional<std::string> ObjectWriter::finish() && {
    if (!valid_) return std::nullopt;
    out_.push_back('}');
    return std::move(out_);
}

std::optional<std::string> ObjectWriter::finishLine() && {
    auto out = std::move(*this).finish();
    // A line feed inside a string is written as an escape, so unless raw() brought one in, this is
    // the only one in the line.
    if (out) out->push_back('\n');
    return out;
}

}  // namespace wirejson
