// qeldrive install-nautilus: installs the GNOME Files extension module of this build. It draws the
// badge emblems with the Finder extension's own drawing into the hicolor icon theme, links the
// module beside the qeldrive program into GNOME Files' extension folder, and refreshes the theme's
// icon cache; --remove takes away exactly that, and the folders it made.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "finder_session.h"
#include "frontend.h"
#include "platform/appkit/render.h"
#include "platform/foundation.h"
#include "platform/signals.h"

#ifndef QELDRIVE_NAUTILUS_EXTENSION_DIR
#define QELDRIVE_NAUTILUS_EXTENSION_DIR ""
#endif

namespace qeldrive {

namespace {

namespace fs = std::filesystem;

constexpr const char* defaultIcons = "/usr/local/share/icons";
constexpr const char* defaultExtensionDir = QELDRIVE_NAUTILUS_EXTENSION_DIR;
constexpr const char* moduleName = "libqeldrive-nautilus.so";
// GNOME Files names each emblem after its badge: emblem-qeldrive-<identifier>.
constexpr const char* emblemPrefix = "emblem-qeldrive-";
// The GNOME Files module's mark for a file of a mounted domain whose contents are only in the
// cloud: emblem-qeldrive-cloud.
constexpr const char* cloudEmblem = "cloud";
constexpr const char* cacheName = "icon-theme.cache";
constexpr const char* cacheTool = "gtk-update-icon-cache";
// The sizes emblems are drawn at: list and grid views at every zoom level.
constexpr int emblemSizes[] = {16, 24, 32, 48, 64, 128};

// Beside the link, the folders an install made, one absolute path a line, for --remove.
constexpr const char* recordName = ".libqeldrive-nautilus.so.folders";

void help(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive install-nautilus [--icons DIR] [--extension-dir DIR] [--remove]\n"
                 "       qeldrive install-nautilus --emblems-only --icons DIR\n"
                 "\n"
                 "Installs the GNOME Files extension of this build: draws the badge\n"
                 "emblems (%sIDENTIFIER, and the cloud of a mounted file only in the\n"
                 "cloud) at 16, 24, 32, 48, 64 and 128 pixels\n"
                 "into the hicolor theme under the icons folder, links %s\n"
                 "from beside the qeldrive program into GNOME Files' extension folder, and\n"
                 "refreshes the theme's icon cache when %s is installed.\n"
                 "GNOME Files loads the module when it next starts (nautilus -q ends a running\n"
                 "one). Running it again updates both. A file in the way that is not a link\n"
                 "is left alone and the install refused, and so is a module that anyone but\n"
                 "root, or the extension folder's owner, could change: install the qeldrive\n"
                 "package instead, or copy the build to a folder only root can write.\n"
                 "\n"
                 "options:\n"
                 "  --icons DIR           icon themes folder (default: %s)\n"
                 "  --extension-dir DIR   GNOME Files' extension folder (default: %s)\n"
                 "  --remove              removes the emblems, the link and the folders the\n"
                 "                        install made when they are empty, and nothing else\n"
                 "  --emblems-only        only draws the emblems into DIR/hicolor\n"
                 "  --help                show this text\n",
                 emblemPrefix, moduleName, cacheTool, defaultIcons,
                 *defaultExtensionDir ? defaultExtensionDir : "none known; give one");
}

int usageError(const std::string& text) {
    complain("install-nautilus: " + text);
    help(stderr);
    return 2;
}

int failed(const std::string& text) {
    complain("install-nautilus: " + text);
    return 1;
}

struct Options {
    std::optional<std::string> icons;
    std::optional<std::string> extensionDir;
    bool remove = false;
    bool emblemsOnly = false;
};

std::optional<int> parse(const Args& args, Options& o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a == "--remove" || a == "--emblems-only") {
            bool& flag = a == "--remove" ? o.remove : o.emblemsOnly;
            if (flag) return usageError(a + " given twice");
            flag = true;
            continue;
        }
        if (a != "--icons" && a != "--extension-dir") {
            if (a.size() > 1 && a[0] == '-') return usageError("unknown option '" + a + "'");
            return usageError("takes no arguments, only options ('" + a + "')");
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) return usageError(a + " needs a value");
        std::optional<std::string>& slot = a == "--icons" ? o.icons : o.extensionDir;
        if (slot) return usageError(a + " given twice");
        slot = args[++i];
    }
    if (o.emblemsOnly) {
        if (o.remove || o.extensionDir) {
            return usageError("--emblems-only takes only --icons");
        }
        if (!o.icons) return usageError("--emblems-only needs --icons");
        return std::nullopt;
    }
    if (!o.extensionDir && !*defaultExtensionDir) {
        return usageError("no extension folder was known when qeldrive was built: give one");
    }
    return std::nullopt;
}

