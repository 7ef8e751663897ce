// qeldrive install-nautilus: installs the GNOME Files extension module of this build. It draws the
// badge emblems with the Finder extension's own drawing into the hicolor icon theme, links the
// module beside the qeldrive program into GNOME Files' extension folder, and refreshes the theme's
// icon cache; --remove takes away exactly that.

#include <cstdio>
#include <filesystem>
#include <optional>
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

void help(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive install-nautilus [--icons DIR] [--extension-dir DIR] [--remove]\n"
                 "\n"
                 "Installs the GNOME Files extension of this build: draws the badge\n"
                 "emblems (%sIDENTIFIER, and the cloud of a mounted file only in the\n"
                 "cloud) at 16, 24, 32, 48, 64 and 128 pixels\n"
                 "into the hicolor theme under the icons folder, links %s\n"
                 "from beside the qeldrive program into GNOME Files' extension folder, and\n"
                 "refreshes the theme's icon cache when %s is installed.\n"
                 "GNOME Files loads the module when it next starts (nautilus -q ends a running\n"
                 "one). Running it again updates both. A file in the way that is not a link\n"
                 "is left alone and the install refused.\n"
                 "\n"
                 "options:\n"
                 "  --icons DIR           icon themes folder (default: %s)\n"
                 "  --extension-dir DIR   GNOME Files' extension folder (default: %s)\n"
                 "  --remove              removes the emblems and the link, and nothing else\n"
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
};

std::optional<int> parse(const Args& args, Options& o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a == "--remove") {
            if (o.remove) return usageError("--remove given twice");
            o.remove = true;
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
    if (!o.extensionDir && !*defaultExtensionDir) {
        return usageError("no extension folder was known when qeldrive was built: give one");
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
std::optional<std::size_t> drawEmblems(const fs::path& theme, std::string& error) {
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
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) {
                error = "cannot make " + folder.string() + ": " + ec.message();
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
    const auto status = platform::runTask({tool->string(), "-q", "-t", "-f", theme.string()});
    if (status != 0) {
        error = tool->string() + (status ? " ended with status " + std::to_string(*status)
                                         : std::string(" could not be started"));
        return false;
    }
    std::printf("cache    refreshed %s\n", (theme / cacheName).c_str());
    return true;
}

int install(const fs::path& theme, const fs::path& extensionDir) {
    const fs::path program = platform::executablePath();
    if (program.empty()) return failed("cannot tell where the qeldrive program is");
    const fs::path module = program.parent_path() / moduleName;
    std::error_code ec;
    if (!fs::is_regular_file(module, ec)) {
        return failed("no GNOME Files module at " + module.string() +
                      " (build the qeldrive-nautilus target)");
    }
    // Refused before anything changes: a file there that is not a link is somebody else's.
    const fs::path link = extensionDir / moduleName;
    if (present(link) && !isLink(link)) {
        return failed(link.string() + " is not a link qeldrive made: not replacing it");
    }

    std::string error;
    const auto drawn = drawEmblems(theme, error);
    if (!drawn) return failed(error);
    std::printf("emblems  %zu (%zu sizes) in %s\n", *drawn, std::size(emblemSizes), theme.c_str());

    fs::create_directories(extensionDir, ec);
    if (ec) return failed("cannot make " + extensionDir.string() + ": " + ec.message());
    if (isLink(link)) fs::remove(link, ec);
    if (!ec) fs::create_symlink(module, link, ec);
    if (ec) return failed("cannot link " + link.string() + ": " + ec.message());
    std::printf("link     %s -> %s\n", link.c_str(), module.c_str());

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

    const auto emblems = installedEmblems(theme);
    if (emblems.empty()) {
        std::printf("no emblems in %s\n", theme.c_str());
        return status;
    }
    std::size_t removed = 0;
    for (const auto& file : emblems) {
        if (fs::remove(file, ec) && !ec) {
            ++removed;
        } else {
            status = failed("cannot remove " + file.string() + ": " + ec.message());
        }
    }
    std::printf("removed  %zu emblems from %s\n", removed, theme.c_str());
    // The folders an install made, when nothing else is in them.
    for (int pixels : emblemSizes) {
        removeIfEmpty(emblemFolder(theme, pixels));
        removeIfEmpty(theme / sizeFolder(pixels));
    }
    if (holdsMoreThanItsCache(theme)) {
        std::string error;
        if (!refreshCache(theme, error)) status = failed(error);
        return status;
    }
    // Nothing but a cache of no icons is left: the theme folder was ours.
    const fs::path cache = theme / cacheName;
    if (present(cache) && fs::remove(cache, ec) && !ec) std::printf("removed  %s\n", cache.c_str());
    removeIfEmpty(theme);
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
    return o.remove ? remove(theme, extensionDir) : install(theme, extensionDir);
}

}  // namespace qeldrive
