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
    // What an array holds, or a dictionary's values with their keys at the same places (in the
    // list's order), as NSArray and NSDictionary values hold them.
    std::vector<PropertyValue> items;
    std::vector<std::string> keys;

    bool isString() const { return type == Type::string; }
    // The entry of a dictionary named `key`, or none.
    const PropertyValue* find(std::string_view key) const;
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

// Where application-group containers live: <root>/<group identifier>. The root is
// $XDG_DATA_HOME/qeldrive/Group Containers, else $HOME/.local/share/qeldrive/Group Containers,
// else $XDG_RUNTIME_DIR/qeldrive/Group Containers (each only when it is an absolute path); empty
// when none of them is set: there is then no private place for a container, and a shared one
// (such as /tmp) is never used instead.
std::filesystem::path defaultContainerRoot();

// Makes the folder at `path` usable as a private folder of this user's, or says why it is not.
// Every folder missing on the way is made with mode 0700 whatever the umask. An existing folder on
// the way, the folder itself included, must belong to this user or to root and must not be
// writable by group or others (above the folder itself, a folder of root's with the sticky bit,
// such as /tmp, passes); the folder itself, when this user's, loses any group and other bits.
// The walk goes from the root one component at a time by descriptor, without following links,
// except links that belong to this user or root, whose targets are walked the same way. Returns
// the reason it was refused, naming the folder at fault, or none when it can be used. An empty
// path is refused as "no private place" (see defaultContainerRoot).
std::optional<std::string> preparePrivateFolder(const std::filesystem::path& path);
// The same for a group container, with one difference: a container that is already there loses
// its group and other bits only when it holds nothing but what a container holds (the sockets,
// "Provider", "Host", "Mount", "Drive"). Any other folder of the user's named as the container
// (the home folder, say) is checked the same way but keeps the mode its user gave it: what this
// system puts in it is private by itself.
std::optional<std::string> prepareContainerFolder(const std::filesystem::path& path);
// Puts one group's container at `directory` instead of under the default root, for every file
// manager of the process (as the system decides where containers live); an empty path undoes it.
void setGroupContainerDirectory(const std::string& group, std::filesystem::path directory);

// Makes the folder at `path` and every folder missing above it, each with exactly `mode` whatever
// the umask; folders that are there are left as they are (links on the way followed: the path is
// the user's own choice). The reason when it could not, or none.
std::optional<std::string> makeMissingFolders(const std::filesystem::path& path, unsigned mode);

// True when `path` lies inside (or is) a group container some file manager of this process handed
// out: folders made there are private like the container (see files::createDirectory).
bool insideGroupContainer(const std::filesystem::path& path);

class FileManager {
  public:
    // A file manager for code signed as `bundle`, with containers under `containerRoot`.
    FileManager(const Bundle& bundle, std::filesystem::path containerRoot);
    // The main bundle with the default container root.
    static FileManager defaultManager();

    // The group's container directory, made private if missing (prepareContainerFolder); absent
    // when the bundle's entitlements do not list the group, or when the directory cannot be made
    // or is refused (another user could reach it), which is logged.
    std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(
        std::string_view group) const;

    const std::filesystem::path& containerRoot() const { return root_; }

  private:
    std::vector<std::string> groups_;
    std::filesystem::path root_;
};

}  // namespace platform
