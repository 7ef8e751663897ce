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

// The stand-in's container of the group, used when no --container is given.
std::filesystem::path defaultContainer();

// Makes `dir` the group's container for everything in this process, as the system would.
void useContainer(const std::filesystem::path& dir);

// The extension bundles live in PlugIns/ beside the qeldrive program.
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

// The extensions' own log lines go to the journal, or to standard error when `verbose`; never to
// standard output.
void routeExtensionLogs(bool verbose);

}  // namespace qeldrive
