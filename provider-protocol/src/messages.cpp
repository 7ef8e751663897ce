/*
 * Encodes requests to the host as JSON lines and decodes the lines it sends back. The functions in
 * namespace request fill a ProviderRequest with the fields their operation uses, and line() writes
 * it out. On the way back, decodeBytes() parses with a parser kept per thread, and nested read()
 * functions copy the result into a ProviderReply that owns its values. replyId() gets the id alone
 * by walking the text, without that parser. Two string tables tie the failure and action enums to
 * their wire spellings in both directions.
 */
#include "providerkit/messages.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "wirejson/reader.h"
#include "wirejson/walk.h"
#include "wirejson/writer.h"

namespace providerkit {

namespace json = wirejson::grammar;

namespace {

// rawValue() indexes this by the enum's numeric value and providerFailure() reads it in step with
// allProviderFailures, so all three orders must agree. One string too many does not compile, but
// one too few leaves an empty view at the end.
constexpr std::array<std::string_view, allProviderFailures.size()> failureRaw = {
    "not_found",      "read_only",           "offline",      "paused", "signed_out", "invalid",
    "unknown_domain", "unsupported_version", "disconnected", "failed",
};

// Order must match FinderAction and allFinderActions, as for the failures. These strings serve
// twice: as the action value in a request and as the tail of the identifier built below, so
// changing one changes both.
constexpr std::array<std::string_view, allFinderActions.size()> actionRaw = {
    "keepDownloaded", "stopKeeping", "removeDownload", "shareLink", "viewOnWeb", "showInApp",
};

}  // namespace

std::string_view rawValue(ProviderFailure failure) {
    return failureRaw[static_cast<std::size_t>(failure)];
}

// The match is exact, and an unknown string gives nullopt, which ProviderReply::failure() turns
// into the general failed.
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
    // This test has to come before remove_prefix(), whose behaviour is undefined if the view is
    // shorter than the prefix.
    if (!identifier.starts_with(finderActionPrefix)) return std::nullopt;
    identifier.remove_prefix(finderActionPrefix.size());
    // What is left must equal a raw value in full. The prefix alone leaves an empty string, which
    // names no action.
    return finderAction(identifier);
}

// Divides as double so the milliseconds survive: 1500 gives 1.5 and -1 gives -0.001. A missing
// time stays missing instead of turning into the epoch.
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
    // A new key has to go in at its sorted place: "container" comes before "contents" because 'a'
    // is below 'e', and "id" before "ids" because a prefix sorts first. Only id and op are written
    // unconditionally as fields; the rest are optionals that a request function may leave unset.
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
// Moves a limit outside the range to the nearest bound instead of refusing the request. std::clamp
// needs minLimit to be no greater than maxLimit.
std::int64_t clampLimit(std::int64_t limit) {
    return std::clamp(limit, minLimit, maxLimit);
}
}  // namespace

// The one request without a domain, and the one that carries the protocol version. Like the other
// functions here it leaves id untouched, so the caller has to set it before line() is called.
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
    // Only create sends a kind; modify has none, so it cannot turn a file into a folder.
    r.kind = folder ? "folder" : "file";
    r.contents = std::move(contents);
    return r;
}

// One request can carry a rename, a move and new contents together, each set only if its argument
// is. With a name, no contents and base revision "r-9", the request holds the name and no
// revision.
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

// The underscore is there because delete is a C++ keyword; the op on the wire has none.
ProviderRequest delete_(std::string domain, std::string item) {
    ProviderRequest r("delete", std::move(domain));
    r.item = std::move(item);
    return r;
}

ProviderRequest action(std::string domain, FinderAction action,
                       const std::vector<std::string>& ids) {
    ProviderRequest r("action", std::move(domain));
    // Sends the bare raw value, such as "shareLink", not the prefixed form that identifier()
    // builds.
    r.action = std::string(rawValue(action));
    // Ids past maxActionIds are dropped without a sign to the caller; the first ones are kept in
    // their order.
    const auto n = std::min(ids.size(), maxActionIds);
    // emplace() sets the optional even when ids is empty, so the request then holds an empty list
    // rather than none.
    r.ids.emplace(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
}

// Takes the whole list: the cap that action() puts on its ids does not apply here.
ProviderRequest materialized(std::string domain, std::vector<std::string> ids) {
    ProviderRequest r("materialized", std::move(domain));
    r.ids = std::move(ids);
    return r;
}

}  // namespace request

