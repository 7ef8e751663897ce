// The links check-host talks through, each wait bounded, and the context its clauses share.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "check_host.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/uuid.h"
#include "qelfiles/client.h"
#include "qelfinder/channel.h"
#include "terminal_text.h"

namespace checkhost {

using platform::posix::Folder;

namespace {

using providerkit::ProviderReply;
using providerkit::ProviderRequest;

// The links' own log lines: on standard error with --verbose, and their errors kept for details.
class LinkLog final : public platform::LogSink {
  public:
    explicit LinkLog(bool verbose) : verbose_(verbose) {}
    // May be called while another thread reads errors(), so the mutex guards the kept list;
    // verbose_ is const and is read without it.
    void write(const platform::LogEntry& e) override {
        if (verbose_) {
            std::fprintf(stderr, "check-host [%s] %s%s\n", e.category.c_str(),
                         e.level == platform::LogLevel::error ? "error: " : "",
                         qeldrive::terminalText(e.message).c_str());
        }
        // Other levels are printed at most, never kept.
        if (e.level != platform::LogLevel::error) return;
        std::lock_guard lock(mutex_);
        // At most 64 errors are held: the 65th pushes out the oldest, so a long run keeps its
        // latest errors in bounded memory. The text is kept as it came; only the printed copy goes
        // through terminalText.
        if (errors_.size() == 64) errors_.pop_front();
        errors_.push_back(e.message);
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return {errors_.begin(), errors_.end()};
    }

  private:
    const bool verbose_;
    std::mutex mutex_;
    std::deque<std::string> errors_;
};

// Empty until installLinkLog has run, which is why linkErrors tests it before use. The static is
// made on first use, so it does not depend on the order in which other globals are set up.
std::shared_ptr<LinkLog>& linkLog() {
    static std::shared_ptr<LinkLog> log;
    return log;
}

}  // namespace

// Twelve lower-case hex digits from a fresh UUID: "550E8400-E29B-41D4-..." gives "550e8400e29b".
// It keeps names of separate runs apart, while a clash is still caught where the file or folder is
// made.
std::string uniqueSuffix() {
    std::string s = platform::UUID().uuidString();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(std::tolower(c)); });
    return s.substr(0, 12);
}

void installLinkLog(bool verbose) {
    linkLog() = std::make_shared<LinkLog>(verbose);
    platform::setLogSink(linkLog());
}

// Makes outside text fit for one line of a report. The result is plain ASCII: a newline becomes
// \x0a and a UTF-8 "é" becomes \xc3\xa9.
std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    // The limit counts input bytes before escaping, so the output can be up to four times as long
    // plus quotes and dots.
    for (char c : text.substr(0, 200)) {
        if (c == '"' || c == '\\') out += '\\';
        // char may be signed, and a byte such as 0xc3 would then compare as a negative number; the
        // cast makes both range tests work on 0 to 255.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    if (text.size() > 200) out += "...";
    return out + "\"";
}

// Three cases that callers put in their reasons: nothing came, the host agreed, or it refused.
// Error text comes from the host, so it is quoted and escaped.
std::string describe(const std::optional<ProviderReply>& reply) {
    if (!reply) return "no reply in time";
    if (reply->ok) return "ok true";
    return "ok false, error " + (reply->error ? inQuotes(*reply->error) : std::string("absent"));
}

// ---------------------------------------------------------------------------------------------
// ProviderLink

namespace {

// One reply awaited by a caller that may have given up: whichever comes last frees it.
struct Awaited {
    std::mutex mutex;
    std::condition_variable done;
    // One slot for each request, in request order whatever order the replies come in. A slot still
    // empty at the end means no reply came in time.
    std::vector<std::optional<ProviderReply>> replies;
    std::size_t answered = 0;
};

}  // namespace

ProviderLink::ProviderLink(const fs::path& socket) : client_(qelfiles::Client::create(socket)) {}

ProviderLink::~ProviderLink() {
    client_->close();
}

// callAll returns as many slots as it was given requests, so front() is there even when nothing
// was answered.
std::optional<ProviderReply> ProviderLink::call(ProviderRequest request, Millis bound) {
    std::vector<ProviderRequest> one;
    one.push_back(std::move(request));
    return std::move(callAll(std::move(one), 1, bound).front());
}