// Makes `folder` and whichever of its parents are missing, saying so of each one made, and adds
// them to `created`. False with `error` set when one cannot be made.
bool makeFolders(const fs::path& folder, std::vector<fs::path>& created, std::string& error) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        std::error_code ec;
        if (fs::create_directory(at, ec)) {
            std::printf("created  %s\n", at.c_str());
            created.push_back(at);
        } else if (ec || !fs::is_directory(at, ec)) {
            error = "cannot make " + at.string() + (ec ? ": " + ec.message() : ": not a folder");
            return false;
        }
    }
    return true;
}

// Why `module` must not be linked into `extensionDir`, if it must not: the module and every folder
// above it must be changeable by root, or by the owner of the extension folder, alone. Otherwise
// whoever else can write there puts code into each GNOME Files that reads the extension folder:
// everyone's, when that is the system's folder. A folder others may write to with its sticky bit
// set (/tmp) is fine: they cannot replace what is in it, and that is checked in turn.
std::optional<std::string> unsafeToLink(const fs::path& module, const fs::path& extensionDir) {
    // A folder yet to be made will be this user's.
    uid_t owner = ::geteuid();
    if (struct stat dest{}; ::stat(extensionDir.c_str(), &dest) == 0) owner = dest.st_uid;
    const auto trusted = [&](uid_t uid) { return uid == 0 || uid == owner; };
    const std::string who = owner == 0 ? "root" : "root or uid " + std::to_string(owner);
    for (fs::path at = module;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return "cannot read " + at.string();
        const bool folder = S_ISDIR(st.st_mode);
        std::string why;
        if (!trusted(st.st_uid)) {
            why = "is owned by uid " + std::to_string(st.st_uid);
        } else if ((st.st_mode & S_IWGRP) && !(folder && (st.st_mode & S_ISVTX))) {
            why = "is writable by its group (gid " + std::to_string(st.st_gid) + ")";
        } else if ((st.st_mode & S_IWOTH) && !(folder && (st.st_mode & S_ISVTX))) {
            why = "is writable by everyone";
        }
        if (!why.empty()) {
            return at.string() + " " + why + ", and only " + who + " may change the module " +
                   extensionDir.string() + " loads";
        }
        if (at == at.root_path() || at.empty()) break;
    }
    return std::nullopt;
}

std::string sizeFolder(int pixels) {
    return std::to_string(pixels) + "x" + std::to_string(pixels);
}

fs::path emblemFolder(const fs::path& theme, int pixels) {
    return theme / sizeFolder(pixels) / "emblems";
}

