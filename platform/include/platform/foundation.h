#pragma once

// Stand-ins for the Foundation pieces the extensions use: a bundle's Info.plist values and
// entitlements, and application-group containers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"

namespace platform {

// A property-list value as handed out by Info.plist lookup. Only the kinds the extensions care
// about are kept apart; everything else is `other`.
struct PropertyValue {
    enum class Type { string, integer, real, boolean, array, dictionary, data, date, other };
    Type type = Type::other;
    std::string string;  // when type is string
    std::int64_t integer = 0;
    double real = 0;
    bool boolean = false;

    bool isString() const { return type == Type::string; }
};

// A bundle on disk:
//   <bundle>/Contents/Info.plist          (XML or binary property list)
//   <bundle>/Contents/Entitlements.plist  (the entitlements the bundle is signed with)
class Bundle {
  public:
    // A bundle folder; its files are read now. Missing or unreadable files read as empty.
    static Bundle atPath(const std::filesystem::path& bundlePath);
    // A bundle made from its two property lists directly (for tests and hosts that embed one).
    static Bundle fromPropertyLists(std::string_view infoPlist, std::string_view entitlementsPlist);

    // The process's main bundle: the one set with setMain, else an empty bundle.
    static Bundle main();
    static void setMain(Bundle bundle);

    const std::filesystem::path& bundlePath() const { return path_; }
    std::optional<PropertyValue> objectForInfoDictionaryKey(std::string_view key) const;
    // The application groups listed under "com.apple.security.application-groups".
    const std::vector<std::string>& applicationGroups() const { return groups_; }

    // The name of the class Info.plist designates as principal: NSExtension's
    // NSExtensionPrincipalClass, else NSPrincipalClass; empty when it names none.
    const std::string& principalClassName() const { return principalClassName_; }
    // Loads the executable, Contents/MacOS/<CFBundleExecutable>; its code stays for the life of
    // the process. Returns why it could not be loaded, or nothing when it is.
    std::optional<std::string> load();
    bool isLoaded() const { return handle_ != nullptr; }
    // The principal class as the loaded executable exposes it under its plain name; null when
    // the bundle is not loaded or its executable exposes no class of that name.
    const Class* principalClass() const;

    Bundle() = default;

  private:
    std::filesystem::path path_;
    std::vector<std::pair<std::string, PropertyValue>> info_;
    std::vector<std::string> groups_;
    std::string principalClassName_;
    void* handle_ = nullptr;
};

// The file of the program running in this process.
std::filesystem::path executablePath();

// A new, empty directory of this user's under the system's temporary folder, its name starting
// with `prefix`; none when it cannot be made.
std::optional<std::filesystem::path> makeTemporaryDirectory(std::string_view prefix);

// True when the descriptor is open on a terminal (a person is watching: progress may be drawn).
bool isTerminal(int fd);

// Where application-group containers live: <root>/<group identifier>.
std::filesystem::path defaultContainerRoot();
// Puts one group's container at `directory` instead of under the default root, for every file
// manager of the process (as the system decides where containers live); an empty path undoes it.
void setGroupContainerDirectory(const std::string& group, std::filesystem::path directory);

class FileManager {
  public:
    // A file manager for code signed as `bundle`, with containers under `containerRoot`.
    FileManager(const Bundle& bundle, std::filesystem::path containerRoot);
    // The main bundle with the default container root.
    static FileManager defaultManager();

    // The group's container directory, made if missing; absent when the bundle's entitlements do
    // not list the group or the directory cannot be made.
    std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(
        std::string_view group) const;

    const std::filesystem::path& containerRoot() const { return root_; }

  private:
    std::vector<std::string> groups_;
    std::filesystem::path root_;
};

}  // namespace platform