// Keeps up to window requests in flight and returns once all are answered or the time is up. With
// 5 requests and a window of 2, two go out at once, and each reply lets one more go until all five
// are sent. Requests not yet sent at the deadline are never sent, and their slots stay empty. An
// empty list returns at once.
std::vector<std::optional<ProviderReply>> ProviderLink::callAll(
    std::vector<ProviderRequest> requests, std::size_t window, Millis bound) {
    // Shared with the reply callbacks, since a reply may come after this function has returned; it
    // then writes into memory that the callback itself keeps alive.
    auto awaited = std::make_shared<Awaited>();
    awaited->replies.resize(requests.size());
    // The bound covers the whole batch, not each request, and is cut short by the link's own
    // deadline_ when that comes first.
    const auto deadline = std::min(std::chrono::steady_clock::now() + bound, deadline_);
    const std::size_t total = requests.size();
    // A window of 0 would let nothing be sent, and the loop would only wait out the deadline.
    window = std::max<std::size_t>(window, 1);
    std::size_t sent = 0;
    std::unique_lock lock(awaited->mutex);
    for (;;) {
        while (sent < total && sent - awaited->answered < window) {
            const std::size_t index = sent++;
            // Let go during the call because the callback takes the same mutex: a reply delivered
            // before call() returns would otherwise block on it.
            lock.unlock();
            client_->call(std::move(requests[index]), [awaited, index](ProviderReply reply) {
                std::lock_guard lock(awaited->mutex);
                awaited->replies[index] = std::move(reply);
                ++awaited->answered;
                awaited->done.notify_all();
            });
            lock.lock();
        }
        // Replies may have come while the lock was let go: the wait looks before it sleeps.
        const bool more = awaited->done.wait_until(lock, deadline, [&] {
            return awaited->answered == total ||
                   (sent < total && sent - awaited->answered < window);
        });
        if (!more || awaited->answered == total) break;
    }
    // Copied while the lock is still held, because a late callback may be writing to the same
    // slots. Moving them out would leave that callback an empty vector to index into.
    return awaited->replies;
}

// ---------------------------------------------------------------------------------------------
// OverlayLink

struct OverlayLink::Shared {
    // Guards the fields below, which the channel's callbacks write and the caller's thread reads.
    // Each change is followed by a notify on changed, which the waits in connect and waitFor
    // depend on.
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool disconnected = false;
    // Messages are only added, never taken out, so a wait also sees those that came before it
    // began.
    std::vector<overlaykit::Message> messages;
};

OverlayLink::OverlayLink(const fs::path& socket)
    : shared_(std::make_shared<Shared>()), channel_(qelfinder::Channel::create(socket)) {
    // The channel owns its callbacks, so a strong reference inside one would make the channel keep
    // itself alive for good.
    std::weak_ptr<qelfinder::Channel> weak = channel_;
    channel_->onConnect = [shared = shared_, weak] {
        if (auto channel = weak.lock()) {
            // The greeting and the subscription are handed to the channel before connected is set,
            // so a caller for whom connect() returned true has both ahead of its own requests.
            channel->send([](std::int64_t id) { return overlaykit::request::hello(id); });
            channel->send([](std::int64_t id) { return overlaykit::request::subscribe(id); });
        }
        std::lock_guard lock(shared->mutex);
        shared->connected = true;
        shared->changed.notify_all();
    };
    channel_->onDisconnect = [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        shared->disconnected = true;
        shared->changed.notify_all();
    };
    channel_->onMessage = [shared = shared_](overlaykit::Message m) {
        std::lock_guard lock(shared->mutex);
        shared->messages.push_back(std::move(m));
        shared->changed.notify_all();
    };
}

// The channel's callbacks hold only the shared state and a weak reference to the channel, so it
// goes (and closes its connection) with this object.
OverlayLink::~OverlayLink() = default;

// The callbacks were set in the constructor and the channel starts only here, so no event can come
// before there is something to take it. A disconnect ends the wait early with false, unless the
// link had connected first.
bool OverlayLink::connect(Millis bound) {
    channel_->start();
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, bound, [&] {
        return shared_->connected || shared_->disconnected;
    }) && shared_->connected;
}