// Whether something (even a dangling link) is at `path`.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool isLink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// Draws every badge the Finder extension registers at every emblem size into `theme`. No host is
// needed: the extension registers its badges as it is made. The extension runs with a group
// container of its own, made and removed here, so that it never reaches a host. Returns how many
// files were written, or none with `error` set.
std::optional<std::size_t> drawEmblems(const fs::path& theme, std::vector<fs::path>& created,
                                       std::string& error) {
    const auto scratch = platform::makeTemporaryDirectory("qeldrive-emblems-");
    if (!scratch) {
        error = "cannot make a temporary folder";
        return std::nullopt;
    }
    std::optional<std::size_t> written = 0;
    {
        useContainer(*scratch / "container");
        routeExtensionLogs(false);
        finder::FinderSession session;
        finder::Failure f;
        const auto registered =
            session.open(f) ? session.registeredBadges() : std::vector<finder::RegisteredBadge>{};
        if (registered.empty()) {
            error = f.what.empty() ? "the Finder extension registered no badges" : f.what;
            written = std::nullopt;
        }
        for (int pixels : emblemSizes) {
            if (!written) break;
            const fs::path folder = emblemFolder(theme, pixels);
            if (!makeFolders(folder, created, error)) {
                written = std::nullopt;
                break;
            }
            for (const auto& b : registered) {
                const fs::path file = folder / (emblemPrefix + b.identifier + ".png");
                bool ok = false;
                if (b.image) {
                    session.onMainQueue(
                        [&] { ok = platform::appkit::writePNG(*b.image, pixels, pixels, file); });
                }
                if (!ok) {
                    error = "cannot write " + file.string();
                    written = std::nullopt;
                    break;
                }
                ++*written;
            }
            // Beside the badges, the system's own mark for a mounted file only in the cloud.
            if (!written) break;
            const fs::path cloud = folder / (std::string(emblemPrefix) + cloudEmblem + ".png");
            if (!platform::appkit::writePNG(*platform::appkit::cloudStatusImage(), pixels, pixels,
                                            cloud)) {
                error = "cannot write " + cloud.string();
                written = std::nullopt;
                break;
            }
            ++*written;
        }
    }
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    return written;
}

// Our emblems in `theme` at every emblem size, whatever badges a build drew.
std::vector<fs::path> installedEmblems(const fs::path& theme) {
    std::vector<fs::path> found;
    for (int pixels : emblemSizes) {
        std::error_code ec;
        for (fs::directory_iterator it(emblemFolder(theme, pixels), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(emblemPrefix, 0) == 0 && it->path().extension() == ".png" &&
                !it->is_directory()) {
                found.push_back(it->path());
            }
        }
    }
    return found;
}

// Removes `folder` when it is an empty folder.
void removeIfEmpty(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec) && !ec)
        fs::remove(folder, ec);
}

// Whether `theme` holds anything but its icon cache and empty folders.
bool holdsMoreThanItsCache(const fs::path& theme) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) continue;
        if (it.depth() == 0 && it->path().filename() == cacheName) continue;
        return true;
    }
    return static_cast<bool>(ec);
}

// Rebuilds the theme's icon cache when the tool is installed; prints what it did. False when the
// tool failed.
bool refreshCache(const fs::path& theme, std::string& error) {
    const auto tool = platform::findProgram(cacheTool);
    if (!tool) {
        if (present(theme / cacheName)) {
            std::printf("cache    %s not found: %s may be out of date\n", cacheTool,
                        (theme / cacheName).c_str());
        } else {
            std::printf("cache    none (%s not found; GTK reads the folders)\n", cacheTool);
        }
        return true;
    }
    const fs::path cache = theme / cacheName;
    struct stat before {};
    const bool was = ::stat(cache.c_str(), &before) == 0;
    const auto status = platform::runTask({tool->string(), "-q", "-t", "-f", theme.string()});
    if (status != 0) {
        error = tool->string() + (status ? " ended with status " + std::to_string(*status)
                                         : std::string(" could not be started"));
        return false;
    }
    // The tool writes a new file and renames it over the old one: a cache that is the same file
    // as before, or none, was not refreshed.
    struct stat after {};
    if (::stat(cache.c_str(), &after) != 0 && was) {
        // The tool's answer to a theme of no icons.
        std::printf("cache    removed %s: the theme holds no icons\n", cache.c_str());
    } else if (!was && ::stat(cache.c_str(), &after) != 0) {
        std::printf("cache    not refreshed: %s made no %s\n", cacheTool, cache.c_str());
    } else if (was && after.st_ino == before.st_ino && after.st_dev == before.st_dev &&
               after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec) {
        std::printf("cache    not refreshed: %s left %s as it was\n", cacheTool, cache.c_str());
    } else {
        std::printf("cache    refreshed %s\n", cache.c_str());
    }
    return true;
}

