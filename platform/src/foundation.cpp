/*
 * Reads a bundle's property lists into plain values, loads its executable as a shared object, and
 * hands out the folders that application groups share. Bundle data goes from file bytes through a
 * libplist tree into PropertyValue copies, so nothing borrowed from libplist outlives the parse.
 * One mutex guards the main bundle; another guards both the folders placed for groups and the list
 * of those handed out. Bundle::load has to succeed before principalClass can find anything, and
 * insideGroupContainer knows only the containers a FileManager has already returned.
 */
#include "platform/foundation.h"
#include "platform/log.h"
#include "platform/url.h"

#include <dlfcn.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

// plist_t is a plain void pointer, hence the unique_ptr<void>. Freeing the root frees the whole
// tree, so nodes taken from it are borrowed and must not be used once the PlistPtr is gone.
struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Null for empty input, for input whose length does not fit libplist's 32-bit size, and for bytes
// that do not parse, since root then stays null.
PlistPtr parsePlist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

// libplist returns an allocated copy, which is freed here once the std::string has its own. A node
// that gives no string reads as the empty string.
std::string stringValue(plist_t node) {
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

// How deeply nested arrays and dictionaries are kept; deeper ones are left empty, so a hostile
// property list cannot take the stack.
constexpr int maxNesting = 16;

// Copies a node and, by recursion, what it contains. The outermost value is at depth 0, so arrays
// nested at depths 0 to 15 are filled, while one at depth 16 keeps its type but has no items.
PropertyValue propertyValue(plist_t node, int depth = 0) {
    PropertyValue v;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            v.type = PropertyValue::Type::string;
            v.string = stringValue(node);
            break;
        case PLIST_UINT: {
            uint64_t n = 0;
            plist_get_uint_val(node, &n);
            v.type = PropertyValue::Type::integer;
            // The 64 bits are kept and read as signed, so 18446744073709551615 becomes -1.
            v.integer = static_cast<std::int64_t>(n);
            break;
        }
        case PLIST_REAL:
            v.type = PropertyValue::Type::real;
            plist_get_real_val(node, &v.real);
            break;
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            v.type = PropertyValue::Type::boolean;
            v.boolean = b != 0;
            break;
        }
        case PLIST_ARRAY:
            v.type = PropertyValue::Type::array;
            if (depth >= maxNesting) break;
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                v.items.push_back(propertyValue(plist_array_get_item(node, i), depth + 1));
            break;
        case PLIST_DICT: {
            v.type = PropertyValue::Type::dictionary;
            if (depth >= maxNesting) break;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            while (iter) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                // The iterator has no end test of its own: past the last entry the key and value
                // stay null, and that ends the loop.
                if (!key || !value) {
                    std::free(key);
                    break;
                }
                // keys and items grow together, so keys[i] names items[i]; PropertyValue::find
                // depends on that pairing.
                v.keys.emplace_back(key);
                v.items.push_back(propertyValue(value, depth + 1));
                std::free(key);
            }
            std::free(iter);
            break;
        }
        // For data and dates only the type is recorded; the contents are not copied.
        case PLIST_DATA:
            v.type = PropertyValue::Type::data;
            break;
        case PLIST_DATE:
            v.type = PropertyValue::Type::date;
            break;
        default:
            v.type = PropertyValue::Type::other;
            break;
    }
    return v;
}

// A file that cannot be opened reads as empty, which parsePlist in turn reports as null.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Must be held for as long as the reference from mainBundle() is in use.
std::mutex mainMutex;
Bundle& mainBundle() {
    static Bundle bundle;
    return bundle;
}

}  // namespace

