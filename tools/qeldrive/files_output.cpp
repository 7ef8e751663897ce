#include "files_output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <variant>

#include "files_session.h"
#include "platform/fileprovider/errors.h"
#include "platform/files.h"
#include "platform/uttype.h"
#include "terminal_text.h"
#include "wirejson/writer.h"

namespace qeldrive::files {

namespace {

namespace fp = platform::fileprovider;

// Either type is enough, and an item without a content type counts as no folder.
bool isFolder(const fp::FileProviderItem& item) {
    const auto type = item.contentType();
    return type && (type->conforms(platform::UTType::folder()) ||
                    type->conforms(platform::UTType::directory()));
}

// Three outcomes: yes, no, or not stated. The value may be stored as a bool or as an integer,
// where a nonzero number means yes. A missing dictionary, a missing key or a value of another type
// gives nullopt, which itemLine treats as not pinned.
std::optional<bool> pinned(const fp::FileProviderItem& item) {
    const auto info = item.userInfo();
    if (!info) return std::nullopt;
    const auto it = info->find("pinned");
    if (it == info->end()) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    if (const std::int64_t* n = std::get_if<std::int64_t>(&it->second)) return *n != 0;
    return std::nullopt;
}

// Divides by 1024 until the value fits its unit, so 1536 becomes 1.5 with unit 1 and prints as
// "1.5 KB". Counts below 1024 stay whole numbers, negative ones included.
std::string sizeText(std::int64_t bytes) {
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second test stops at the last unit, so 2048 TB prints as "2048.0 TB" instead of reading
    // past the table.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string timeText(const platform::Date& date) {
    const double seconds = date.time_since_epoch().count();
    // Beyond what a time_t holds the conversion itself would be undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return "-";
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    const std::tm* utc = std::gmtime(&t);
    if (!utc) return "-";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", utc) == 0) return "-";
    return text;
}

}  // namespace

// Moves out of the writer, so the caller must add no more fields to it afterwards.
std::string finish(wirejson::ObjectWriter& writer) {
    return std::move(writer).finish().value_or("{}");
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a byte from 0x80 up could be negative as a plain char and index
    // before the table. Byte 0xAF gives indexes 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

std::string jsonSeconds(const platform::Date& date) {
    const double seconds = date.time_since_epoch().count();
    if (!std::isfinite(seconds)) return "null";
    // Fixed notation to the millisecond: a whole second must not come out as "1.7e+09". The
    // buffer holds the widest finite double written this way.
    char text[400];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "null";
    std::string out(text, end);
    // Three decimals mean there is a point in the text, and the loop stops there at the latest:
    // "100.000" becomes "100." and then "100", not "1".
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.') out.pop_back();
    // A tiny negative value such as -0.0001 is rounded to "-0.000" and arrives here as "-0".
    if (out == "-0") out = "0";
    return out;
}

std::string errorJson(const platform::Error& error) {
    return finish(wirejson::ObjectWriter().field("code", error.code).field("domain", error.domain));
}

// The calls stand in ascending key order, so a new property belongs at its alphabetical place. A
// date that is present but not finite still gets its key, with null as the value.
std::string itemJson(const fp::FileProviderItem& item) {
    wirejson::ObjectWriter w;
    if (auto c = item.capabilities()) {
        w.field("capabilities", static_cast<std::int64_t>(fp::rawValue(*c)));
    }
    if (auto p = item.contentPolicy()) w.field("contentPolicy", static_cast<std::int64_t>(*p));
    if (auto t = item.contentType()) w.field("contentType", t->identifier());
    // Read once and kept, as the two halves of the version are written at different places in the
    // key order.
    const auto version = item.itemVersion();
    if (version) w.field("contentVersion", hex(version->contentVersion));
    if (auto d = item.creationDate()) w.raw("created", jsonSeconds(*d));
    w.field("filename", item.filename());
    w.field("identifier", item.itemIdentifier().rawValue());
    if (version) w.field("metadataVersion", hex(version->metadataVersion));
    if (auto d = item.contentModificationDate()) w.raw("modified", jsonSeconds(*d));
    w.field("parent", item.parentItemIdentifier().rawValue());
    w.optional("pinned", pinned(item));
    w.optional("size", item.documentSize());
    w.optional("uploaded", item.isUploaded());
    w.optional("uploading", item.isUploading());
    // Written raw because errorJson already returns a finished object; as a string field it would
    // come out quoted.
    if (auto e = item.uploadingError()) w.raw("uploadingError", errorJson(*e));
    // A filename that is not UTF-8 cannot be written as JSON text; the identifier still says
    // which item it is.
    if (auto out = std::move(w).finish()) return *out;
    return finish(wirejson::ObjectWriter().field("identifier", item.itemIdentifier().rawValue()));
}

// The reverse of identifierForWord, so a printed word can be typed back as an argument.
std::string wordFor(const fp::ItemIdentifier& identifier) {
    if (identifier == fp::ItemIdentifier::rootContainer()) return "root";
    if (identifier == fp::ItemIdentifier::workingSet()) return "workingSet";
    if (identifier == fp::ItemIdentifier::trashContainer()) return "trash";
    return identifier.rawValue();
}

std::string itemLine(const fp::FileProviderItem& item) {
    std::string kind = "-";
    if (isFolder(item)) {
        kind = "folder";
    } else if (auto size = item.documentSize()) {
        kind = sizeText(*size);
    }
    const auto modified = item.contentModificationDate();
    // The name and identifier are the host's: shown escaped, one item to a line.
    std::string name = terminalText(item.filename());
    if (isFolder(item)) name += "/";
    if (item.uploadingError()) name += "  (not uploaded)";
    if (pinned(item).value_or(false)) name += "  (kept downloaded)";
    // The identifier may be of any length: only the fixed-width columns go through the buffer.
    std::string line = terminalText(wordFor(item.itemIdentifier()));
    if (line.size() < 8) line.append(8 - line.size(), ' ');
    char columns[64];
    std::snprintf(columns, sizeof columns, " %10s  %-16s  ", kind.c_str(),
                  modified ? timeText(*modified).c_str() : "-");
    return line + columns + name;
}

std::string describe(const platform::Error& error) {
    std::string text = error.domain + " " + std::to_string(error.code);
    std::string meaning;
    if (error.domain == fp::fileProviderErrorDomain) {
        switch (static_cast<fp::FileProviderErrorCode>(error.code)) {
            case fp::FileProviderErrorCode::notAuthenticated:
                meaning = "not signed in";
                break;
            case fp::FileProviderErrorCode::syncAnchorExpired:
                meaning = "sync anchor expired";
                break;
            case fp::FileProviderErrorCode::insufficientQuota:
                meaning = "out of quota";
                break;
            case fp::FileProviderErrorCode::serverUnreachable:
                meaning = "host not reachable";
                break;
            case fp::FileProviderErrorCode::noSuchItem:
                meaning = "no such item";
                break;
            case fp::FileProviderErrorCode::cannotSynchronize:
                meaning = "cannot synchronize";
                break;
            case fp::FileProviderErrorCode::excludedFromSync:
                meaning = "excluded from sync";
                break;
        }
    } else if (error.domain == "NSPOSIXErrorDomain" && error.code == 60) {
        meaning = "no answer in time";
    } else if (error.domain == frontEndErrorDomain) {
        switch (static_cast<FrontEndErrorCode>(error.code)) {
            case FrontEndErrorCode::cursorStuck:
                meaning = "the host's cursor does not move forward";
                break;
            case FrontEndErrorCode::tooManyPages:
                meaning = "the listing goes on past " + std::to_string(pageBound) + " pages";
                break;
            case FrontEndErrorCode::notReported: {
                auto reason = error.userInfo.find(std::string(reasonKey));
                meaning = reason != error.userInfo.end() &&
                                  std::holds_alternative<std::string>(reason->second)
                              ? std::get<std::string>(reason->second)
                              : "not reported";
                break;
            }
        }
    } else if (error.domain == "NSCocoaErrorDomain") {
        switch (error.code) {
            case platform::fileReadNoSuchFileError:
                meaning = "no such file";
                break;
            case platform::fileReadNoPermissionError:
                meaning = "no permission to read";
                break;
            case platform::fileWriteNoPermissionError:
                meaning = "no permission to write";
                break;
            case platform::fileWriteFileExistsError:
                meaning = "already exists";
                break;
        }
    }
    if (!meaning.empty()) text += " (" + meaning + ")";
    return text;
}

}  // namespace qeldrive::files