// The folders an earlier install made, from its record beside the link; none without a record.
std::optional<std::vector<fs::path>> readRecord(const fs::path& extensionDir) {
    std::ifstream in(extensionDir / recordName);
    if (!in) return std::nullopt;
    std::vector<fs::path> folders;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '/') folders.emplace_back(line);
    }
    return folders;
}

bool writeRecord(const fs::path& extensionDir, const std::vector<fs::path>& folders,
                 std::string& error) {
    const fs::path record = extensionDir / recordName;
    const fs::path staged = extensionDir / (std::string(recordName) + ".new");
    {
        std::ofstream out(staged, std::ios::trunc);
        for (const auto& f : folders)
            out << f.string() << '\n';
        if (!out.flush()) {
            error = "cannot write " + staged.string();
            return false;
        }
    }
    std::error_code ec;
    fs::rename(staged, record, ec);
    if (ec) error = "cannot write " + record.string() + ": " + ec.message();
    return !ec;
}

// Whether `folder` is `root`, inside it, or one of its parents: a folder an install of these two
// folders could have made.
bool related(const fs::path& folder, const fs::path& root) {
    const auto [a, b] = std::mismatch(folder.begin(), folder.end(), root.begin(), root.end());
    return a == folder.end() || b == root.end();
}

// Where GNOME Files loads extensions from, as pkg-config said when qeldrive was built: the one
// folder GNOME Files 43 reads.
void warnIfNotRead(const fs::path& extensionDir) {
    if (!*defaultExtensionDir) return;
    std::error_code ec;
    const fs::path read = fs::weakly_canonical(defaultExtensionDir, ec);
    const fs::path given = fs::weakly_canonical(extensionDir, ec);
    if (read == given) return;
    complain("install-nautilus: warning: GNOME Files does not read " + extensionDir.string() +
             ": it loads extensions only from " + defaultExtensionDir);
}

int emblemsOnly(const fs::path& theme) {
    std::vector<fs::path> created;
    std::string error;
    const auto drawn = drawEmblems(theme, created, error);
    if (!drawn) return failed(error);
    std::printf("emblems  %zu (%zu sizes) in %s\n", *drawn, std::size(emblemSizes), theme.c_str());
    return 0;
}

int install(const fs::path& theme, const fs::path& extensionDir) {
    const fs::path program = platform::executablePath();
    if (program.empty()) return failed("cannot tell where the qeldrive program is");
    std::error_code ec;
    const fs::path module = fs::canonical(program.parent_path() / moduleName, ec);
    if (ec || !fs::is_regular_file(module, ec)) {
        // A program installed by the package has its bundles in ../lib/qeldrive/ and its module
        // in GNOME Files' folder already.
        if (fs::is_directory(program.parent_path().parent_path() / "lib" / "qeldrive" / "PlugIns",
                             ec)) {
            return failed(
                "this qeldrive is installed by its package, which installs the GNOME "
                "Files module and the emblems itself; install-nautilus is for builds "
                "from source");
        }
        return failed("no GNOME Files module at " + (program.parent_path() / moduleName).string() +
                      " (build the qeldrive-nautilus target)");
    }
    // Refused before anything changes: a file there that is not a link is somebody else's.
    const fs::path link = extensionDir / moduleName;
    if (present(link) && !isLink(link)) {
        return failed(link.string() + " is not a link qeldrive made: not replacing it");
    }
    if (auto why = unsafeToLink(module, extensionDir)) {
        return failed("not linking " + module.string() + ": " + *why +
                      ". Install the qeldrive package instead, or copy the build to a folder "
                      "only root can write (for example /usr/local/lib/qeldrive) and run "
                      "install-nautilus from there");
    }
    warnIfNotRead(extensionDir);

    std::vector<fs::path> created = readRecord(extensionDir).value_or(std::vector<fs::path>{});
    const std::size_t known = created.size();
    std::string error;
    const auto drawn = drawEmblems(theme, created, error);
    if (!drawn) return failed(error);
    std::printf("emblems  %zu (%zu sizes) in %s\n", *drawn, std::size(emblemSizes), theme.c_str());

    if (!makeFolders(extensionDir, created, error)) return failed(error);
    if (isLink(link)) fs::remove(link, ec);
    if (!ec) fs::create_symlink(module, link, ec);
    if (ec) return failed("cannot link " + link.string() + ": " + ec.message());
    std::printf("link     %s -> %s\n", link.c_str(), module.c_str());
    if (created.size() != known && !writeRecord(extensionDir, created, error)) return failed(error);

    if (!refreshCache(theme, error)) return failed(error);
    std::printf("done: GNOME Files loads the extension when it next starts (nautilus -q)\n");
    return 0;
}