// The first of any duplicate keys wins. The pointer leads into this value's own items, so it lasts
// only while they are unchanged.
const PropertyValue* PropertyValue::find(std::string_view key) const {
    if (type != Type::dictionary) return nullptr;
    for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

// Each list counts on its own: one that is missing, malformed or not a dictionary adds nothing,
// and the other is still read.
Bundle Bundle::fromPropertyLists(std::string_view infoPlist, std::string_view entitlementsPlist) {
    Bundle b;
    if (auto info = parsePlist(infoPlist); info && plist_get_node_type(info.get()) == PLIST_DICT) {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(info.get(), &iter);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(info.get(), iter, &key, &value);
            if (!key) break;
            b.info_.emplace_back(key, propertyValue(value));
            // The class named inside NSExtension takes precedence whichever key comes first: this
            // top-level name is taken only while none is set, whereas the nested one overwrites.
            // With "A" here and "B" in NSExtension, the result is "B" in either order.
            if (std::string_view(key) == "NSPrincipalClass" &&
                plist_get_node_type(value) == PLIST_STRING && b.principalClassName_.empty()) {
                b.principalClassName_ = stringValue(value);
            }
            if (std::string_view(key) == "NSExtension" &&
                plist_get_node_type(value) == PLIST_DICT) {
                plist_t name = plist_dict_get_item(value, "NSExtensionPrincipalClass");
                if (name && plist_get_node_type(name) == PLIST_STRING) {
                    b.principalClassName_ = stringValue(name);
                }
            }
            std::free(key);
        }
        std::free(iter);
    }
    if (auto ent = parsePlist(entitlementsPlist);
        ent && plist_get_node_type(ent.get()) == PLIST_DICT) {
        plist_t groups = plist_dict_get_item(ent.get(), "com.apple.security.application-groups");
        if (groups && plist_get_node_type(groups) == PLIST_ARRAY) {
            for (uint32_t i = 0; i < plist_array_get_size(groups); ++i) {
                plist_t g = plist_array_get_item(groups, i);
                // Entries that are not strings are skipped, and the rest of the groups are still
                // taken.
                if (plist_get_node_type(g) == PLIST_STRING) b.groups_.push_back(stringValue(g));
            }
        }
    }
    return b;
}

// A bundle comes back even when neither file exists, with no info and no groups. The path is kept
// as given, and load() builds the executable's path from it.
Bundle Bundle::atPath(const std::filesystem::path& bundlePath) {
    Bundle b = fromPropertyLists(readFile(bundlePath / "Contents" / "Info.plist"),
                                 readFile(bundlePath / "Contents" / "Entitlements.plist"));
    b.path_ = bundlePath;
    return b;
}

// Returns a copy made under the lock, so a later setMain does not change what the caller holds.
Bundle Bundle::main() {
    std::lock_guard lock(mainMutex);
    return mainBundle();
}

void Bundle::setMain(Bundle bundle) {
    std::lock_guard lock(mainMutex);
    mainBundle() = std::move(bundle);
}

std::optional<PropertyValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    for (const auto& [k, v] : info_) {
        if (k == key) return v;
    }
    return std::nullopt;
}

Object::~Object() = default;

// Adds a slash only when the path does not end in one: "/a" and "/a/" with "b" both give "/a/b",
// and an empty path gives "/b". The component goes in as it is, with no escaping.
URL URL::appendingPathComponent(std::string_view component) const {
    std::string path = path_;
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    return URL(std::move(path), false);
}

// No value means success, including when the bundle is loaded already; otherwise the text says
// why. RTLD_NOW makes an unresolved function symbol fail here rather than at its first call.
std::optional<std::string> Bundle::load() {
    if (handle_) return std::nullopt;
    auto executable = objectForInfoDictionaryKey("CFBundleExecutable");
    // A slash is refused so that the name stays a single component under Contents/MacOS.
    if (!executable || !executable->isString() || executable->string.empty() ||
        executable->string.find('/') != std::string::npos) {
        return "the bundle's Info.plist names no executable";
    }
    // The joined path contains slashes, so dlopen opens that very file instead of searching the
    // library directories.
    const std::filesystem::path file = path_ / "Contents" / "MacOS" / executable->string;
    // RTLD_LOCAL: one bundle's code never satisfies another's symbols.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        return why ? std::string(why) : "cannot load " + file.string();
    }
    return std::nullopt;
}

// The library must export a Class object under the principal class's exact name, as the symbol's
// address is used as the object itself. Null before load(), without a class name, or when there is
// no such symbol.
const Class* Bundle::principalClass() const {
    if (!handle_ || principalClassName_.empty()) return nullptr;
    return static_cast<const Class*>(::dlsym(handle_, principalClassName_.c_str()));
}

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