std::int64_t OverlayLink::send(std::function<overlaykit::Request(std::int64_t id)> builder) {
    // Shared and atomic because the builder runs when the channel takes the request, possibly on
    // another thread, while this one reads the id.
    auto id = std::make_shared<std::atomic<std::int64_t>>(0);
    channel_->send([builder = std::move(builder), id](std::int64_t next) {
        id->store(next);
        return builder(next);
    });
    // The id is known once the channel's queue has taken the request.
    std::int64_t taken = 0;
    // Returns 0 if the builder has not been run by this point.
    channel_->inspect([&](std::int64_t, bool) { taken = id->load(); });
    return taken;
}

// The test gets every message since the start, not just new ones, and runs again at each wake. It
// runs with the mutex held, so it must not call messages(), disconnected() or waitFor() on the
// same link, which would lock it twice.
bool OverlayLink::waitFor(const std::function<bool(const std::vector<overlaykit::Message>&)>& done,
                          Millis bound) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, bound, [&] { return done(shared_->messages); });
}

bool OverlayLink::disconnected() {
    std::lock_guard lock(shared_->mutex);
    return shared_->disconnected;
}

std::vector<overlaykit::Message> OverlayLink::messages() {
    std::lock_guard lock(shared_->mutex);
    return shared_->messages;
}

// ---------------------------------------------------------------------------------------------
// RawLink

std::unique_ptr<RawLink> RawLink::open(const fs::path& socket) {
    auto c = platform::posix::connectStream(socket.string(), true);
    if (c.outcome != platform::posix::ConnectOutcome::connected) return nullptr;
    return std::unique_ptr<RawLink>(new RawLink(c.fd));
}

RawLink::~RawLink() {
    platform::posix::closeFd(fd_);
}

