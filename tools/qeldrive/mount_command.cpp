// qeldrive mount: the domain as a file system, served by the loaded QelDriveFiles extension as the
// FileProvider framework would drive it.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bookmarks.h"
#include "commands.h"
#include "files_extension.h"
#include "frontend.h"
#include "journal.h"
#include "mount.h"
#include "mounted.h"
#include "platform/foundation.h"
#include "platform/service.h"
#include "terminal_text.h"

namespace qeldrive {

namespace {

namespace fs = std::filesystem;

// Goes to standard output with status 0 for --help, and to standard error from usageError. Only
// the container is filled in at run time. The other defaults in the text are fixed words:
// `personal` repeats the initial value in mountCommand, and the poll and timeout figures stand for
// what mount::Options starts with, so a change there has to be made here too.
void help(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive mount [--container DIR] [--domain ID] [--poll SECONDS]\n"
                 "                      [--timeout SECONDS] [--cache-size SIZE]\n"
                 "                      [--no-download-for NAME]... [--download-for-all]\n"
                 "                      [--mkdir] [--bookmark] [--verbose] MOUNTPOINT\n"
                 "       qeldrive mount --pending [--container DIR] [--domain ID]\n"
                 "\n"
                 "Mounts a domain of the drive at MOUNTPOINT (an empty folder) with FUSE, the\n"
                 "QelDriveFiles extension serving it as the FileProvider framework would drive\n"
                 "it: folders listed as they are opened, contents fetched when a file is opened,\n"
                 "changes sent when a changed file is closed. Serves until SIGINT or SIGTERM, or\n"
                 "`fusermount3 -u MOUNTPOINT`, then unmounts.\n"
                 "\n"
                 "options:\n"
                 "  --container DIR    group container (default: %s)\n"
                 "  --domain ID        file-provider domain (default: personal)\n"
                 "  --poll SECONDS     how often changes made elsewhere are asked for (default 2)\n"
                 "  --timeout SECONDS  how long a call waits for the host before it fails with\n"
                 "                     EIO (default 30)\n"
                 "  --cache-size SIZE  the most the mount keeps of the drive's contents\n"
                 "                     here (bytes, or with K, M, G or T: 64M, 2G); the\n"
                 "                     least recently used files, not open and already\n"
                 "                     sent, go first; a file that cannot fit fails to\n"
                 "                     open with ENOSPC (default: a tenth of the free\n"
                 "                     space where the container is, 256M to 16G, at\n"
                 "                     most half of what is free)\n"
                 "  --no-download-for NAME\n"
                 "                     a program (executable or command name; HOST:WORKER for\n"
                 "                     a worker host running that worker) whose opens of a file\n"
                 "                     not on this machine fail with EACCES instead of\n"
                 "                     downloading it; added to GNOME's and KDE's thumbnailers\n"
                 "                     and indexers\n"
                 "  --download-for-all every program's opens download (no such list)\n"
                 "  --mkdir            make MOUNTPOINT (private to you) when it is missing\n"
                 "  --bookmark         while mounted, list MOUNTPOINT under its name in the\n"
                 "                     GTK bookmarks (GNOME Files' sidebar), unless GNOME\n"
                 "                     Files lists the mount by itself (in your home folder)\n"
                 "  --verbose          the extension's log lines on standard error (default: the\n"
                 "                     journal), and the first refused open of each program\n"
                 "  --pending          list what the journal holds, not sent yet (path, change,\n"
                 "                     since when), without mounting\n"
                 "  --help             show this text\n"
                 "\n"
                 "A mount point left behind by a mount of yours that died (\"Transport endpoint\n"
                 "is not connected\") is detached lazily and mounted again.\n"
                 "Prints `mounted MOUNTPOINT` once the file system serves, and tells systemd so\n"
                 "when a unit of Type=notify started it. What could not be sent stays in the\n"
                 "journal (listed on standard error at the end) and is sent by the next mount\n"
                 "of the domain.\n"
                 "Exit status: 0 unmounted with nothing pending, 1 it could not be mounted or\n"
                 "changes stay pending, 2 bad arguments.\n",
                 defaultContainerText().c_str());
}

// Hands back the exit status for bad arguments, so that a caller can report and leave in one
// `return usageError(...)`.
int usageError(const std::string& text) {
    complain("mount: " + text);
    help(stderr);
    return 2;
}

// A positive number of seconds, fractions allowed, at most a day.
bool parseSeconds(const std::string& text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // `end` must reach the last character, so "5s" is refused although strtod reads a 5 from it.
    // Writing the test as !(value > 0) also turns away NaN, which a plain `value <= 0` would let
    // through; infinity falls to the upper limit. On any refusal `out` keeps what it held.
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0) || value > 86400) {
        return false;
    }
    // The fraction below a millisecond is cut off: "1.5" gives 1500 ms, while "0.0004" would give
    // 0 and is raised to 1 ms, so that an accepted value never becomes a zero interval.
    out = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(value * 1000)));
    return true;
}

