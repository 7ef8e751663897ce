#include "overlaykit/messages.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "wirejson/reader.h"
#include "wirejson/walk.h"
#include "wirejson/writer.h"

namespace overlaykit {

namespace json = wirejson::grammar;

namespace {

constexpr std::array<std::string_view, allCases<PathState>.size()> stateRaw = {
    "synced", "syncing", "waiting", "conflict", "error", "excluded", "read_only",
};

constexpr std::array<std::string_view, allCases<Action>.size()> actionRaw = {
    "viewOnWeb",
    "showInApp",
    "resolveConflict",
    "syncAgain",
};

template <class E, std::size_t N>
std::optional<E> parseRaw(const std::array<std::string_view, N>& raws, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (raws[i] == raw) return allCases<E>[i];
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(PathState state) {
    return stateRaw[static_cast<std::size_t>(state)];
}

std::optional<PathState> pathState(std::string_view raw) {
    return parseRaw<PathState>(stateRaw, raw);
}

std::string_view rawValue(Action action) {
    return actionRaw[static_cast<std::size_t>(action)];
}

std::optional<Action> action(std::string_view raw) {
    return parseRaw<Action>(actionRaw, raw);
}

// ---- Requests ----

Request::Request(std::int64_t id, std::string op, std::optional<std::int64_t> version,
                 std::optional<std::vector<std::string>> paths, std::optional<std::string> action)
    : id(id),
      op(std::move(op)),
      version(version),
      paths(std::move(paths)),
      action(std::move(action)) {}

std::optional<std::string> Request::line() const {
    // Keys in ascending byte order, so one request always comes out as the same bytes.
    wirejson::ObjectWriter w;
    w.optional("action", action)
        .field("id", id)
        .field("op", op)
        .optional("paths", paths)
        .optional("version", version);
    return std::move(w).finishLine();
}

bool encodable(std::string_view path) {
    return wirejson::validUtf8(path);
}

namespace request {

namespace {
std::vector<std::string> firstPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    kept.reserve(std::min(paths.size(), maxPathsPerRequest));
    for (const std::string& path : paths) {
        if (kept.size() == maxPathsPerRequest) break;
        if (encodable(path)) kept.push_back(path);
    }
    return kept;
}
}  // namespace

Request hello(std::int64_t id) {
    return Request(id, "hello", protocolVersion);
}

Request subscribe(std::int64_t id) {
    return Request(id, "subscribe");
}

Request states(std::int64_t id, const std::vector<std::string>& paths) {
    return Request(id, "states", std::nullopt, firstPaths(paths));
}

Request action(std::int64_t id, Action action, const std::vector<std::string>& paths) {
    return Request(id, "action", std::nullopt, firstPaths(paths), std::string(rawValue(action)));
}

}  // namespace request

// ---- Host lines ----

namespace {

using simdjson::dom::element;

// Every host line has this shape; a key that is missing or null stays absent.
struct Wire {
    std::optional<std::int64_t> id;
    std::optional<bool> ok;
    std::optional<std::string> event;
    std::optional<std::vector<std::string>> roots;
    std::optional<bool> enabled;
    std::optional<LabelMap> labels;
    // Turned into states as it is read, rather than kept as text first: a full reply carries
    // 256 paths, and a second map of them would cost as much again.
    std::optional<StateMap> states;
};

using wirejson::read;

bool read(element v, LabelMap& out) {
    simdjson::dom::object o;
    if (v.get_object().get(o)) return false;
    out.clear();
    for (auto [key, value] : o) {
        std::string text;
        if (!read(value, text)) return false;
        out.insert_or_assign(std::string(key), std::move(text));
    }
    return true;
}

bool read(element v, StateMap& out);

// A missing key and a null read as absent.
template <class T>
bool readNullable(element v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    return read(v, out.emplace());
}

// Every path stays: a null, or a string that names none of the states, is an absent state.
bool read(element v, StateMap& out) {
    simdjson::dom::object o;
    if (v.get_object().get(o)) return false;
    out.clear();
    out.reserve(o.size());
    for (auto [key, value] : o) {
        std::optional<PathState> state;
        if (!value.is_null()) {
            std::string_view raw;
            if (value.get_string().get(raw)) return false;
            state = pathState(raw);
        }
        out.insert_or_assign(std::string(key), state);
    }
    return true;
}

bool read(element v, Wire& out) {
    simdjson::dom::object o;
    if (v.get_object().get(o)) return false;
    for (auto [key, value] : o) {
        bool good = true;
        if (key == "id") {
            good = readNullable(value, out.id);
        } else if (key == "ok") {
            good = readNullable(value, out.ok);
        } else if (key == "event") {
            good = readNullable(value, out.event);
        } else if (key == "roots") {
            good = readNullable(value, out.roots);
        } else if (key == "enabled") {
            good = readNullable(value, out.enabled);
        } else if (key == "labels") {
            good = readNullable(value, out.labels);
        } else if (key == "states") {
            good = readNullable(value, out.states);
        }
        if (!good) return false;
    }
    return true;
}

// The line's object and the lists and maps in it: the decoder never looks inside a container
// nested deeper, only at its type.
constexpr std::size_t readDepth = 2;

}  // namespace

std::optional<Message> decode(std::string_view line) {
    // One parser per thread, reused, so its buffers are not set up again for every line.
    thread_local simdjson::dom::parser parser;
    element root;
    auto error = parser.parse(line.data(), line.size()).get(root);
    // The parser refuses a number it cannot store and nesting past its depth limit wherever they
    // are, also under keys the decoder ignores; such a line is read again from a copy without
    // them (the walk that makes it also refuses what is not JSON).
    std::string tamed;
    if (error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR) {
        if (!json::tame(line, readDepth, tamed)) return std::nullopt;
        error = parser.parse(tamed.data(), tamed.size(), false).get(root);
    }
    if (error) return std::nullopt;
    Wire wire;
    if (!read(root, wire)) return std::nullopt;

    // An id makes a reply, whatever else the line holds.
    if (wire.id) {
        return Message{Message::Reply{
            *wire.id,
            wire.ok.value_or(false),
            std::move(wire.roots),
            wire.enabled,
            std::move(wire.labels),
            std::move(wire.states),
        }};
    }
    if (!wire.event) return std::nullopt;
    const std::string& event = *wire.event;
    if (event == "roots") {
        return Message{Message::Roots{std::move(wire.roots).value_or(std::vector<std::string>{}),
                                      wire.enabled.value_or(false)}};
    }
    if (event == "labels") {
        return Message{Message::Labels{std::move(wire.labels).value_or(LabelMap{})}};
    }
    if (event == "changed") {
        return Message{Message::Changed{std::move(wire.states).value_or(StateMap{})}};
    }
    if (event == "reset") return Message{Message::Reset{}};
    return std::nullopt;
}

}  // namespace overlaykit
