#pragma once

// What Finder shows for a path's state: one badge style per state, and the context-menu entries a
// selection's states call for. Plain values; no platform code.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlaykit/messages.h"

namespace overlaykit {

enum class BadgeColor { green, blue, gray, orange, red };

template <>
struct Cases<BadgeColor> {
    static constexpr std::array<BadgeColor, 5> values = {
        BadgeColor::green, BadgeColor::blue, BadgeColor::gray, BadgeColor::orange, BadgeColor::red,
    };
};

std::string_view rawValue(BadgeColor color);
std::optional<BadgeColor> badgeColor(std::string_view raw);

struct BadgeStyle {
    std::string identifier;  // registered with Finder and set on URLs
    std::string symbol;      // system symbol drawn in the badge
    BadgeColor color = BadgeColor::gray;
    std::string labelKey;  // key of the badge's label text in the host's labels

    bool operator==(const BadgeStyle&) const = default;
};

// The style of each state. References stay valid for the life of the process.
const BadgeStyle& badge(PathState state);
// "" for no state: never registered, and setting it on a URL removes the badge.
const std::string& badgeIdentifier(std::optional<PathState> state);

struct MenuEntry {
    Action action = Action::viewOnWeb;
    std::string title;

    bool operator==(const MenuEntry&) const = default;
};

// The entries for a selection with these states, titled from the host's labels. A selection that
// is empty or holds a path without a known state gets none; an action without a non-empty label
// is left out.
std::vector<MenuEntry> menuEntries(const std::vector<std::optional<PathState>>& states,
                                   const LabelMap& labels);

// True when `path` is one of `roots` or lies below one of them.
bool isInside(std::string_view path, const std::vector<std::string>& roots);

}  // namespace overlaykit