// A size in bytes: digits, then K, M, G or T (powers of 1024, "B" or "iB" after them allowed).
bool parseSize(const std::string& text, std::int64_t& out) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // At most 15 digits always fit in 64 bits, so the stoll below cannot throw. No digits at all,
    // as in "M" or "-5", is refused here too.
    if (digits == 0 || digits > 15) return false;
    std::int64_t value = std::stoll(text.substr(0, digits));
    std::string unit = text.substr(digits);
    // "iB" is tried before "B": "MiB" becomes "M", whereas taking off "B" first would leave "Mi",
    // which no unit below matches. The size test keeps a lone "B" whole, and it is accepted
    // further down as plain bytes.
    for (const char* tail : {"iB", "B"}) {
        if (unit.size() > 1 && unit.ends_with(tail)) {
            unit.resize(unit.size() - std::strlen(tail));
            break;
        }
    }
    int shift = 0;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M" || unit == "m") {
        shift = 20;
    } else if (unit == "G" || unit == "g") {
        shift = 30;
    } else if (unit == "T" || unit == "t") {
        shift = 40;
    } else if (!unit.empty() && unit != "B") {
        return false;
    }
    // Checked before shifting, since the shifted value must stay within a signed 64-bit integer.
    // The result is at most 2^62: with T the shift is 40, so 4194304T (2^22) is the largest
    // accepted. "64M" passes and gives 64 << 20 = 67108864. Zero is refused.
    if (value <= 0 || value > (std::int64_t(1) << (62 - shift))) return false;
    out = value << shift;
    return true;
}

// Each entry of the domain's journal: its path in the drive, the change, since when (UTC).
int listPending(const fs::path& folder) {
    std::vector<mount::JournalEntry> entries;
    std::string error;
    // The folder is the one a mount of the domain uses as its working folder. An unreadable
    // journal ends with status 1; one without entries prints nothing and ends with 0.
    if (!mount::Journal::read(folder, entries, error)) {
        complain("mount: " + error);
        return 1;
    }
    for (const auto& e : entries) {
        char since[32] = "?";
        const std::time_t at = static_cast<std::time_t>(e.since);
        std::tm tm{};
        // The "?" stays in place when the time cannot be turned into a calendar date, so each line
        // still has its three tab-separated fields.
        if (::gmtime_r(&at, &tm)) std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::printf("%s\t%s\t%s\n", terminalText(e.path).c_str(),
                    e.created ? "new file" : "new contents", since);
    }
    return 0;
}

