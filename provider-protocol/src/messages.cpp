#include "providerkit/messages.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "wirejson/ondemand.h"
#include "wirejson/walk.h"
#include "wirejson/writer.h"

namespace providerkit {

namespace json = wirejson::grammar;

namespace {

constexpr std::array<std::string_view, allProviderFailures.size()> failureRaw = {
    "not_found",      "read_only",           "offline",      "paused", "signed_out", "invalid",
    "unknown_domain", "unsupported_version", "disconnected", "failed",
};

constexpr std::array<std::string_view, allFinderActions.size()> actionRaw = {
    "keepDownloaded", "stopKeeping", "removeDownload", "shareLink", "viewOnWeb", "showInApp",
};

}  // namespace

std::string_view rawValue(ProviderFailure failure) {
    return failureRaw[static_cast<std::size_t>(failure)];
}

std::optional<ProviderFailure> providerFailure(std::string_view raw) {
    for (std::size_t i = 0; i < failureRaw.size(); ++i) {
        if (failureRaw[i] == raw) return allProviderFailures[i];
    }
    return std::nullopt;
}

std::string_view rawValue(FinderAction action) {
    return actionRaw[static_cast<std::size_t>(action)];
}

std::optional<FinderAction> finderAction(std::string_view raw) {
    for (std::size_t i = 0; i < actionRaw.size(); ++i) {
        if (actionRaw[i] == raw) return allFinderActions[i];
    }
    return std::nullopt;
}

std::string identifier(FinderAction action) {
    std::string out(finderActionPrefix);
    out += rawValue(action);
    return out;
}

std::optional<FinderAction> finderActionWithIdentifier(std::string_view identifier) {
    if (!identifier.starts_with(finderActionPrefix)) return std::nullopt;
    identifier.remove_prefix(finderActionPrefix.size());
    return finderAction(identifier);
}

std::optional<double> WireItem::modifiedSeconds() const {
    if (!modifiedMs) return std::nullopt;
    return static_cast<double>(*modifiedMs) / 1000.0;
}

// ---- Requests ----

ProviderRequest::ProviderRequest(std::string op, std::optional<std::string> domain)
    : op(std::move(op)), domain(std::move(domain)) {}

std::optional<std::string> ProviderRequest::line() const {
    // Keys in ascending byte order, so one request always comes out as the same bytes.
    wirejson::ObjectWriter w;
    w.optional("action", action)
        .optional("anchor", anchor)
        .optional("container", container)
        .optional("contents", contents)
        .optional("domain", domain)
        .field("id", id)
        .optional("ids", ids)
        .optional("item", item)
        .optional("kind", kind)
        .optional("limit", limit)
        .optional("name", name)
        .field("op", op)
        .optional("page", page)
        .optional("parent", parent)
        .optional("revision", revision)
        .optional("version", version);
    return std::move(w).finishLine();
}

namespace request {

namespace {
std::int64_t clampLimit(std::int64_t limit) {
    return std::clamp(limit, minLimit, maxLimit);
}
}  // namespace

ProviderRequest hello() {
    ProviderRequest r("hello", std::nullopt);
    r.version = providerProtocolVersion;
    return r;
}

ProviderRequest item(std::string domain, std::string item) {
    ProviderRequest r("item", std::move(domain));
    r.item = std::move(item);
    return r;
}

ProviderRequest list(std::string domain, std::string container, std::optional<std::string> page,
                     std::int64_t limit) {
    ProviderRequest r("list", std::move(domain));
    r.container = std::move(container);
    r.page = std::move(page);
    r.limit = clampLimit(limit);
    return r;
}

ProviderRequest anchor(std::string domain) {
    return ProviderRequest("anchor", std::move(domain));
}

ProviderRequest changes(std::string domain, std::string anchor, std::int64_t limit) {
    ProviderRequest r("changes", std::move(domain));
    r.anchor = std::move(anchor);
    r.limit = clampLimit(limit);
    return r;
}

ProviderRequest fetch(std::string domain, std::string item, std::optional<std::string> revision) {
    ProviderRequest r("fetch", std::move(domain));
    r.item = std::move(item);
    r.revision = std::move(revision);
    return r;
}

ProviderRequest create(std::string domain, std::string parent, std::string name, bool folder,
                       std::optional<std::string> contents) {
    ProviderRequest r("create", std::move(domain));
    r.parent = std::move(parent);
    r.name = std::move(name);
    r.kind = folder ? "folder" : "file";
    r.contents = std::move(contents);
    return r;
}

ProviderRequest modify(std::string domain, std::string item, std::optional<std::string> name,
                       std::optional<std::string> parent, std::optional<std::string> contents,
                       std::optional<std::string> baseRevision) {
    ProviderRequest r("modify", std::move(domain));
    r.item = std::move(item);
    r.name = std::move(name);
    r.parent = std::move(parent);
    // The base revision guards a contents upload; without new contents it has nothing to guard.
    if (contents) r.revision = std::move(baseRevision);
    r.contents = std::move(contents);
    return r;
}

ProviderRequest delete_(std::string domain, std::string item) {
    ProviderRequest r("delete", std::move(domain));
    r.item = std::move(item);
    return r;
}

ProviderRequest action(std::string domain, FinderAction action,
                       const std::vector<std::string>& ids) {
    ProviderRequest r("action", std::move(domain));
    r.action = std::string(rawValue(action));
    const auto n = std::min(ids.size(), maxActionIds);
    r.ids.emplace(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
}

ProviderRequest materialized(std::string domain, std::vector<std::string> ids) {
    ProviderRequest r("materialized", std::move(domain));
    r.ids = std::move(ids);
    return r;
}

}  // namespace request

// ---- Replies ----

using simdjson::ondemand::value;
using wirejson::ondemand::read;
using wirejson::ondemand::Reader;

namespace {

// What a member reader made of one member.
enum class Member { read, wrong, unknown };

Member outcome(bool good) {
    return good ? Member::read : Member::wrong;
}

// Reads every member of the object `v` with `member(key, value)`; a value of a key it does not
// know is left to the reader to check. A name is matched as written first: only one that matches
// none that way and holds an escape is decoded and matched again.
template <class ReadMember>
bool readMembers(Reader& r, value v, ReadMember member) {
    simdjson::ondemand::object o;
    if (v.get_object().get(o)) return false;
    for (auto result : o) {
        simdjson::ondemand::field field;
        if (std::move(result).get(field)) return false;
        const std::string_view raw = wirejson::ondemand::rawKey(field);
        value memberValue = field.value();
        Member found = member(raw, memberValue);
        if (found == Member::unknown && wirejson::ondemand::escaped(raw)) {
            std::string_view key;
            if (!wirejson::ondemand::unescapedKey(field, key)) return false;
            found = member(key, memberValue);
        }
        switch (found) {
            case Member::read:
                break;
            case Member::wrong:
                return false;
            case Member::unknown:
                if (!r.skip(memberValue)) return false;
                break;
        }
    }
    return true;
}

}  // namespace

// Record readers live in this namespace (not an unnamed one) so that the list and optional
// readers find them by argument-dependent lookup.
static bool read(Reader& r, value v, WireItem& out) {
    // Required keys, one bit each; a null value for them fails in read() above.
    enum : unsigned {
        hasId = 1,
        hasName = 2,
        hasKind = 4,
        hasVersion = 8,
        hasPinned = 16,
        hasUploaded = 32,
        hasAll = 63
    };
    unsigned seen = 0;
    // Dispatched on the name's length first: each length has at most three names to compare.
    const bool good = readMembers(r, v, [&](std::string_view key, value field) {
        switch (key.size()) {
            case 2:
                if (key == "id") {
                    seen |= hasId;
                    return outcome(read(r, field, out.id));
                }
                break;
            case 4:
                if (key == "name") {
                    seen |= hasName;
                    return outcome(read(r, field, out.name));
                } else if (key == "kind") {
                    seen |= hasKind;
                    return outcome(read(r, field, out.kind));
                } else if (key == "size") {
                    return outcome(read(r, field, out.size));
                }
                break;
            case 6:
                if (key == "pinned") {
                    seen |= hasPinned;
                    return outcome(read(r, field, out.pinned));
                }
                break;
            case 7:
                if (key == "version") {
                    seen |= hasVersion;
                    return outcome(read(r, field, out.version));
                }
                break;
            case 8:
                if (key == "parentId") {
                    return outcome(read(r, field, out.parentId));
                } else if (key == "revision") {
                    return outcome(read(r, field, out.revision));
                } else if (key == "uploaded") {
                    seen |= hasUploaded;
                    return outcome(read(r, field, out.uploaded));
                }
                break;
            case 10:
                if (key == "modifiedMs") return outcome(read(r, field, out.modifiedMs));
                break;
            case 11:
                if (key == "uploadError") return outcome(read(r, field, out.uploadError));
                break;
        }
        return Member::unknown;
    });
    return good && seen == hasAll;
}

static bool read(Reader& r, value v, DomainInfo& out) {
    bool hasDomain = false, hasWritable = false;
    const bool good = readMembers(r, v, [&](std::string_view key, value field) {
        if (key == "domain") {
            hasDomain = true;
            return outcome(read(r, field, out.domain));
        } else if (key == "writable") {
            hasWritable = true;
            return outcome(read(r, field, out.writable));
        }
        return Member::unknown;
    });
    return good && hasDomain && hasWritable;
}

static bool read(Reader& r, value v, ProviderReply& out) {
    bool hasOk = false;
    const bool good = readMembers(r, v, [&](std::string_view key, value field) {
        if (key == "id") {
            return outcome(read(r, field, out.id));
        } else if (key == "ok") {
            hasOk = true;
            return outcome(read(r, field, out.ok));
        } else if (key == "error") {
            return outcome(read(r, field, out.error));
        } else if (key == "item") {
            return outcome(read(r, field, out.item));
        } else if (key == "items") {
            return outcome(read(r, field, out.items));
        } else if (key == "next") {
            return outcome(read(r, field, out.next));
        } else if (key == "anchor") {
            return outcome(read(r, field, out.anchor));
        } else if (key == "expired") {
            return outcome(read(r, field, out.expired));
        } else if (key == "updated") {
            return outcome(read(r, field, out.updated));
        } else if (key == "deleted") {
            return outcome(read(r, field, out.deleted));
        } else if (key == "more") {
            return outcome(read(r, field, out.more));
        } else if (key == "path") {
            return outcome(read(r, field, out.path));
        } else if (key == "domains") {
            return outcome(read(r, field, out.domains));
        }
        return Member::unknown;
    });
    return good && hasOk;
}

// One parser per thread, reused: a fresh parser for every reply spends more time faulting in its
// buffers than parsing.
static simdjson::ondemand::parser& replyParser() {
    thread_local simdjson::ondemand::parser parser;
    return parser;
}

// A copy of a line with the parser's padding behind it, for lines handed over without room.
static std::string& paddedCopy() {
    thread_local std::string copy;
    return copy;
}

static std::optional<ProviderReply> parse(simdjson::ondemand::parser& parser, const char* data,
                                          std::size_t size, std::size_t capacity) {
    simdjson::ondemand::document document;
    if (parser.iterate(data, size, capacity).get(document)) return std::nullopt;
    // The line must be one object and nothing after it.
    value root;
    if (document.get_value().get(root)) return std::nullopt;
    Reader reader;
    reader.setLine(std::string_view(data, size));
    ProviderReply reply;
    if (!read(reader, root, reply) || !wirejson::ondemand::atEnd(document)) return std::nullopt;
    if (!reader.finish(std::string_view(data, size))) return std::nullopt;
    return reply;
}

std::optional<ProviderReply> ProviderReply::decodeBytes(const char* data, std::size_t size,
                                                        std::size_t spare) {
    std::optional<ProviderReply> reply;
    if (spare >= simdjson::SIMDJSON_PADDING) {
        reply = parse(replyParser(), data, size, size + spare);
    } else {
        std::string& copy = paddedCopy();
        copy.reserve(size + simdjson::SIMDJSON_PADDING);
        copy.assign(data, size);
        reply = parse(replyParser(), copy.data(), copy.size(), copy.capacity());
    }
    // The reply owns its values, so the reader's buffers can go. Sized for a large reply they
    // take several times its size; fresh ones grow only as far as the next reply needs.
    if (decoderCapacity() > retainedReplyBytes) {
        replyParser() = simdjson::ondemand::parser();
        std::string().swap(paddedCopy());
    }
    return reply;
}

std::size_t ProviderReply::decoderCapacity() {
    return replyParser().capacity() + paddedCopy().capacity();
}

std::optional<ProviderReply> ProviderReply::decode(std::string_view line) {
    return decodeBytes(line.data(), line.size(), 0);
}

std::optional<std::int64_t> replyId(std::string_view line) {
    struct IdFinder {
        std::string_view line;
        bool object = false;
        bool atId = false;
        std::optional<std::int64_t> id = std::nullopt;

        void key(std::string_view raw, std::size_t depth) {
            if (depth == 1) atId = json::keyIs(raw, "id");
        }
        void value(json::Kind kind, std::size_t begin, std::size_t end, std::size_t depth) {
            if (depth == 0) object = kind == json::Kind::object;
            if (depth != 1 || !atId) return;
            // A repeated id: the last one counts, as in decode.
            id = std::nullopt;
            if (kind == json::Kind::number) id = json::wholeNumber(line.substr(begin, end - begin));
            atId = false;
        }
        void close(json::Kind, std::size_t, std::size_t) {}
    } finder{line};
    if (!json::walk(line, json::Strings::anyBytes, finder) || !finder.object) return std::nullopt;
    return finder.id;
}

ProviderReply ProviderReply::failure(ProviderFailure failure) {
    ProviderReply r;
    r.ok = false;
    r.error = std::string(rawValue(failure));
    return r;
}

std::optional<ProviderFailure> ProviderReply::failure() const {
    if (ok) return std::nullopt;
    if (error) {
        if (auto f = providerFailure(*error)) return f;
    }
    return ProviderFailure::failed;
}

}  // namespace providerkit
