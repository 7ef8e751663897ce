#pragma once

// The GTK bookmarks file (`$XDG_CONFIG_HOME/gtk-3.0/bookmarks`), whose entries GNOME Files lists
// in its sidebar: one line per place, its file URI, a space, its label.

#include <filesystem>
#include <optional>
#include <string>

namespace qeldrive {

// The bookmarks file of this user: $XDG_CONFIG_HOME/gtk-3.0/bookmarks, else
// $HOME/.config/gtk-3.0/bookmarks (each variable only when absolute); none without either.
std::optional<std::filesystem::path> bookmarksFile();

// Whether GNOME Files lists a mount at `folder` in its sidebar by itself, as a mount with an
// eject button (GIO's rule for the mounts it shows: in the home folder, /media or /run/media,
// and in no hidden folder), so a bookmark would list it twice. `home` is $HOME.
bool sidebarShowsMountAt(const std::filesystem::path& folder, const std::filesystem::path& home);

// `folder` as a file URI, every byte but letters, digits, "-._~" and "/" percent-encoded.
std::string fileUri(const std::filesystem::path& folder);

// Adds the line "URI LABEL" for `folder` at the end of the bookmarks `file` (made with its
// gtk-3.0 folder when missing, 0700), unless that exact line is there already; removeBookmark
// removes that exact line, and only it. The other lines are kept as they are. The file is replaced
// atomically (written beside it, then renamed over it); the config folder must be the user's and
// not writable by others, and neither gtk-3.0 nor the file is followed when it is a link. Each
// returns none when done, else why not.
std::optional<std::string> addBookmark(const std::filesystem::path& file,
                                       const std::filesystem::path& folder,
                                       const std::string& label);
std::optional<std::string> removeBookmark(const std::filesystem::path& file,
                                          const std::filesystem::path& folder,
                                          const std::string& label);

}  // namespace qeldrive
