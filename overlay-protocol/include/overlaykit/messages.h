#pragma once

// The overlay link's vocabulary: the requests the Finder extension writes, the lines the host
// writes back, and the two vocabularies travelling inside them. Plain values; no platform code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "overlaykit/state_map.h"

namespace overlaykit {

inline constexpr std::int64_t protocolVersion = 1;
// Longest line taken from the host, line feed not counted.
inline constexpr std::size_t maxLineBytes = 65536;
// Most paths one `states` or `action` request carries.
inline constexpr std::size_t maxPathsPerRequest = 256;

// The listable vocabularies: allCases<PathState>, allCases<Action>, in declaration order.
template <class E>
struct Cases;
template <class E>
inline constexpr auto allCases = Cases<E>::values;

enum class PathState { synced, syncing, waiting, conflict, error, excluded, readOnly };

template <>
struct Cases<PathState> {
    static constexpr std::array<PathState, 7> values = {
        PathState::synced, PathState::syncing,  PathState::waiting,  PathState::conflict,
        PathState::error,  PathState::excluded, PathState::readOnly,
    };
};

std::string_view rawValue(PathState state);
// The state whose raw value is exactly `raw` (case-sensitive), or none.
std::optional<PathState> pathState(std::string_view raw);

enum class Action { viewOnWeb, showInApp, resolveConflict, syncAgain };

template <>
struct Cases<Action> {
    static constexpr std::array<Action, 4> values = {
        Action::viewOnWeb,
        Action::showInApp,
        Action::resolveConflict,
        Action::syncAgain,
    };
};

std::string_view rawValue(Action action);
std::optional<Action> action(std::string_view raw);

struct Request {
    std::int64_t id = 0;
    std::string op;
    std::optional<std::int64_t> version;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> action;

    Request() = default;
    Request(std::int64_t id, std::string op, std::optional<std::int64_t> version = std::nullopt,
            std::optional<std::vector<std::string>> paths = std::nullopt,
            std::optional<std::string> action = std::nullopt);

    // One compact JSON object with sorted keys, then a line feed; none when a string is not
    // valid UTF-8 and so cannot be encoded.
    std::optional<std::string> line() const;

    bool operator==(const Request&) const = default;
};

// Whether a path can travel in a request: only valid UTF-8 can be written as a JSON string.
bool encodable(std::string_view path);

// The request constructors; the channel supplies the id. A namespace of their own because
// `action` is also a field of Request.
namespace request {
Request hello(std::int64_t id);
Request subscribe(std::int64_t id);
// Keeps the encodable ones of the first maxPathsPerRequest paths, in order. A path that cannot be
// encoded is left out rather than losing every other path of the request with it.
Request states(std::int64_t id, const std::vector<std::string>& paths);
Request action(std::int64_t id, Action action, const std::vector<std::string>& paths);
}  // namespace request

using LabelMap = std::unordered_map<std::string, std::string>;

// A decoded host line: a reply (it has an `id`) or one of the four events.
struct Message {
    struct Reply {
        std::int64_t id = 0;
        bool ok = false;
        std::optional<std::vector<std::string>> roots;
        std::optional<bool> enabled;
        std::optional<LabelMap> labels;
        std::optional<StateMap> states;
        bool operator==(const Reply&) const = default;
    };
    struct Roots {
        std::vector<std::string> roots;
        bool enabled = false;
        bool operator==(const Roots&) const = default;
    };
    struct Labels {
        LabelMap labels;
        bool operator==(const Labels&) const = default;
    };
    struct Changed {
        StateMap states;
        bool operator==(const Changed&) const = default;
    };
    struct Reset {
        bool operator==(const Reset&) const = default;
    };

    std::variant<Reply, Roots, Labels, Changed, Reset> value;

    bool operator==(const Message&) const = default;
};

// One host line (without its line feed); none when it is not a reply or one of the four events,
// or when any known key holds a value of the wrong JSON type.
std::optional<Message> decode(std::string_view line);

}  // namespace overlaykit
