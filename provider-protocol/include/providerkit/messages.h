#pragma once

// The provider link's vocabulary: requests the extension writes, replies the host writes, and
// the items and domains inside them. Plain values; no platform code.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace providerkit {

inline constexpr std::int64_t providerProtocolVersion = 1;
inline constexpr std::int64_t maxRequestBytes = 65536;
inline constexpr std::int64_t maxReplyBytes = 8388608;
// What the link keeps between replies for reading them: after a larger reply, the capacity it
// needed is given back, so one large listing does not hold its memory for the link's life.
inline constexpr std::size_t retainedReplyBytes = 1048576;
inline constexpr std::string_view rootWire = "root";
inline constexpr std::string_view workingSetWire = "workingSet";
inline constexpr std::int64_t defaultPageSize = 200;

enum class ProviderFailure {
    notFound,
    readOnly,
    offline,
    paused,
    signedOut,
    invalid,
    unknownDomain,
    unsupportedVersion,
    disconnected,
    failed,
};

inline constexpr std::array<ProviderFailure, 10> allProviderFailures = {
    ProviderFailure::notFound,      ProviderFailure::readOnly,
    ProviderFailure::offline,       ProviderFailure::paused,
    ProviderFailure::signedOut,     ProviderFailure::invalid,
    ProviderFailure::unknownDomain, ProviderFailure::unsupportedVersion,
    ProviderFailure::disconnected,  ProviderFailure::failed,
};

std::string_view rawValue(ProviderFailure failure);
// The failure whose raw value is exactly `raw` (case-sensitive), or none.
std::optional<ProviderFailure> providerFailure(std::string_view raw);

// The six custom actions; their raw values travel in `action` requests.
enum class FinderAction {
    keepDownloaded,
    stopKeeping,
    removeDownload,
    shareLink,
    viewOnWeb,
    showInApp,
};

inline constexpr std::array<FinderAction, 6> allFinderActions = {
    FinderAction::keepDownloaded, FinderAction::stopKeeping, FinderAction::removeDownload,
    FinderAction::shareLink,      FinderAction::viewOnWeb,   FinderAction::showInApp,
};

// Every action identifier is this prefix followed directly by the raw value.
inline constexpr std::string_view finderActionPrefix = "com.quorvane.drive.provider.";

std::string_view rawValue(FinderAction action);
// The action whose raw value is exactly `raw` (case-sensitive), or none.
std::optional<FinderAction> finderAction(std::string_view raw);
// The identifier the framework names the action by.
std::string identifier(FinderAction action);
// The action whose identifier is exactly `identifier`, or none.
std::optional<FinderAction> finderActionWithIdentifier(std::string_view identifier);

struct WireItem {
    std::string id;
    std::optional<std::string> parentId;
    std::string name;
    std::string kind;
    std::optional<std::int64_t> size;
    std::optional<std::string> revision;
    std::int64_t version = 0;
    std::optional<std::int64_t> modifiedMs;
    bool pinned = false;
    bool uploaded = false;
    std::optional<std::string> uploadError;

    bool isFolder() const { return kind == "folder"; }
    bool isRoot() const { return id == rootWire; }
    // modifiedMs as seconds since 1970-01-01 00:00 UTC.
    std::optional<double> modifiedSeconds() const;

    bool operator==(const WireItem&) const = default;
};

struct DomainInfo {
    std::string domain;
    bool writable = false;

    bool operator==(const DomainInfo&) const = default;
};

struct ProviderRequest {
    std::int64_t id = 0;
    std::string op;
    std::optional<std::int64_t> version;
    std::optional<std::string> domain;
    std::optional<std::string> item;
    std::optional<std::string> container;
    std::optional<std::string> page;
    std::optional<std::int64_t> limit;
    std::optional<std::string> anchor;
    std::optional<std::string> revision;
    std::optional<std::string> parent;
    std::optional<std::string> name;
    std::optional<std::string> kind;
    std::optional<std::string> contents;
    std::optional<std::vector<std::string>> ids;
    std::optional<std::string> action;

