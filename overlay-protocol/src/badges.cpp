/*
 * Turns path states into what Finder draws and offers. Styles and colour names sit in tables
 * indexed by enum value, so their order must follow the enum declarations. Menu building collects
 * candidate actions from the whole selection, then keeps those the host has labelled. The root
 * test is a plain string comparison that never touches the disk.
 */
#include "overlaykit/badges.h"

#include <algorithm>

namespace overlaykit {

namespace {

constexpr std::array<std::string_view, allCases<BadgeColor>.size()> colorRaw = {
    "green", "blue", "gray", "orange", "red",
};

// In the order of the states.
const std::array<BadgeStyle, allCases<PathState>.size()>& styles() {
    static const std::array<BadgeStyle, allCases<PathState>.size()> table = {{
        {"synced", "checkmark.circle.fill", BadgeColor::green, "synced"},
        {"syncing", "arrow.triangle.2.circlepath.circle.fill", BadgeColor::blue, "syncing"},
        {"waiting", "pause.circle.fill", BadgeColor::gray, "waiting"},
        {"conflict", "exclamationmark.triangle.fill", BadgeColor::orange, "conflict"},
        {"error", "xmark.circle.fill", BadgeColor::red, "error"},
        {"excluded", "minus.circle.fill", BadgeColor::gray, "excluded"},
        {"read_only", "lock.circle.fill", BadgeColor::gray, "readOnly"},
    }};
    return table;
}

}  // namespace

std::string_view rawValue(BadgeColor color) {
    return colorRaw[static_cast<std::size_t>(color)];
}

std::optional<BadgeColor> badgeColor(std::string_view raw) {
    for (std::size_t i = 0; i < colorRaw.size(); ++i) {
        if (colorRaw[i] == raw) return allCases<BadgeColor>[i];
    }
    return std::nullopt;
}

const BadgeStyle& badge(PathState state) {
    return styles()[static_cast<std::size_t>(state)];
}

const std::string& badgeIdentifier(std::optional<PathState> state) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string none;
    return state ? badge(*state).identifier : none;
}

std::vector<MenuEntry> menuEntries(const std::vector<std::optional<PathState>>& states,
                                   const LabelMap& labels) {
    std::vector<MenuEntry> entries;
    if (states.empty()) return entries;
    // Must come before the lambda below, which dereferences each state unchecked.
    if (std::any_of(states.begin(), states.end(), [](const auto& s) { return !s; })) {
        return entries;
    }
    auto any = [&](PathState wanted) {
        return std::any_of(states.begin(), states.end(),
                           [&](const auto& s) { return *s == wanted; });
    };
    std::vector<Action> candidates = {Action::viewOnWeb, Action::showInApp};
    // One matching path is enough: a synced and a conflict path together still offer
    // resolveConflict, after the two general actions.
    if (any(PathState::conflict)) candidates.push_back(Action::resolveConflict);
    if (any(PathState::excluded)) candidates.push_back(Action::syncAgain);
    for (Action a : candidates) {
        auto title = labels.find(std::string(rawValue(a)));
        if (title == labels.end() || title->second.empty()) continue;
        entries.push_back({a, title->second});
    }
    return entries;
}

bool isInside(std::string_view path, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (path == root) return true;
        // A root given with its trailing "/" (the file-system root above all) is its own prefix.
        const bool slashed = !root.empty() && root.back() == '/';
        // The size test also keeps path[root.size()] below in range. Requiring "/" there stops
        // root "/a/b" from claiming "/a/bc", while "/a/b/c" passes; a slashed root such as "/" has
        // already matched its separator.
        if (path.size() <= root.size() || path.substr(0, root.size()) != root) continue;
        if (slashed || path[root.size()] == '/') return true;
    }
    return false;
}

}  // namespace overlaykit
