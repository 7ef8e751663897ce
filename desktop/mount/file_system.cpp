// The file system's life: made before the mount (the root's item looked up), started once
// mounted, stopped when the session's loop ends, finished once unmounted. Called from the
// session's thread.

#include "file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "awaited.h"
#include "items.h"

namespace qeldrive::mount {

namespace fp = platform::fileprovider;

FileSystem::FileSystem(Framework framework, const Options& options, PendingReplies::Kernel kernel)
    : framework_(framework),
      extension_(framework.extension),
      options_(options),
      replies_(options.timeout, std::move(kernel)),
      heldFolder_(options.workingFolder / "Held"),
      queue_(std::make_shared<platform::SerialQueue>("com.quorvane.drive.qeldrive.mount")) {
    // Copies a mount before this one left (it was killed) are not known to anyone: they go,
    // unless another mount of the domain is using the folder (each holds a shared lock on it for
    // its life). The folder is inside the private working folder.
    if (options_.workingFolder.empty()) return;
    ::mkdir(heldFolder_.c_str(), 0700);
    heldLock_ = ::open(heldFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (heldLock_ < 0) return;
    if (::flock(heldLock_, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(heldFolder_, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }
    ::flock(heldLock_, LOCK_SH);
}

FileSystem::~FileSystem() {
    {
        MutexLock lock(pollMutex_);
        stopping_ = true;
    }
    pollWake_.notifyAll();
    if (poller_.joinable()) poller_.join();
    invalidator_.stop();
    if (heldLock_ >= 0) ::close(heldLock_);
}

void FileSystem::lookUpRoot() {
    auto answer = std::make_shared<Awaited<fp::ItemPointer>>();
    extension_.item(
        fp::ItemIdentifier::rootContainer(), fp::Request{},
        [answer](fp::ItemPointer item, std::optional<platform::Error>) { answer->set(item); });
    auto got = answer->waitFor(options_.timeout);
    MutexLock lock(mutex_);
    Node& root = table_.at(rootIno);
    if (got && *got) root.item = *got;
    readOnly_ = root.item && !(capabilityBits(root.item) &
                               fp::rawValue(fp::ItemCapabilities::allowsAddingSubItems));
}

void FileSystem::start(fuse_session* session) {
    invalidator_.start(session);
    poller_ = std::thread([this] { pollLoop(); });
    resumeUploads();
}

void FileSystem::stopServing() {
    {
        MutexLock lock(pollMutex_);
        stopping_ = true;
    }
    pollWake_.notifyAll();
    if (poller_.joinable()) poller_.join();
    invalidator_.stop();
    replies_.answerAll();
}

void FileSystem::finish() {
    flushWrites();
    uploads_.stop();
    copies_.stop();
    settle();
    // Working copies go now (those kept for what could not be sent stay), not whenever the
    // extension lets go of its last completion. The handles the kernel never released (the
    // session ended first) go too: nothing can use them any more.
    std::vector<std::unique_ptr<Handle>> handles;
    std::vector<std::unique_ptr<DirHandle>> dirs;
    {
        MutexLock lock(mutex_);
        for (auto& [ino, n] : table_.nodes())
            for (Handle* h : n.opens.handles)
                handles.emplace_back(h);
        for (DirHandle* d : dirs_)
            dirs.emplace_back(d);
        dirs_.clear();
        table_.clear();
        recency_.clear();
    }
    // The copies went with the table; the folder goes too unless another mount uses it.
    if (heldLock_ >= 0 && ::flock(heldLock_, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(heldFolder_, ec);
    }
    // A journal left with nothing pending goes: the next mount starts from none.
    if (journal_ && journal_->size() == 0) {
        journal_.reset();
        Journal::remove(options_.workingFolder);
    }
}

void FileSystem::settle() {
    queue_->sync([] {});
}

}  // namespace qeldrive::mount