// A mount point a mount of this user's left behind when it died answers nothing but ENOTCONN: it
// is detached and used again. One of another user's, or not FUSE, is never touched.
std::optional<std::string> prepareMountpoint(const fs::path& point, bool make) {
    // Opened, not just stat'ed: the kernel may answer a stat of a dead mount from its cache of
    // the root's attributes, an open only the file system itself answers.
    const auto answers = [&] {
        // On failure errno is still the one open left, because close runs only after a success.
        // The callers below read it for their decision and their message.
        const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0 || errno == ENOTDIR;  // a file there: the mount says what is wrong
    };
    if (answers()) return std::nullopt;
    // Kept at once, before later calls can overwrite errno; the final message needs the reason the
    // first open failed.
    const int error = errno;
    if (error == ENOTCONN) {
        const auto stale = platform::ownFuseMountAt(point);
        if (!stale)
            return point.string() +
                   ": Transport endpoint is not connected, and it is not a FUSE mount of yours: "
                   "left alone";
        complain("mount: " + point.string() + " was left behind by a mount that ended (" +
                 stale->fstype + ", Transport endpoint is not connected): detaching it");
        std::string why;
        if (!platform::detachMount(point, why)) return why;
        // The detach is lazy, so its success alone does not show that the folder underneath can be
        // used. It is opened once more before the mount goes on.
        if (answers()) return std::nullopt;
        return point.string() + ": " + std::strerror(errno) + " after the detach";
    }
    if (error == ENOENT && make) {
        std::error_code ec;
        // Only the last folder is made private: those above it are the user's to arrange.
        fs::create_directories(point.parent_path(), ec);
        // An error from making the parents is not looked at, since this mkdir then fails too and
        // names the reason. EEXIST is accepted: something took the name after the open above found
        // nothing there.
        if (::mkdir(point.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot make " + point.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Any other failure ends here, and so does a missing folder when --mkdir was not given.
    return point.string() + ": " + std::strerror(error);
}

}  // namespace

// Runs in a fixed order: arguments, then the container and the host's socket, then the mount
// point, then the extension, then mount::serve, which keeps this call until the mount ends. Bad
// arguments give 2 and a refused step gives 1; otherwise the status is the one serve returned.
int mountCommand(const Args& args) {
    std::optional<fs::path> container;
    std::string domain = "personal";
    bool verbose = false;
    bool pending = false;
    mount::Options options;
    std::optional<fs::path> mountpoint;
    std::vector<std::string> noDownload;
    bool downloadForAll = false;
    bool makeMountpoint = false;
    bool bookmark = false;
    std::optional<std::int64_t> cacheSize;
    // Arguments are taken from left to right and the first bad one ends the command, so --help is
    // honoured only when nothing before it was refused. A repeated single-value option keeps its
    // last value, while --no-download-for collects them all.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a == "--verbose") {
            verbose = true;
        } else if (a == "--pending") {
            pending = true;
        } else if (a == "--mkdir") {
            makeMountpoint = true;
        } else if (a == "--bookmark") {
            bookmark = true;
        } else if (a == "--download-for-all") {
            downloadForAll = true;
        } else if (a == "--no-download-for") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError(a + " needs a value");
            noDownload.push_back(args[++i]);
        } else if (a == "--cache-size") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError(a + " needs a value");
            std::int64_t size = 0;
            // `a` still refers to the option after the index moves on, so the message can name
            // both the option and its value.
            if (!parseSize(args[++i], size))
                return usageError(a + ": '" + args[i] + "' is not a size (such as 64M or 2G)");
            cacheSize = size;
        } else if (a == "--container" || a == "--domain" || a == "--poll" || a == "--timeout") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--container") {
                container = fs::path(value);
            } else if (a == "--domain") {
                // The identifier becomes a folder name under `Mount` in the container. A slash or
                // a dot name would place the journal and working copies somewhere else, for
                // instance in the container itself for "..".
                if (value == "." || value == ".." || value.find('/') != std::string::npos)
                    return usageError("--domain: '" + value + "' cannot name a domain");
                domain = value;
            } else if (!parseSeconds(value, a == "--poll" ? options.poll : options.timeout)) {
                return usageError(a + ": '" + value + "' is not a number of seconds");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option '" + a + "'");
        } else if (mountpoint) {
            return usageError("more than one mount point");
        } else {
            mountpoint = fs::path(a);
        }
    }
    // Only reads, and comes before every check of the container, socket and mount point, so the
    // list can be had while no host is running. The path must stay the same as
    // options.workingFolder below, or the journal of a mount would not be found.
    if (pending) {
        if (mountpoint) return usageError("--pending takes no mount point");
        return listPending(fs::absolute(container.value_or(defaultContainer())) / "Mount" / domain);
    }
    if (!mountpoint) return usageError("no mount point given");
    // Cleared before the names are added, whatever the order on the command line:
    // --download-for-all together with --no-download-for NAME leaves a list of just the names
    // given.
    if (downloadForAll) options.noDownload.clear();
    for (const std::string& name : noDownload) {
        if (!options.noDownload.add(name))
            return usageError("--no-download-for: '" + name + "' cannot name a program");
    }
    options.verbose = verbose;
    std::error_code ec;
    options.mountpoint = fs::absolute(*mountpoint, ec).lexically_normal();
    // A trailing slash survives normalising as an empty file name: "/home/u/drive/" would give an
    // empty bookmark label, and its parent_path would be the folder itself rather than the one
    // above. Taking the parent here yields "/home/u/drive".
    if (options.mountpoint.has_filename() == false && options.mountpoint.has_parent_path())
        options.mountpoint = options.mountpoint.parent_path();

    const fs::path given = container.value_or(defaultContainer());
    // A container another user could reach may hold anyone's socket: the host counts as not
    // reachable. The working copies' folder in it is made private here, whatever the umask.
    if (auto refused = prepareContainer(given)) {
        complain("mount: " + *refused);
        complain("mount: NSFileProviderErrorDomain -1004 (the server is unreachable)");
        return 1;
    }
    const fs::path groupContainer = fs::absolute(given);
    // The working copies' folder is this system's own, whatever it holds.
    if (auto refused = platform::preparePrivateFolder(groupContainer / "Mount" / domain)) {
        complain("mount: " + *refused);
        return 1;
    }
    const fs::path socket = groupContainer / "provider.sock";
    // The socket is checked for a listener first and for its owner second, both before the mount
    // point is touched. Without a usable host, no folder is made and no dead mount is detached.
    if (!socketListening(socket)) {
        complain("mount: no host app listens at " + socket.string());
        complain("mount: NSFileProviderErrorDomain -1004 (the server is unreachable)");
        return 1;
    }
    if (auto refused = socketServedByAnotherUser(socket)) {
        complain("mount: " + *refused);
        complain("mount: NSFileProviderErrorDomain -1004 (the server is unreachable)");
        return 1;
    }
    if (auto refused = prepareMountpoint(options.mountpoint, makeMountpoint)) {
        complain("mount: " + *refused);
        return 1;
    }
    options.workingFolder = groupContainer / "Mount" / domain;
    options.container = groupContainer;
    // value_or evaluates its argument first, so the default is worked out even when --cache-size
    // was given. It is asked for the working folder, which has been prepared above.
    options.cacheSize = cacheSize.value_or(mount::defaultCacheSize(options.workingFolder));

    // The extension's threads and the mount's own start with these blocked, so the signals reach
    // only the file system's threads, which end the mount.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, s);
    // A new thread inherits the mask of the one that starts it, so this has to come before
    // FilesExtension::open. SIGHUP is in the set as well; unlike in `qeldrive host`, it does not
    // mean reading anything again.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The container and the log route are set before the extension is opened, so that both are in
    // place when it starts.
    useContainer(groupContainer);
    routeExtensionLogs(verbose);
    std::string error;
    auto framework = FilesExtension::open(domain, error);
    if (!framework) {
        complain("mount: " + error);
        return 1;
    }
    // Where the domain is shown, for the host app, from the moment it serves until the kernel's
    // mount ends.
    std::unique_ptr<MountRecord> record;
    // The sidebar's entry is the folder's own name, shown only while the drive is there. Where
    // GNOME Files lists the mount by itself (in the home folder), a bookmark would list it twice.
    const char* home = std::getenv("HOME");
    // Without HOME this test is skipped and the bookmark stays wanted. If no bookmarks file can be
    // named either, that is only reported; nothing about bookmarks stops the mount.
    if (bookmark && home && sidebarShowsMountAt(options.mountpoint, home)) bookmark = false;
    const auto bookmarks = bookmark ? bookmarksFile() : std::nullopt;
    if (bookmark && !bookmarks) complain("mount: no HOME or XDG_CONFIG_HOME: no bookmark");
    const std::string label = options.mountpoint.filename().string();
    bool bookmarked = false;
    // Runs both from serve's closing callback and after serve returns, so it clears the flag first
    // and does nothing the second time. The flag is set only after addBookmark succeeded, which
    // also means `bookmarks` holds a path when it is dereferenced here.
    const auto unbookmark = [&] {
        if (!bookmarked) return;
        bookmarked = false;
        if (auto why = removeBookmark(*bookmarks, options.mountpoint, label))
            complain("mount: bookmark not removed: " + *why);
    };
    const int status = mount::serve(
        *framework, options,
        [&] {
            std::string why;
            // A record that cannot be published is reported and the mount goes on serving without
            // it.
            record = MountRecord::publish(groupContainer, domain, options.mountpoint, why);
            if (!record) complain("mount: " + why);
            if (bookmarks) {
                if (auto refused = addBookmark(*bookmarks, options.mountpoint, label))
                    complain("mount: bookmark not added: " + *refused);
                else
                    bookmarked = true;
            }
            // Printed after the record and the bookmark are dealt with, so a script waiting for
            // this line finds them settled. The flush is needed because output to a pipe is
            // buffered, and the process stays running: the line could otherwise wait there until
            // the mount ends.
            std::printf("mounted %s\n", options.mountpoint.c_str());
            std::fflush(stdout);
            platform::notifyServiceReady("mounted " + options.mountpoint.string());
        },
        error,
        [&] {
            platform::notifyServiceStopping();
            unbookmark();
            record.reset();
        });
    // Covers a serve that returned without running its closing callback. After a normal end both
    // calls find nothing left to do.
    unbookmark();
    record.reset();
    if (status != 0) complain("mount: " + error);
    // serve works with a reference to the extension, so it is let go only once serve has returned.
    framework.reset();
    return status;
}

}  // namespace qeldrive