// ---- Replies ----

using simdjson::dom::element;
using wirejson::read;

// Record readers live in this namespace (not an unnamed one) so that wirejson's list and optional
// readers find them by argument-dependent lookup.
static bool read(element v, WireItem& out) {
    // Fails if v is no object, if the value of a known key cannot be read or if a required key is
    // missing. Unknown keys are skipped, so the host may add fields. After a failure out may be
    // partly filled and must not be used.
    simdjson::dom::object o;
    // get() returns an error code in which zero is success, so a true condition means failure.
    if (v.get_object().get(o)) return false;
    // Required keys, one bit each; a null value for them fails in read() above.
    enum : unsigned {
        hasId = 1,
        hasName = 2,
        hasKind = 4,
        hasVersion = 8,
        hasPinned = 16,
        hasUploaded = 32,
        // The sum of the six bits above. A seventh required key would take 64 and make this 127.
        hasAll = 63
    };
    // Bits are combined with |=, so a repeated key cannot stand in for a missing one: two ids and
    // no name still leave hasName clear.
    unsigned seen = 0;
    for (auto [key, value] : o) {
        bool good = true;
        if (key == "id") {
            seen |= hasId;
            good = read(value, out.id);
        } else if (key == "parentId") {
            good = read(value, out.parentId);
        } else if (key == "name") {
            seen |= hasName;
            good = read(value, out.name);
        } else if (key == "kind") {
            seen |= hasKind;
            good = read(value, out.kind);
        } else if (key == "size") {
            good = read(value, out.size);
        } else if (key == "revision") {
            good = read(value, out.revision);
        } else if (key == "version") {
            seen |= hasVersion;
            good = read(value, out.version);
        } else if (key == "modifiedMs") {
            good = read(value, out.modifiedMs);
        } else if (key == "pinned") {
            seen |= hasPinned;
            good = read(value, out.pinned);
        } else if (key == "uploaded") {
            seen |= hasUploaded;
            good = read(value, out.uploaded);
        } else if (key == "uploadError") {
            good = read(value, out.uploadError);
        }
        if (!good) return false;
    }
    // An item without "pinned" ends at 63 - 16 = 47 and is refused.
    return seen == hasAll;
}

static bool read(element v, DomainInfo& out) {
    simdjson::dom::object o;
    if (v.get_object().get(o)) return false;
    // Both keys are required. The flags record that a key was present, which the value of writable
    // could not show, since false is a valid value.
    bool hasDomain = false, hasWritable = false;
    for (auto [key, value] : o) {
        bool good = true;
        if (key == "domain") {
            hasDomain = true;
            good = read(value, out.domain);
        } else if (key == "writable") {
            hasWritable = true;
            good = read(value, out.writable);
        }
        if (!good) return false;
    }
    return hasDomain && hasWritable;
}

// Only "ok" is required. A key that is absent leaves its member at the default, so a caller that
// needs an item or a path has to check for it.
static bool read(element v, ProviderReply& out) {
    simdjson::dom::object o;
    if (v.get_object().get(o)) return false;
    bool hasOk = false;
    for (auto [key, value] : o) {
        bool good = true;
        if (key == "id") {
            good = read(value, out.id);
        } else if (key == "ok") {
            hasOk = true;
            good = read(value, out.ok);
        } else if (key == "error") {
            good = read(value, out.error);
        } else if (key == "item") {
            good = read(value, out.item);
        } else if (key == "items") {
            good = read(value, out.items);
        } else if (key == "next") {
            good = read(value, out.next);
        } else if (key == "anchor") {
            good = read(value, out.anchor);
        } else if (key == "expired") {
            good = read(value, out.expired);
        } else if (key == "updated") {
            good = read(value, out.updated);
        } else if (key == "deleted") {
            good = read(value, out.deleted);
        } else if (key == "more") {
            good = read(value, out.more);
        } else if (key == "path") {
            good = read(value, out.path);
        } else if (key == "domains") {
            good = read(value, out.domains);
        }
        if (!good) return false;
    }
    return hasOk;
}

