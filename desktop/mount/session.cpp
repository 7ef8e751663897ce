// The session: the mount's options settled (working folder, descriptor limit), the FUSE session
// made and mounted, the loop run on libfuse's threads (the only ones SIGINT, SIGTERM and SIGHUP
// reach), then the unmount and the final drain of what was written. Runs on the caller's thread.

#include "mount.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_system.h"
#include "operations.h"
#include "platform/signals.h"
#include "terminal_text.h"

namespace qeldrive::mount {

namespace {

namespace fs = std::filesystem;

// A folder only the mount's user can enter, whatever the umask.
bool makePrivateFolder(const fs::path& path, std::string& error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "cannot make the folder " + path.string();
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = path.string() + " belongs to another user";
        return false;
    }
    if (::chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path.string() + " private";
        return false;
    }
    return true;
}

}  // namespace

std::int64_t defaultCacheSize(const fs::path& folder) {
    constexpr std::int64_t mib = std::int64_t(1) << 20;
    struct statvfs st {};
    std::int64_t free = 0;
    if (::statvfs(folder.c_str(), &st) == 0)
        free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    const std::int64_t size = std::clamp(free / 10, 256 * mib, 16 * 1024 * mib);
    return std::max<std::int64_t>(std::min(size, free / 2), 16 * mib);
}

bool fuseUsable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return platform::findProgram("fusermount3").has_value();
}

bool isMountPoint(const fs::path& folder) {
    struct stat here {
    }, parent{};
    if (::stat(folder.c_str(), &here) != 0) return false;
    if (::stat(folder.parent_path().c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev;
}

bool unmount(const fs::path& folder) {
    if (!isMountPoint(folder)) return true;
    const auto fusermount = platform::findProgram("fusermount3");
    if (!fusermount) return false;
    if (platform::runTask({fusermount->string(), "-u", "-q", folder.string()}) != 0) {
        platform::runTask({fusermount->string(), "-u", "-z", "-q", folder.string()});
    }
    return !isMountPoint(folder);
}

int serve(FilesExtension& framework, const Options& options, const std::function<void()>& mounted,
          std::string& error, const std::function<void()>& unmounted) {
    std::error_code ec;
    if (!fs::is_directory(options.mountpoint, ec)) {
        error = options.mountpoint.string() + " is not a folder";
        return 1;
    }
    if (!fs::is_empty(options.mountpoint, ec)) {
        // Mounting there would hide what it holds.
        error = options.mountpoint.string() + " is not empty";
        return 1;
    }
    if (!makePrivateFolder(options.workingFolder.parent_path(), error) ||
        !makePrivateFolder(options.workingFolder, error)) {
        return 1;
    }
    // A descriptor per open file: as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // What the last mount of the domain left pending is shown and sent by this one.
    std::vector<JournalEntry> pending;
    auto journal = Journal::open(options.workingFolder, pending, error);
    if (!journal) return 1;

    auto fileSystem = std::make_shared<FileSystem>(Framework::of(framework), options);
    fileSystem->lookUpRoot();
    fileSystem->restore(std::move(journal), std::move(pending));

    std::vector<std::string> args = {"qeldrive", "-o",
                                     "fsname=qeldrive,subtype=qeldrive,default_permissions"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_session* session =
        fuse_session_new(&fargs, &operations(), sizeof(fuse_lowlevel_ops), fileSystem.get());
    fuse_opt_free_args(&fargs);
    if (!session) {
        error = "cannot start a FUSE session";
        return 1;
    }
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        error = "cannot handle signals";
        return 1;
    }
    if (fuse_session_mount(session, options.mountpoint.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        error = "cannot mount at " + options.mountpoint.string() +
                " (is /dev/fuse there, and fusermount3 installed?)";
        return 1;
    }
    fileSystem->start(session);
    // The mount serves once the kernel has a first request answered by the loop (the kernel's
    // INIT comes before it): a stat of the mount point from a thread of its own, which the end
    // of the session answers too (with an error) should the loop stop first. Blocked signals
    // are inherited, so the thread takes none of them.
    std::thread serving([&] {
        struct stat here {
        }, parent{};
        if (::stat(options.mountpoint.c_str(), &here) == 0 &&
            ::stat(options.mountpoint.parent_path().c_str(), &parent) == 0 &&
            here.st_dev != parent.st_dev) {
            mounted();
        }
    });
    // The file system's threads, started by the loop from here, are the ones the signals reach.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, s);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    fuse_loop_config config{};
    config.clone_fd = 0;
    config.max_idle_threads = 16;
    fuse_session_loop_mt(session, &config);
    fileSystem->stopServing();
    fuse_session_unmount(session);
    serving.join();
    // Nothing is shown there any more, though handing over what is pending may take a while.
    if (unmounted) unmounted();
    fileSystem->finish();
    if (options.verbose) {
        for (const auto& [rule, count] : fileSystem->refusals())
            std::fprintf(stderr, "qeldrive mount: %llu opens not downloaded for %s\n",
                         static_cast<unsigned long long>(count), rule.c_str());
    }
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    // Said whatever the verbosity: what could not be sent is not lost, and is sent next time.
    const auto unsent = fileSystem->pendingPaths();
    for (const std::string& path : unsent)
        std::fprintf(stderr, "qeldrive: mount: not sent, kept in the journal: %s\n",
                     terminalText(path).c_str());
    if (!unsent.empty()) {
        error = std::to_string(unsent.size()) +
                " change(s) could not be sent; the next mount of the domain sends them";
        return 1;
    }
    return 0;
}

}  // namespace qeldrive::mount