// The stall limit applies to each wait, not to the whole write: a peer that keeps taking a few
// bytes in time can stretch it. After stalled or broken, part of the bytes may already have gone
// out.
RawLink::Status RawLink::write(std::string_view bytes, Millis stall) {
    while (!bytes.empty()) {
        const ssize_t n = platform::posix::writeSome(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // wouldBlock judges the error the write just left, so no other call may come between them.
        if (n < 0 && !platform::posix::wouldBlock()) return Status::broken;
        if (!platform::posix::waitReady(fd_, true, stall)) return Status::stalled;
    }
    return Status::done;
}

// Returns the first bytes to come, up to 64 KiB, not a whole message. An empty string with closed
// false means the time ran out; with closed true, the peer ended the stream or reading failed.
std::string RawLink::read(Millis bound, bool& closed) {
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char chunk[65536];
    for (;;) {
        // Read before waiting, so bytes already there are returned even with a bound of zero.
        const ssize_t n = platform::posix::readSome(fd_, chunk, sizeof chunk);
        if (n > 0) return std::string(chunk, static_cast<std::size_t>(n));
        if (n == 0 || !platform::posix::wouldBlock()) {
            closed = true;
            return {};
        }
        // Worked out anew on each turn, so a wake that brings no bytes does not start the full
        // bound again. Less than a millisecond left rounds down to 0 and ends the read.
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !platform::posix::waitReady(fd_, false, left)) return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Context

Context::Context(fs::path container, std::string domain, std::string scratchName)
    : container_(std::move(container)),
      domain_(std::move(domain)),
      scratchName_(std::move(scratchName)),
      provider_(std::make_unique<ProviderLink>(providerSocket())) {}

// Nothing made on the host or on disk is removed here: cleanUp() has to run before, while the link
// and the held folders still exist.
Context::~Context() = default;

// An empty result has two meanings that sure tells apart: true when the whole root was listed
// without the name, false when a page failed or the listing did not end.
std::optional<std::string> Context::findInRoot(const std::string& name, bool& sure) {
    sure = false;
    std::optional<std::string> page;
    // The limit stops a host that hands out a next page for ever; reaching it leaves sure false.
    for (int pages = 0; pages < 1000; ++pages) {
        auto reply = provider().call(providerkit::request::list(
            domain_, std::string(providerkit::rootWire), page, providerkit::maxLimit));
        if (!reply || !reply->items) return std::nullopt;
        for (const auto& item : *reply->items) {
            if (item.name == name) {
                sure = true;
                return item.id;
            }
        }
        if (!reply->next) {
            sure = true;
            return std::nullopt;
        }
        page = reply->next;
    }
    return std::nullopt;
}

// Made on first use, and the outcome is kept either way: after a failure each later caller gets
// the same reason and nothing is tried again. Callers must look at the result, as why is not reset
// when a known id is returned.
std::optional<std::string> Context::scratch(std::string& why) {
    if (scratchId_) return scratchId_;
    if (scratchWhy_) {
        why = *scratchWhy_;
        return std::nullopt;
    }
    why = makeScratch();
    if (scratchId_) return scratchId_;
    scratchWhy_ = why;
    return std::nullopt;
}

// Returns an empty string on success and the reason otherwise. scratchId_ is set only after every
// check has passed, since cleanUp deletes whatever that id names.
std::string Context::makeScratch() {
    if (!writable) return "read-only domain";
    // Only a folder the checker made itself is worked in and removed: a name already taken is
    // left alone.
    bool sure = false;
    // findInRoot runs first and sets sure, which the second half then reads. Not being able to
    // tell counts as taken.
    if (findInRoot(scratchName_, sure) || !sure) {
        return sure ? "the domain's root already holds " + inQuotes(scratchName_) +
                          ": the checker works only in a folder it makes itself"
                    : "cannot list the domain's root to see that " + inQuotes(scratchName_) +
                          " is free";
    }
    auto reply = provider().call(providerkit::request::create(
        domain_, std::string(providerkit::rootWire), scratchName_, true, std::nullopt));
    if (!reply) {
        scratchUnanswered_ = true;  // it may still be made: looked for again at the end
        return "cannot make the scratch folder " + inQuotes(scratchName_) +
               " in the domain's root (" + describe(reply) + ")";
    }
    if (!reply->item || !reply->item->isFolder()) {
        return "cannot make the scratch folder " + inQuotes(scratchName_) +
               " in the domain's root (" + describe(reply) +
               (reply->item ? ", and not a folder" : "") + ")";
    }
    // This folder came from the request just made, so it is deleted at once; scratchId_ is not
    // set, and cleanUp would not find it under the expected name.
    if (reply->item->name != scratchName_) {
        provider().call(providerkit::request::delete_(domain_, reply->item->id));
        return "asked for a folder named " + inQuotes(scratchName_) + ", the host made " +
               inQuotes(reply->item->name);
    }
    // One entry is enough to show that the folder is not empty, so the limit is 1.
    auto contents =
        provider().call(providerkit::request::list(domain_, reply->item->id, std::nullopt, 1));
    if (!contents || !contents->items || !contents->items->empty()) {
        return "the new scratch folder " + inQuotes(scratchName_) + " is not empty (" +
               describe(contents) + "): not a folder of the checker's own, left alone";
    }
    scratchId_ = reply->item->id;
    return {};
}

std::optional<providerkit::WireItem> Context::folder(const std::string& name, std::string& why) {
    auto parent = scratch(why);
    if (!parent) return std::nullopt;
    auto reply = makeFolder(*parent, name);
    if (reply && reply->item) return reply->item;
    why = "cannot make the folder " + inQuotes(name) + " in the scratch folder (" +
          describe(reply) + ")";
    return std::nullopt;
}

std::optional<ProviderReply> Context::makeFolder(const std::string& parent,
                                                 const std::string& name) {
    return provider().call(providerkit::request::create(domain_, parent, name, true, std::nullopt));
}

std::optional<ProviderReply> Context::makeFile(const std::string& parent, const std::string& name,
                                               std::string_view bytes, std::string& why) {
    auto staged = stage(bytes, why);
    // A local failure is given back as a refused reply, because an empty one would read as the
    // host not answering in time. why is filled in only here; the host's own refusals are in the
    // reply.
    if (!staged) return ProviderReply::failure(providerkit::ProviderFailure::failed);
    return provider().call(
        providerkit::request::create(domain_, parent, name, false, staged->string()));
}

// Must name the same place as the parts walked in stagingFolders: the bytes are written through
// those descriptors, but the host is given this path.
fs::path Context::stagingFolder() const {
    return container_ / "Provider" / domain_ / "stage";
}

// Own entries and staging_ keep the returned pointer, so held_ must not move its elements as it
// grows, and none may be dropped before cleanUp is done.
const Folder* Context::hold(Folder folder) {
    held_.push_back(std::move(folder));
    return &held_.back();
}

namespace {

// Device and inode together tell this entry from another one put at the same name later; stillOwn
// compares them.
std::optional<OwnEntry> entryOf(const Folder& in, const std::string& name, bool isFolder) {
    auto st = in.status(name);
    if (!st) return std::nullopt;
    return OwnEntry{&in, name, st->device, st->inode, isFolder, false};
}

std::string taken(const std::string& name, const char* what) {
    return std::string(what) + " " + inQuotes(name) +
           " is already there, and the checker did not make it: left alone";
}

}  // namespace

// The entry keeps the address of in, so the folder passed must outlive it, as those from hold()
// do.
std::optional<OwnEntry> Context::writeOwnFile(const Folder& in, const std::string& name,
                                              std::string_view bytes, std::string& why) {
    // O_CREAT|O_EXCL|O_NOFOLLOW: whatever is at the name, a link included, stays untouched.
    const int fd = in.createFile(name, 0600);
    if (fd < 0) {
        why = errno == EEXIST
                  ? taken(name, "the file")
                  : "cannot make the file " + inQuotes(name) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Taken from the open descriptor rather than the name, so it describes the file just made even
    // if the name is replaced meanwhile.
    auto st = platform::posix::statusOf(fd);
    bool ok = st.has_value();
    // A write may take only part: of 10 bytes, 4 may go first, and the next turn starts at byte 4
    // with 6 left. An interrupted write is repeated; no bytes at all to write leaves an empty file
    // and counts as success.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!st) {
        why = "cannot look at the file " + inQuotes(name) + " just made";
        return std::nullopt;
    }
    OwnEntry made{&in, name, st->device, st->inode, false, false};
    // Recorded before the write result is looked at, so that a half-written file is also removed
    // later.
    own_.push_back(made);
    if (!ok) {
        why = "cannot write the file " + inQuotes(name);
        return std::nullopt;
    }
    return made;
}

const Folder* Context::makeOwnFolder(const Folder& in, const std::string& name, std::string& why,
                                     OwnEntry* made) {
    // The umask can take bits off the mode given here, so it is set again below on the opened
    // folder.
    if (::mkdirat(in.fd(), name.c_str(), 0700) != 0) {
        why = errno == EEXIST
                  ? taken(name, "the folder")
                  : "cannot make the folder " + inQuotes(name) + ": " + std::strerror(errno);
        return nullptr;
    }
    Folder opened = in.open({name});
    auto entry = entryOf(in, name, true);
    if (!opened.valid() || !entry) {
        why = "the folder " + inQuotes(name) + " just made cannot be opened";
        return nullptr;
    }
    auto st = opened.status();
    // The folder was opened by name after it was made, so the descriptor and the name are
    // compared: unless both have the same device and inode, something changed in between and the
    // folder is not used.
    if (!st || st->device != entry->device || st->inode != entry->inode) {
        why = "the folder " + inQuotes(name) + " was swapped as it was made";
        return nullptr;
    }
    ::fchmod(opened.fd(), 0700);
    own_.push_back(*entry);
    if (made) *made = *entry;
    return hold(std::move(opened));
}

// The target is stored as text and need not exist. The entry is marked as no folder, so removal
// unlinks the link itself and leaves its target alone.
std::optional<OwnEntry> Context::makeOwnLink(const Folder& in, const std::string& name,
                                             const std::string& target, std::string& why) {
    if (::symlinkat(target.c_str(), in.fd(), name.c_str()) != 0) {
        why = errno == EEXIST
                  ? taken(name, "the entry")
                  : "cannot make the symbolic link " + inQuotes(name) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    auto entry = entryOf(in, name, false);
    if (!entry) {
        why = "the symbolic link " + inQuotes(name) + " just made is gone";
        return std::nullopt;
    }
    own_.push_back(*entry);
    return entry;
}

bool Context::stillOwn(const OwnEntry& entry) {
    // An entry that was never filled in has no folder and counts as not ours.
    if (!entry.folder) return false;
    auto st = entry.folder->status(entry.name);
    return st && st->device == entry.device && st->inode == entry.inode;
}

// The opened file is checked, not just the name, so the bytes come from the file the checker made
// or not at all. At most 1 MiB is read.
std::optional<std::string> Context::readOwn(const OwnEntry& entry) {
    if (!entry.folder) return std::nullopt;
    const int fd = entry.folder->openFile(entry.name);  // a regular file, no link followed
    if (fd < 0) return std::nullopt;
    auto st = platform::posix::statusOf(fd);
    std::optional<std::string> bytes;
    // Bounded: the host may have grown it.
    if (st && st->device == entry.device && st->inode == entry.inode)
        bytes = platform::posix::readUpTo(fd, 1 << 20);
    ::close(fd);
    return bytes;
}

namespace {

void removeEntry(const OwnEntry& e) {
    if (!Context::stillOwn(e)) return;  // gone, or something else is at the name now
    if (e.isTree) {
        e.folder->removeTree(e.name);
    } else {
        ::unlinkat(e.folder->fd(), e.name.c_str(), e.isFolder ? AT_REMOVEDIR : 0);
    }
}

}  // namespace

// Goes from the newest entry back, so files go before the folder they were made in. mark is the
// size own_ had earlier: with a mark of 3 and 5 entries, the fifth and then the fourth are removed
// and the first three stay.
void Context::removeOwnSince(std::size_t mark) {
    while (own_.size() > mark) {
        removeEntry(own_.back());
        own_.pop_back();
    }
}

// Needed after a rename within the same folder: with the old name stillOwn would find nothing, and
// the entry would be left behind.
void Context::renamedOwn(const OwnEntry& entry, const std::string& name) {
    for (auto& e : own_) {
        if (e.folder == entry.folder && e.device == entry.device && e.inode == entry.inode)
            e.name = name;
    }
}

std::optional<Context::StagingFolders> Context::stagingFolders(std::string& why) {
    // Kept only when all three folders were reached; after a failure the next call walks from the
    // container again.
    if (staging_) return staging_;
    // The container was checked to be the user's alone before the run; beneath it, nothing is
    // reached through a link.
    const Folder* at = hold(Folder::openPath(container_.string()));
    if (!at->valid()) {
        why = "cannot open the container " + container_.string();
        return std::nullopt;
    }
    StagingFolders found;
    const std::string parts[] = {"Provider", domain_, "stage"};
    const Folder** slots[] = {&found.provider, &found.domain, &found.stage};
    fs::path path = container_;
    for (std::size_t i = 0; i < 3; ++i) {
        path /= parts[i];
        // Opened one step at a time from the folder above. The branches below read the errno this
        // leaves, so nothing that may change it can come between.
        Folder next = at->open({parts[i]});
        if (next.valid()) {
            at = hold(std::move(next));
        } else if (errno == ENOENT) {
            // A missing step is made and recorded, so cleanUp takes it away again if it is empty
            // by then. One that was already there is used but not recorded.
            at = makeOwnFolder(*at, parts[i], why);
            if (!at) {
                why = "cannot make the staging folder " + path.string() + ": " + why;
                return std::nullopt;
            }
        } else {
            why = path.string() + " is not a folder of its own (" + std::strerror(errno) +
                  "): nothing is staged through it";
            return std::nullopt;
        }
        *slots[i] = at;
    }
    staging_ = found;
    return staging_;
}

std::optional<fs::path> Context::stage(std::string_view bytes, std::string& why) {
    auto folders = stagingFolders(why);
    if (!folders) return std::nullopt;
    const std::string name = "check-host-" + uniqueSuffix();
    // The file is recorded as the checker's own. If the host moves it away, cleanUp finds the name
    // gone or held by something else and leaves it alone.
    if (!writeOwnFile(*folders->stage, name, bytes, why)) {
        why = "cannot stage in " + stagingFolder().string() + ": " + why;
        return std::nullopt;
    }
    return stagingFolder() / name;
}

std::optional<fs::path> Context::outsideFolder(std::string& why) {
    if (outside_) return outside_;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    const Folder* parent = ec ? nullptr : hold(Folder::openPath(base.string()));
    const std::string name = "qeldrive-check-host-" + uniqueSuffix();
    OwnEntry made;
    // makeOwnFolder adds its entry last, and own_.back() below counts on that: nothing may be
    // added to own_ in between.
    const Folder* folder =
        parent && parent->valid() ? makeOwnFolder(*parent, name, why, &made) : nullptr;
    if (!folder) {
        why = "cannot make a folder outside the container in " + base.string() + ": " + why;
        return std::nullopt;
    }
    // Removed with everything in it, by descriptor, at the end.
    own_.back().isTree = true;
    outsideHeld_ = folder;
    outside_ = base / name;
    return outside_;
}

const std::vector<std::string>& Context::roots() {
    if (roots_) return *roots_;
    // Set before asking, so the overlay is asked once only: a failed connection or a wait that
    // runs out leaves an empty list for the rest of the run.
    roots_.emplace();
    OverlayLink overlay(overlaySocket());
    if (!overlay.connect()) return *roots_;
    std::vector<std::string> found;
    // The roots may come as a message of their own or inside a reply; whichever enabled one is
    // first in the list is taken.
    overlay.waitFor([&](const std::vector<overlaykit::Message>& messages) {
        for (const auto& m : messages) {
            if (auto* r = std::get_if<overlaykit::Message::Roots>(&m.value); r && r->enabled) {
                found = r->roots;
                return true;
            }
            if (auto* r = std::get_if<overlaykit::Message::Reply>(&m.value);
                r && r->roots && r->enabled.value_or(false)) {
                found = *r->roots;
                return true;
            }
        }
        return false;
    });
    *roots_ = std::move(found);
    return *roots_;
}

std::optional<fs::path> Context::scratchOnDisk() {
    if (onDisk_) return *onDisk_;
    // The outer optional says that the search was made, the inner one what it found. Setting it
    // first means a failed search is not repeated.
    onDisk_.emplace();
    std::string why;
    auto id = scratch(why);
    if (!id) return std::nullopt;
    // A file only this run made tells the scratch folder from a folder of the same name
    // elsewhere: nothing on disk is touched before it is found. Beneath the watched root nothing
    // is reached through a link.
    const std::string marker = "check-host-marker-" + uniqueSuffix() + ".txt";
    auto made = makeFile(*id, marker, "check-host\n", why);
    if (!made || !made->item) return std::nullopt;
    for (const auto& root : roots()) {
        Folder top = Folder::openPath(root);
        if (!top.valid()) continue;
        // Two layouts are tried under each root: for root /r, domain d and scratch folder s, first
        // /r/d/s and then /r/s.
        for (const std::vector<std::string_view>& names :
             {std::vector<std::string_view>{domain_, scratchName_},
              std::vector<std::string_view>{scratchName_}}) {
            Folder candidate = top.open(names);
            auto st = candidate.valid() ? candidate.status(marker) : std::nullopt;
            if (st && st->isFile()) {
                fs::path path = fs::path(root);
                for (auto n : names)
                    path /= std::string(n);
                // Kept open, so later work goes through the very folder in which the marker was
                // seen, even if the path comes to lead elsewhere.
                onDiskHeld_ = hold(std::move(candidate));
                *onDisk_ = path;
                return path;
            }
        }
    }
    return std::nullopt;
}

// Falls back to the first watched root when the scratch folder was not found on disk, and gives
// nothing when there are no roots either.
std::optional<fs::path> Context::overlayBase() {
    if (auto found = scratchOnDisk()) return found;
    if (!roots().empty()) return fs::path(roots().front());
    return std::nullopt;
}

// Returns an empty string when nothing went wrong with the scratch folder; local removals that
// fail are not reported.
std::string Context::cleanUp() {
    std::string problems;
    if (!scratchId_ && scratchUnanswered_) {
        // The name was free before the create that went unanswered: what holds it now is ours.
        bool sure = false;
        scratchId_ = findInRoot(scratchName_, sure);
    }
    if (scratchId_) {
        // The host removes the scratch folder with its contents before the local entries are gone
        // through; own entries that lay inside it then no longer match and are skipped.
        auto reply = provider().call(providerkit::request::delete_(domain_, *scratchId_), 60s);
        if (!reply || !reply->ok) {
            problems += "the scratch folder " + inQuotes(scratchName_) + " could not be removed (" +
                        describe(reply) + "); ";
        }
    }
    // Only what the checker made, each found through the folder it was made in: a folder only
    // when empty (the host may use it too), the outside folder with what it holds.
    removeOwnSince(0);
    return problems;
}

std::vector<std::string> Context::linkErrors() {
    if (!linkLog()) return {};
    return linkLog()->errors();
}

}  // namespace checkhost
