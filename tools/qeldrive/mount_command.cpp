// qeldrive mount: the domain as a file system, served by the loaded QelDriveFiles extension as the
// FileProvider framework would drive it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands.h"
#include "files_extension.h"
#include "frontend.h"
#include "mount.h"
#include "mounted.h"

namespace qeldrive {

namespace {

namespace fs = std::filesystem;

void help(std::FILE* out) {
    std::fprintf(out,
                 "usage: qeldrive mount [--container DIR] [--domain ID] [--poll SECONDS]\n"
                 "                      [--timeout SECONDS] [--verbose] MOUNTPOINT\n"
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
                 "  --verbose          the extension's log lines on standard error (default: the\n"
                 "                     journal)\n"
                 "  --help             show this text\n"
                 "\n"
                 "Prints `mounted MOUNTPOINT` once the file system serves.\n"
                 "Exit status: 0 unmounted, 1 it could not be mounted, 2 bad arguments.\n",
                 defaultContainerText().c_str());
}

int usageError(const std::string& text) {
    complain("mount: " + text);
    help(stderr);
    return 2;
}

// A positive number of seconds, fractions allowed, at most a day.
bool parseSeconds(const std::string& text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0) || value > 86400) {
        return false;
    }
    out = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(value * 1000)));
    return true;
}

}  // namespace

int mountCommand(const Args& args) {
    std::optional<fs::path> container;
    std::string domain = "personal";
    bool verbose = false;
    mount::Options options;
    std::optional<fs::path> mountpoint;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help(stdout);
            return 0;
        }
        if (a == "--verbose") {
            verbose = true;
        } else if (a == "--container" || a == "--domain" || a == "--poll" || a == "--timeout") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--container") {
                container = fs::path(value);
            } else if (a == "--domain") {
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
    if (!mountpoint) return usageError("no mount point given");
    std::error_code ec;
    options.mountpoint = fs::absolute(*mountpoint, ec).lexically_normal();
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
    if (auto refused = prepareContainer(groupContainer / "Mount" / domain)) {
        complain("mount: " + *refused);
        return 1;
    }
    const fs::path socket = groupContainer / "provider.sock";
    if (!socketListening(socket)) {
        complain("mount: no host app listens at " + socket.string());
        complain("mount: NSFileProviderErrorDomain -1004 (the server is unreachable)");
        return 1;
    }
    options.workingFolder = groupContainer / "Mount" / domain;

    // The extension's threads and the mount's own start with these blocked, so the signals reach
    // only the file system's threads, which end the mount.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    useContainer(groupContainer);
    routeExtensionLogs(verbose);
    std::string error;
    auto framework = FilesExtension::open(domain, error);
    if (!framework) {
        complain("mount: " + error);
        return 1;
    }
    // Where the domain is shown, for the host app, from the moment it serves until it stops.
    std::unique_ptr<MountRecord> record;
    const int status = mount::serve(
        *framework, options,
        [&] {
            std::string why;
            record = MountRecord::publish(groupContainer, domain, options.mountpoint, why);
            if (!record) complain("mount: " + why);
            std::printf("mounted %s\n", options.mountpoint.c_str());
            std::fflush(stdout);
        },
        error);
    record.reset();
    if (status != 0) complain("mount: " + error);
    framework.reset();
    return status;
}

}  // namespace qeldrive