// The reply, its arrays, and the items and domains in them: the decoder never looks inside a
// container nested deeper, only at its type.
constexpr std::size_t readDepth = 3;

// One parser per thread, reused: a fresh parser for every reply spends more time faulting in its
// buffers than parsing.
static simdjson::dom::parser& replyParser() {
    // Each parse reuses the buffers that hold the previous document, so an element must not be
    // kept past the next parse on the same thread. read() copies everything out before that can
    // happen.
    thread_local simdjson::dom::parser parser;
    return parser;
}

static std::optional<ProviderReply> parse(simdjson::dom::parser& parser, const char* data,
                                          std::size_t size, bool padded) {
    element root;
    // The last argument lets simdjson copy the input into a padded buffer of its own. Without
    // padding behind the data that copy is needed, because the parser reads past the end of the
    // text.
    auto error = parser.parse(data, size, !padded).get(root);
    // The parser refuses a number it cannot store and nesting past its depth limit wherever they
    // are, also under keys the decoder ignores; such a line is read again from a copy without
    // them (the walk that makes it also refuses what is not JSON).
    std::string tamed;
    // Only these two errors earn a second parse. A line such as {"ok":true,"x":1e999} gets here:
    // the number does not fit a double, yet nothing reads "x".
    if (error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR) {
        if (!json::tame(std::string_view(data, size), readDepth, tamed)) return std::nullopt;
        error = parser.parse(tamed.data(), tamed.size(), false).get(root);
    }
    if (error) return std::nullopt;
    ProviderReply reply;
    if (!read(root, reply)) return std::nullopt;
    return reply;
}

// spare is how many bytes past size may be read. With at least SIMDJSON_PADDING of them the line
// is parsed in place, otherwise from a copy.
std::optional<ProviderReply> ProviderReply::decodeBytes(const char* data, std::size_t size,
                                                        std::size_t spare) {
    std::optional<ProviderReply> reply =
        parse(replyParser(), data, size, spare >= simdjson::SIMDJSON_PADDING);
    // The reply owns its values, so the parser's buffers can go. Sized for a large reply they
    // take several times its size; a fresh parser grows only as far as the next reply needs.
    if (replyParser().capacity() > retainedReplyBytes) replyParser() = simdjson::dom::parser();
    return reply;
}

// Reports on the calling thread's parser only. After a decodeBytes() on that thread it is at most
// retainedReplyBytes, since a larger parser is replaced there.
std::size_t ProviderReply::decoderCapacity() {
    return replyParser().capacity();
}

// A string_view promises nothing about the bytes behind it, so spare is 0 and the line is copied.
std::optional<ProviderReply> ProviderReply::decode(std::string_view line) {
    return decodeBytes(line.data(), line.size(), 0);
}

// Works on lines that decode() refuses: {"id":7} has no "ok" but still gives 7, so a failure can
// be matched to its request. Gives nullopt if the walk fails, the root is no object, or the id is
// missing or no whole number.
std::optional<std::int64_t> replyId(std::string_view line) {
    // Visitor for json::walk(). Depth 0 is the root value and depth 1 its members, so an id inside
    // an item is not taken for the reply's own.
    struct IdFinder {
        std::string_view line;
        bool object = false;
        bool atId = false;
        std::optional<std::int64_t> id = std::nullopt;

        void key(std::string_view raw, std::size_t depth) {
            // Set again by every key of the root object, so it holds only for the value that
            // follows an "id" key.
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
    // The id counts only if the walk gets through the whole line; one found before a syntax error
    // is dropped with it.
    if (!json::walk(line, json::Strings::anyBytes, finder) || !finder.object) return std::nullopt;
    return finder.id;
}

// Makes a reply locally in the form a decoded one has, so failure() below reads the same case back
// from it. The id keeps its default.
ProviderReply ProviderReply::failure(ProviderFailure failure) {
    ProviderReply r;
    r.ok = false;
    r.error = std::string(rawValue(failure));
    return r;
}

// ok decides first: an error string beside a true ok is ignored. If ok is false there is always a
// result, with failed standing for a missing error or a string not in the table.
std::optional<ProviderFailure> ProviderReply::failure() const {
    if (ok) return std::nullopt;
    if (error) {
        if (auto f = providerFailure(*error)) return f;
    }
    return ProviderFailure::failed;
}

}  // namespace providerkit