// Relies on Linux's /proc; if the link cannot be read the path is empty.
std::filesystem::path executablePath() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::optional<std::filesystem::path> makeTemporaryDirectory(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    // mkdtemp needs the six X's at the end and writes the chosen name over them, so the string has
    // to be mutable and is the result afterwards.
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return std::filesystem::path(pattern);
}

// Takes the first variable that holds an absolute path; unset, empty and relative ones are passed
// over. With only HOME=/home/a set, the result is /home/a/.local/share/qeldrive/Group Containers.
// An empty result is refused later by prepareContainerFolder.
std::filesystem::path defaultContainerRoot() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::filesystem::path(data) / "qeldrive" / "Group Containers";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".local" / "share" / "qeldrive" / "Group Containers";
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / "qeldrive" / "Group Containers";
    }
    return {};
}

namespace {

std::mutex placedMutex;
// Allocated once and never destroyed, so code that runs during static destruction can still use
// it. std::less<> lets a string_view be looked up without building a string.
std::map<std::string, std::filesystem::path, std::less<>>& placedContainers() {
    static auto* const placed = new std::map<std::string, std::filesystem::path, std::less<>>;
    return *placed;
}

// Absolute, normalised paths without duplicates, guarded by placedMutex.
std::vector<std::filesystem::path>& handedOut() {
    static auto* const handed = new std::vector<std::filesystem::path>;
    return *handed;
}

// Returns a copy and releases the lock on return; the caller locks the same non-recursive mutex
// later on.
std::optional<std::filesystem::path> placedContainer(std::string_view group) {
    std::lock_guard lock(placedMutex);
    auto& placed = placedContainers();
    if (auto it = placed.find(group); it != placed.end()) return it->second;
    return std::nullopt;
}

}  // namespace

// Compares whole components after "." and ".." are folded away, without resolving links. With /d/g
// handed out, /d/g/x is inside, while /d/gx and /d/g/../h are not.
bool insideGroupContainer(const std::filesystem::path& path) {
    std::error_code ec;
    const auto normal = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return false;
    std::lock_guard lock(placedMutex);
    for (const auto& container : handedOut()) {
        auto [end, _] =
            std::mismatch(container.begin(), container.end(), normal.begin(), normal.end());
        if (end == container.end()) return true;
    }
    return false;
}

// An empty directory removes the placement, and the group falls back to the manager's root.
// Containers handed out earlier stay on the list.
void setGroupContainerDirectory(const std::string& group, std::filesystem::path directory) {
    std::lock_guard lock(placedMutex);
    if (directory.empty()) {
        placedContainers().erase(group);
    } else {
        placedContainers()[group] = std::move(directory);
    }
}

FileManager::FileManager(const Bundle& bundle, std::filesystem::path containerRoot)
    : groups_(bundle.applicationGroups()), root_(std::move(containerRoot)) {}

FileManager FileManager::defaultManager() {
    return FileManager(Bundle::main(), defaultContainerRoot());
}

std::optional<std::filesystem::path> FileManager::containerURLForSecurityApplicationGroupIdentifier(
    std::string_view group) const {
    // Only a group the code is entitled to has a container, as on the real platform.
    if (group.empty() || std::find(groups_.begin(), groups_.end(), group) == groups_.end()) {
        return std::nullopt;
    }
    // An empty root stays empty so that it is refused below; joining the group to it would give a
    // folder relative to the working directory.
    std::filesystem::path dir = root_.empty() ? root_ : root_ / std::string(group);
    // A folder placed for this group replaces the one under the root, even when there is no root.
    if (auto placed = placedContainer(group)) dir = *placed;
    if (auto refused = prepareContainerFolder(dir)) {
        static const Logger log("com.quorvane.drive.platform", "containers");
        log.error("no container for %{public}s: %{public}s", std::string(group), *refused);
        return std::nullopt;
    }
    {
        // Locked only after the folder is prepared, which keeps file system work outside the lock.
        // A refused folder never reaches this list.
        std::lock_guard lock(placedMutex);
        auto& handed = handedOut();
        std::error_code ec;
        const auto normal = std::filesystem::absolute(dir, ec).lexically_normal();
        if (std::find(handed.begin(), handed.end(), normal) == handed.end())
            handed.push_back(normal);
    }
    return dir;
}

}  // namespace platform
