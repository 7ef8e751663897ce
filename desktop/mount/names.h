#pragma once

// The names the kernel is shown for the host's names, and back. A host's name may be anything a
// cloud holds (a "/", a NUL, empty, "." or "..", longer than a name can be here); every item is
// shown under exactly one name Linux can hold, and a name shown is turned back into the host's:
//
//   "/"   is shown as "∕" (U+2215 DIVISION SLASH)
//   NUL   is shown as "␀" (U+2400 SYMBOL FOR NULL)
//   "＼"  (U+FF3C FULLWIDTH REVERSE SOLIDUS) is the escape: a "＼", "∕" or "␀" the host's name
//         itself holds is shown with a "＼" before it, so the look-alikes stay reversible
//   ""    is shown as "＼(empty)", "." as "＼.", ".." as "＼.."
//   a name longer than 255 bytes once shown keeps its first bytes (whole characters) and ends in
//         "＼~" and 12 hex digits of a hash of the whole host name
//   the second of two items shown alike in one folder ends in "＼#" and 8 hex digits of a hash of
//         its identifier (the first keeps the plain name)
//
// A "＼" followed by anything else is never produced, so none of these forms can be a host name
// shown as it is. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qeldrive::mount {

inline constexpr std::size_t maxNameBytes = 255;

// What the kernel is shown for the host's name `host`: never empty, ".", "..", never holding "/"
// or NUL, at most 255 bytes.
std::string shownName(std::string_view host);

// The host's name for a name shown (or typed by a user for a new entry), or none when `shown` is
// not a name shownName gives for any host name (a shortened or distinguished name, a stray
// escape): such a name cannot be given to the host as it is.
std::optional<std::string> hostName(std::string_view shown);

// `shown` made distinct for the item `identifier` (the second of two items alike in a folder);
// `attempt` above 0 gives further choices when that one is taken as well.
std::string distinctName(std::string_view shown, std::string_view identifier, unsigned attempt = 0);

// Whether `current` is how the item `identifier` shown as `shown` may be shown: that name, or one
// of its distinct forms.
bool shownAs(std::string_view current, std::string_view shown, std::string_view identifier);

// Whether `name` is a name the kernel can hold (one component, 1 to 255 bytes).
bool validKernelName(std::string_view name);

}  // namespace qeldrive::mount