int remove(const fs::path& theme, const fs::path& extensionDir) {
    int status = 0;
    const fs::path link = extensionDir / moduleName;
    std::error_code ec;
    if (isLink(link)) {
        if (!fs::remove(link, ec) || ec) {
            status = failed("cannot remove " + link.string() + ": " + ec.message());
        } else {
            std::printf("removed  %s\n", link.c_str());
        }
    } else if (present(link)) {
        status = failed(link.string() + " is not a link qeldrive made; left as it is");
    } else {
        std::printf("no link at %s\n", link.c_str());
    }
    // Only the folders of these two an install made; the record goes with the link.
    const auto record = status == 0 ? readRecord(extensionDir) : std::nullopt;
    std::vector<fs::path> made;
    if (record) {
        for (const auto& f : *record) {
            if (related(f, theme) || related(f, extensionDir)) made.push_back(f);
        }
        fs::remove(extensionDir / recordName, ec);
    }
    const auto madeHere = [&](const fs::path& f) {
        return std::find(made.begin(), made.end(), f) != made.end();
    };

    const auto emblems = installedEmblems(theme);
    if (emblems.empty()) {
        std::printf("no emblems in %s\n", theme.c_str());
    } else {
        std::size_t removed = 0;
        for (const auto& file : emblems) {
            if (fs::remove(file, ec) && !ec) {
                ++removed;
            } else {
                status = failed("cannot remove " + file.string() + ": " + ec.message());
            }
        }
        std::printf("removed  %zu emblems from %s\n", removed, theme.c_str());
    }
    if (!emblems.empty()) {
        // An install that kept no record made the size folders when they are empty now.
        if (!record) {
            for (int pixels : emblemSizes) {
                removeIfEmpty(emblemFolder(theme, pixels));
                removeIfEmpty(theme / sizeFolder(pixels));
            }
        }
        // A theme folder that was there before keeps its cache, rebuilt without ours.
        if (holdsMoreThanItsCache(theme) || (record && !madeHere(theme))) {
            std::string error;
            if (!refreshCache(theme, error)) status = failed(error);
        } else {
            // Nothing but a cache of no icons is left in a theme folder that was ours.
            const fs::path cache = theme / cacheName;
            if (present(cache) && fs::remove(cache, ec) && !ec) {
                std::printf("removed  %s\n", cache.c_str());
            }
            if (!record) removeIfEmpty(theme);
        }
    }
    // Deepest first, so that a folder's own folders go before it.
    std::sort(made.begin(), made.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& f : made) {
        if (fs::is_directory(fs::symlink_status(f, ec)) && fs::is_empty(f, ec) && !ec &&
            fs::remove(f, ec) && !ec) {
            std::printf("removed  %s\n", f.c_str());
        }
    }
    return status;
}

}  // namespace

int installNautilusCommand(const Args& args) {
    Options o;
    if (auto status = parse(args, o)) return *status;
    std::error_code ec;
    const fs::path theme = fs::absolute(o.icons.value_or(defaultIcons), ec) / "hicolor";
    const fs::path extensionDir = fs::absolute(o.extensionDir.value_or(defaultExtensionDir), ec);
    if (ec) return failed("cannot tell the working directory: " + ec.message());
    if (o.emblemsOnly) return emblemsOnly(theme);
    return o.remove ? remove(theme, extensionDir) : install(theme, extensionDir);
}

}  // namespace qeldrive
