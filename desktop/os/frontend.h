#pragma once

// What every command that plays the operating system shares: where the group container is, how
// an extension bundle is found and loaded, and where the extensions' log lines go.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation.h"

namespace qeldrive {

inline constexpr const char* groupId = "group.com.quorvane.drive";

// The stand-in's container of the group, used when no --container is given; empty when there is
// no private place for one (no XDG_DATA_HOME, HOME or XDG_RUNTIME_DIR).
std::filesystem::path defaultContainer();
// The same for a help text: the path, or why there is none.
std::string defaultContainerText();

// Makes the group container at `dir` (and the folders missing above it) private to the user
// whatever the umask, or refuses one that another user could reach: the reason, naming the folder
// at fault, or none when the container can be used (platform::prepareContainerFolder: a folder
// of other things named as the container keeps its mode). Every program that plays the operating
// system settles its container this way before it loads an extension or reaches a host.
std::optional<std::string> prepareContainer(const std::filesystem::path& dir);

// Makes `dir` the group's container for everything in this process, as the system would.
void useContainer(const std::filesystem::path& dir);

// The extension bundles live in PlugIns/ beside the qeldrive program in a build, and in
// ../lib/qeldrive/PlugIns from it when installed.
std::filesystem::path pluginsDirectory();

// Loads the bundle <name>.appex from the plug-ins folder as the system does for an extension's
// process: it becomes the main bundle and its executable is loaded. Returns the principal class,
// or null with `error` saying why.
const platform::Class* loadExtension(std::string_view name, std::string& error);
// The same from the plug-ins folder `plugins`, for a process that is not the qeldrive program.
const platform::Class* loadExtension(std::string_view name, std::string& error,
                                     const std::filesystem::path& plugins);

// Whether something accepts connections on the socket at `path`: an extension whose host app is
// not running can only fail, so a command finds that out before loading it.
bool socketListening(const std::filesystem::path& path);

// Who serves the socket at `path`, asked of the kernel (SO_PEERCRED) on a probe connection made
// without waiting: none when a process of this user's does (or nothing listens), else why it is
// refused (another user's process could answer with anything, and read what is sent). Said in
// the log once per socket.
std::optional<std::string> socketServedByAnotherUser(const std::filesystem::path& path);

// The extensions' own log lines go to the journal, or to standard error when `verbose`; never to
// standard output.
void routeExtensionLogs(bool verbose);

}  // namespace qeldrive