    ProviderRequest() = default;
    ProviderRequest(std::string op, std::optional<std::string> domain);

    // The request as one compact JSON object with sorted keys, then a line feed; none when a
    // string is not valid UTF-8 and so cannot be encoded.
    std::optional<std::string> line() const;

    bool operator==(const ProviderRequest&) const = default;
};

// The request constructors. Every one leaves `id` 0 (the client assigns it) and every field it
// does not name absent. They live in a namespace of their own because several share a name with
// a request field (and `delete` is a keyword: `delete_`).
namespace request {
ProviderRequest hello();
ProviderRequest item(std::string domain, std::string item);
// `limit` is clamped into 1...1000.
ProviderRequest list(std::string domain, std::string container, std::optional<std::string> page,
                     std::int64_t limit);
ProviderRequest anchor(std::string domain);
ProviderRequest changes(std::string domain, std::string anchor, std::int64_t limit);
ProviderRequest fetch(std::string domain, std::string item, std::optional<std::string> revision);
ProviderRequest create(std::string domain, std::string parent, std::string name, bool folder,
                       std::optional<std::string> contents);
// `revision` carries the base revision only together with new contents.
ProviderRequest modify(std::string domain, std::string item, std::optional<std::string> name,
                       std::optional<std::string> parent, std::optional<std::string> contents,
                       std::optional<std::string> baseRevision);
ProviderRequest delete_(std::string domain, std::string item);
// Keeps the first 256 identifiers.
ProviderRequest action(std::string domain, FinderAction action,
                       const std::vector<std::string>& ids);
// Sends the whole list.
ProviderRequest materialized(std::string domain, std::vector<std::string> ids);
}  // namespace request

inline constexpr std::size_t maxActionIds = 256;
inline constexpr std::int64_t minLimit = 1;
inline constexpr std::int64_t maxLimit = 1000;

struct ProviderReply {
    std::optional<std::int64_t> id;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<WireItem> item;
    std::optional<std::vector<WireItem>> items;
    std::optional<std::string> next;
    std::optional<std::string> anchor;
    std::optional<bool> expired;
    std::optional<std::vector<WireItem>> updated;
    std::optional<std::vector<std::string>> deleted;
    std::optional<bool> more;
    std::optional<std::string> path;
    std::optional<std::vector<DomainInfo>> domains;

    // One reply line (without its line feed); none when it is not an object that follows the
    // field rules exactly.
    static std::optional<ProviderReply> decode(std::string_view line);
    // The same for a line held in a std::string: when the string has room for the JSON reader's
    // padding behind its bytes (ReplyBuffer's lines do), it is read in place without a copy.
    // A template so that string literals still pick the string_view overload unambiguously.
    template <class S>
    requires std::same_as<S, std::string>
    static std::optional<ProviderReply> decode(const S& line) {
        return decodeBytes(line.data(), line.size(), line.capacity() - line.size());
    }
    // How many bytes of reply the calling thread's reader is sized for; at most
    // `retainedReplyBytes` once a decode has returned.
    static std::size_t decoderCapacity();
    // A reply made locally for a failure: no id, ok false, error = the failure's raw value.
    static ProviderReply failure(ProviderFailure failure);
    // None when ok; otherwise the failure named by `error`, or `failed`.
    std::optional<ProviderFailure> failure() const;

    bool operator==(const ProviderReply&) const = default;

  private:
    // `spare` is how many readable bytes follow the line in memory.
    static std::optional<ProviderReply> decodeBytes(const char* data, std::size_t size,
                                                    std::size_t spare);
};

// The request a reply line answers even when `decode` refuses the line, so that the caller waiting
// for it can be failed instead of left waiting: the `id` member of the top-level object (the last
// one when repeated) when it is an integer within int64. The line's structure must be JSON, at
// any depth and number size, but none of the reply's field rules apply, and its strings may hold
// anything (unpaired surrogate escapes, bad escapes, control bytes, invalid UTF-8). A line cut
// short is no JSON and has no id, even past its `id`.
std::optional<std::int64_t> replyId(std::string_view line);

}  // namespace providerkit
