#include "overlaykit/messages.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "wirejson/ondemand.h"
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
    // Read for every path of every reply: the length sorts out all but two candidates.
    switch (raw.size()) {
        case 5:
            if (raw == "error") return PathState::error;
            break;
        case 6:
            if (raw == "synced") return PathState::synced;
            break;
        case 7:
            if (raw == "syncing") return PathState::syncing;
            if (raw == "waiting") return PathState::waiting;
            break;
        case 8:
            if (raw == "conflict") return PathState::conflict;
            if (raw == "excluded") return PathState::excluded;
            break;
        case 9:
            if (raw == "read_only") return PathState::readOnly;
            break;
    }
    return std::nullopt;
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
// The cut is made at the first maxPathsPerRequest paths given, before any is left out: a caller
// that sends the rest in batches of its own then never sends a path twice or skips one.
std::vector<std::string> firstPaths(const std::vector<std::string>& paths) {
    const std::size_t count = std::min(paths.size(), maxPathsPerRequest);
    std::vector<std::string> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (encodable(paths[i])) kept.push_back(paths[i]);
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

using simdjson::ondemand::value;
using wirejson::ondemand::read;
using wirejson::ondemand::Reader;
using wirejson::ondemand::readNullable;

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

// Calls `member(name, value)` for every member of the object `v`, with the name's escapes
// decoded; false when `v` is not an object or `member` refuses.
template <class Member>
bool forEachMember(value v, Member member) {
    simdjson::ondemand::object o;
    if (v.get_object().get(o)) return false;
    for (auto result : o) {
        simdjson::ondemand::field* const field = wirejson::ondemand::fieldOf(result);
        if (field == nullptr) return false;
        std::string_view name = wirejson::ondemand::rawKey(*field);
        if (wirejson::ondemand::escaped(name) && !wirejson::ondemand::unescapedKey(*field, name)) {
            return false;
        }
        if (!member(name, field->value())) return false;
    }
    return true;
}

bool readLabels(Reader& r, value v, LabelMap& out) {
    out.clear();
    return forEachMember(v, [&](std::string_view name, value text) {
        std::string label;
        if (!read(r, text, label)) return false;
        out.insert_or_assign(std::string(name), std::move(label));
        return true;
    });
}

// Every path stays: a null, or a string that names none of the states, is an absent state.
bool readStates(Reader& r, value v, StateMap& out) {
    out.clear();
    // The paths' bytes cannot outgrow the line that carries them.
    if (r.lineEnd() != nullptr) {
        const char* const at = v.raw_json_token().data();
        const auto left = static_cast<std::size_t>(r.lineEnd() - at);
        // A member takes at least seven bytes: "":null and a comma.
        out.reserve(std::min<std::size_t>(left / 7, maxPathsPerRequest), left);
    }
    return forEachMember(v, [&](std::string_view path, value state) {
        // Nearly every state is a string: looking at its first byte spares the test for null.
        if (state.raw_json_token().front() != '"') {
            bool null = false;
            if (state.is_null().get(null) || !null) return false;
            out.insert_or_assign(path, std::nullopt);
            return true;
        }
        std::string_view raw;
        if (!wirejson::ondemand::stringOf(state, raw)) return false;
        out.insert_or_assign(path, pathState(raw));
        return true;
    });
}

bool read(Reader& r, value v, Wire& out) {
    return forEachMember(v, [&](std::string_view key, value field) {
        if (key == "id") return read(r, field, out.id);
        if (key == "ok") return read(r, field, out.ok);
        if (key == "event") return read(r, field, out.event);
        if (key == "roots") return read(r, field, out.roots);
        if (key == "enabled") return read(r, field, out.enabled);
        if (key == "labels") return readNullable(r, field, out.labels, readLabels);
        if (key == "states") return readNullable(r, field, out.states, readStates);
        return r.skip(field);
    });
}

// The parser reads from a copy with its padding behind the bytes; lines are at most
// maxLineBytes, so the copy keeps its room from line to line.
std::string& paddedCopy() {
    thread_local std::string copy;
    return copy;
}

}  // namespace

std::optional<Message> decode(std::string_view line) {
    // One parser per thread, reused, so its buffers are not set up again for every line.
    thread_local simdjson::ondemand::parser parser;
    std::string& copy = paddedCopy();
    copy.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    copy.assign(line);
    simdjson::ondemand::document document;
    if (parser.iterate(copy.data(), copy.size(), copy.capacity()).get(document)) {
        return std::nullopt;
    }
    value root;
    if (document.get_value().get(root)) return std::nullopt;
    Reader reader;
    reader.setLine(copy);
    Wire wire;
    if (!read(reader, root, wire) || !wirejson::ondemand::atEnd(document) || !reader.finish(copy)) {
        return std::nullopt;
    }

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
