// The links check-host talks through, each wait bounded, and the context its clauses share.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "check_host.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/uuid.h"
#include "qelfiles/client.h"
#include "qelfinder/channel.h"

namespace checkhost {

namespace {

using providerkit::ProviderReply;
using providerkit::ProviderRequest;

// The links' own log lines: on standard error with --verbose, and their errors kept for details.
class LinkLog final : public platform::LogSink {
  public:
    explicit LinkLog(bool verbose) : verbose_(verbose) {}
    // verbose_ never changes after construction, so printing takes no lock; the mutex guards only
    // the kept errors, which link threads may add while a clause reads them.
    void write(const platform::LogEntry& e) override {
        if (verbose_) {
            std::fprintf(stderr, "check-host [%s] %s%s\n", e.category.c_str(),
                         e.level == platform::LogLevel::error ? "error: " : "", e.message.c_str());
        }
        if (e.level != platform::LogLevel::error) return;
        std::lock_guard lock(mutex_);
        // Keeps the latest 64 errors: the 65th pushes out the oldest, so a link that fails over
        // and over cannot grow the list without end.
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

// Null until installLinkLog runs, which is why linkErrors tests it first. The pointer itself has
// no lock: main sets it before it builds the Context, and so before there is a link that could
// log.
std::shared_ptr<LinkLog>& linkLog() {
    static std::shared_ptr<LinkLog> log;
    return log;
}

}  // namespace

// The first 12 hex digits of a fresh UUID, in lower case and without dashes: 1B9D6BCD-BBFD-...
// gives 1b9d6bcdbbfd. This keeps the names of scratch folders, staged files and markers from
// meeting those of another run.
std::string uniqueSuffix() {
    std::string s = platform::UUID().uuidString();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(std::tolower(c)); });
    return s.substr(0, 12);
}

// Replaces a file already at the path. The stream is closed before it is tested, because buffered
// bytes may reach the disk only then: a full disk shows up as false here and not as a short file
// taken for a whole one.
bool writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

void installLinkLog(bool verbose) {
    linkLog() = std::make_shared<LinkLog>(verbose);
    platform::setLogSink(linkLog());
}

// Makes text from the host fit for one line of a report. Quotes and backslashes get a backslash,
// and bytes outside printable ASCII become hex, one by one: a"b and a newline give "a\"b\x0a", and
// a two-byte UTF-8 letter gives two escapes. The limit of 200 counts input bytes, so the result
// can be longer.
std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    for (char c : text.substr(0, 200)) {
        if (c == '"' || c == '\\') out += '\\';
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

// An empty optional means that the wait ran out, which is told apart from a reply that says no. A
// refusal without an error text is named too, as "absent".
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
    // Slot i belongs to request i, whatever order the replies come in, and stays empty until its
    // reply arrives.
    std::vector<std::optional<ProviderReply>> replies;
    // Counts replies, not slots in order: sent minus answered is the number of requests still in
    // flight.
    std::size_t answered = 0;
};

}  // namespace

ProviderLink::ProviderLink(const fs::path& socket) : client_(qelfiles::Client::create(socket)) {}

ProviderLink::~ProviderLink() {
    client_->close();
}

// A batch of one: callAll returns a slot for each request, answered or not, so front() has an
// element even after a timeout.
std::optional<ProviderReply> ProviderLink::call(ProviderRequest request, Millis bound) {
    std::vector<ProviderRequest> one;
    one.push_back(std::move(request));
    return std::move(callAll(std::move(one), 1, bound).front());
}

// Sends the requests in order with at most window of them unanswered: with 5 requests and a window
// of 2, two go out at once and each reply lets the next one go. The bound covers the whole batch,
// not each request. When it runs out, requests not yet sent stay unsent and their slots empty.
// With no requests at all it returns at once, since 0 answered equals 0 in total.
std::vector<std::optional<ProviderReply>> ProviderLink::callAll(
    std::vector<ProviderRequest> requests, std::size_t window, Millis bound) {
    auto awaited = std::make_shared<Awaited>();
    awaited->replies.resize(requests.size());
    // The earlier of this call's bound and the deadline set on the link: with a bound of 10 s and
    // 3 s left for the clause, the wait ends after 3 s.
    const auto deadline = std::min(std::chrono::steady_clock::now() + bound, deadline_);
    const std::size_t total = requests.size();
    // A window of 0 would let nothing out, and the wait below would sleep until the deadline.
    window = std::max<std::size_t>(window, 1);
    std::size_t sent = 0;
    std::unique_lock lock(awaited->mutex);
    for (;;) {
        while (sent < total && sent - awaited->answered < window) {
            const std::size_t index = sent++;
            // The reply callback takes this same mutex, so a client that answered from inside
            // call() would deadlock if it were still held.
            lock.unlock();
            // The callback holds a share of Awaited and nothing of this stack frame: a reply that
            // comes after the deadline still has somewhere to go when callAll has returned.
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
        // more is false only when the deadline passed with nothing to do. Otherwise either
        // everything is answered or the window has room, and the loop goes back to send.
        if (!more || awaited->answered == total) break;
    }
    // A copy, made while the lock is still held: a late callback may yet write into the shared
    // vector.
    return awaited->replies;
}

// ---------------------------------------------------------------------------------------------
// OverlayLink

struct OverlayLink::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Neither flag is cleared once set, so connected stays true after the connection is lost;
    // disconnected tells whether it is still up.
    bool connected = false;
    bool disconnected = false;
    // Every message since the start, in order of arrival and never trimmed. A waiter therefore
    // also finds what came before it began to wait.
    std::vector<overlaykit::Message> messages;
};

OverlayLink::OverlayLink(const fs::path& socket)
    : shared_(std::make_shared<Shared>()), channel_(qelfinder::Channel::create(socket)) {
    std::weak_ptr<qelfinder::Channel> weak = channel_;
    // The hello and the subscription are handed to the channel before connected is set, so a
    // caller that waits for connect() sends its own requests after these two. The mutex is taken
    // only afterwards, so it is not held across a call into the channel.
    channel_->onConnect = [shared = shared_, weak] {
        if (auto channel = weak.lock()) {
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

// The callbacks are already in place when the channel starts, so no event is missed. A disconnect
// that comes first ends the wait early with false; a connection made and then lost before the
// caller wakes still gives true.
bool OverlayLink::connect(Millis bound) {
    channel_->start();
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, bound, [&] {
        return shared_->connected || shared_->disconnected;
    }) && shared_->connected;
}

std::int64_t OverlayLink::send(std::function<overlaykit::Request(std::int64_t id)> builder) {
    // Shared with the builder, which the channel may run after this frame has moved on. It stays 0
    // until the builder has been given its id.
    auto id = std::make_shared<std::atomic<std::int64_t>>(0);
    channel_->send([builder = std::move(builder), id](std::int64_t next) {
        id->store(next);
        return builder(next);
    });
    // The id is known once the channel's queue has taken the request.
    std::int64_t taken = 0;
    // The lambda writes to a local by reference, so this relies on inspect running it before it
    // returns, and on it coming after the queued send.
    channel_->inspect([&](std::int64_t, bool) { taken = id->load(); });
    return taken;
}

// The predicate gets the whole history, once before the first sleep and again after each event. It
// runs with the lock held, so it must not call messages() or disconnected() on this link: the
// mutex is not recursive. A disconnect wakes the wait but does not end it; only the predicate or
// the bound does.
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
    // Any outcome but a connection gives null. Once connected, the descriptor belongs to the
    // RawLink, whose destructor closes it.
    if (c.outcome != platform::posix::ConnectOutcome::connected) return nullptr;
    return std::unique_ptr<RawLink>(new RawLink(c.fd));
}

RawLink::~RawLink() {
    platform::posix::closeFd(fd_);
}

// The stall limit applies to each wait for room, not to the whole write, so a slow reader that
// keeps taking bytes may hold this up for much longer. Stalled means that the peer took nothing
// for that long, broken that the socket itself failed; in both cases a first part of the bytes may
// already have gone out.
RawLink::Status RawLink::write(std::string_view bytes, Millis stall) {
    while (!bytes.empty()) {
        const ssize_t n = platform::posix::writeSome(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            // The socket may take only part: if 4 of 10 bytes go, the next round offers the other
            // 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && !platform::posix::wouldBlock()) return Status::broken;
        if (!platform::posix::waitReady(fd_, true, stall)) return Status::stalled;
    }
    return Status::done;
}

// Returns whatever one read brings, up to 65536 bytes, which may be part of a message or several:
// the caller has to join and split. An empty result has two meanings, told apart by closed: true
// for end of stream or an error, false when the time ran out. It reads before looking at the
// clock, so a bound of 0 still takes bytes already waiting.
std::string RawLink::read(Millis bound, bool& closed) {
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char chunk[65536];
    for (;;) {
        const ssize_t n = platform::posix::readSome(fd_, chunk, sizeof chunk);
        if (n > 0) return std::string(chunk, static_cast<std::size_t>(n));
        if (n == 0 || !platform::posix::wouldBlock()) {
            closed = true;
            return {};
        }
        // Worked out anew each round, so a wake-up without data does not start the bound again.
        // The cast rounds towards zero: less than one tick left counts as none.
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

Context::~Context() = default;

// Three answers in two values: an id means found; no id with sure true means that the list was
// read to its end without the name; no id with sure false means that it could not be read to its
// end. Only the second shows that a name is free.
std::optional<std::string> Context::findInRoot(const std::string& name, bool& sure) {
    sure = false;
    std::optional<std::string> page;
    // The cap ends the search when a host keeps handing out next pages; sure then stays false.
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

// Makes the folder on first use and remembers either outcome. After a failure each later caller
// gets the same reason without another attempt, so one fault does not cost every clause its own
// timeout.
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

// Returns the reason for a failure, or an empty string. scratchId_ is set only at the very end,
// after all checks, because cleanUp deletes whatever it names.
std::string Context::makeScratch() {
    if (!writable) return "read-only domain";
    // Only a folder the checker made itself is worked in and removed: a name already taken is
    // left alone.
    bool sure = false;
    // The search must stand first: it sets sure, which the right side then reads. A list that
    // cannot be read counts against the name as much as a match does.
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
    if (reply->item->name != scratchName_) {
        // The host has just made this item under another name, and scratchId_ will not point to
        // it, so cleanUp could not find it: it is deleted here.
        provider().call(providerkit::request::delete_(domain_, reply->item->id));
        return "asked for a folder named " + inQuotes(scratchName_) + ", the host made " +
               inQuotes(reply->item->name);
    }
    // A limit of 1 is enough: a single item already shows that the folder is not new.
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

// When staging fails the host is not asked: the caller gets a failure reply and the reason in why.
// When the host itself refuses, why is left as it was and the reply holds the reason.
std::optional<ProviderReply> Context::makeFile(const std::string& parent, const std::string& name,
                                               std::string_view bytes, std::string& why) {
    auto staged = stage(bytes, why);
    if (!staged) return ProviderReply::failure(providerkit::ProviderFailure::failed);
    return provider().call(
        providerkit::request::create(domain_, parent, name, false, staged->string()));
}

fs::path Context::stagingFolder() const {
    return container_ / "Provider" / domain_ / "stage";
}

std::optional<fs::path> Context::stage(std::string_view bytes, std::string& why) {
    const fs::path folder = stagingFolder();
    std::error_code ec;
    // Each folder made here is private and removed at the end if the checker made it.
    fs::path at = container_;
    // One level at a time, so that each folder made here can be told from one that was already
    // there.
    for (const char* part : {"Provider", domain_.c_str(), "stage"}) {
        at /= part;
        // False without an error means that the folder exists: its permissions are left alone and
        // it is not noted for removal.
        if (fs::create_directory(at, ec)) {
            fs::permissions(at, fs::perms::owner_all, ec);
            madeFolders_.push_back(at);
        } else if (ec) {
            why = "cannot make the staging folder " + at.string() + ": " + ec.message();
            return std::nullopt;
        }
    }
    fs::path file = folder / ("check-host-" + uniqueSuffix());
    if (!writeFile(file, bytes)) {
        why = "cannot write " + file.string();
        return std::nullopt;
    }
    // Noted even though the host may move the file away; cleanUp passes over a file that is gone.
    stagedFiles_.push_back(file);
    return file;
}

std::optional<fs::path> Context::outsideFolder(std::string& why) {
    if (outside_) return outside_;
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec) / ("qeldrive-check-host-" + uniqueSuffix());
    // When there is no temporary folder, ec is already set and nothing is created. A folder that
    // already exists is refused too, so the later remove_all touches only what this run put there.
    if (ec || !fs::create_directory(folder, ec)) {
        why = "cannot make a folder outside the container: " + folder.string();
        return std::nullopt;
    }
    fs::permissions(folder, fs::perms::owner_all, ec);
    outside_ = folder;
    return outside_;
}

const std::vector<std::string>& Context::roots() {
    if (roots_) return *roots_;
    // Filled with an empty list before asking, so a host that does not answer on the overlay
    // socket is waited for once and not again by each caller.
    roots_.emplace();
    OverlayLink overlay(overlaySocket());
    if (!overlay.connect()) return *roots_;
    std::vector<std::string> found;
    overlay.waitFor([&](const std::vector<overlaykit::Message>& messages) {
        for (const auto& m : messages) {
            // The roots can come as a message of their own or inside a reply, whichever is first.
            // One that says the overlay is not enabled is passed over, and the wait goes on.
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
    // Set before the search, so the marker file is made and the roots are walked at most once.
    onDisk_.emplace();
    std::string why;
    auto id = scratch(why);
    if (!id) return std::nullopt;
    // A file only this run made tells the scratch folder from a folder of the same name
    // elsewhere: nothing on disk is touched before it is found.
    const std::string marker = "check-host-marker-" + uniqueSuffix() + ".txt";
    auto made = makeFile(*id, marker, "check-host\n", why);
    if (!made || !made->item) return std::nullopt;
    for (const auto& root : roots()) {
        // Two layouts are tried in this order: with root /r and domain personal, first
        // /r/personal/NAME, then /r/NAME.
        for (const fs::path& candidate :
             {fs::path(root) / domain_ / scratchName_, fs::path(root) / scratchName_}) {
            std::error_code ec;
            // symlink_status does not follow a link in the last part of the path, so a link named
            // like the scratch folder or the marker is not taken for it.
            if (fs::symlink_status(candidate, ec).type() == fs::file_type::directory &&
                fs::symlink_status(candidate / marker, ec).type() == fs::file_type::regular) {
                *onDisk_ = candidate;
                return candidate;
            }
        }
    }
    return std::nullopt;
}

// Prefers the scratch folder. The fallback is the first root the host reported, which is not a
// folder the checker made.
std::optional<fs::path> Context::overlayBase() {
    if (auto found = scratchOnDisk()) return found;
    if (!roots().empty()) return fs::path(roots().front());
    return std::nullopt;
}

// Returns what could not be removed from the host, or an empty string. Errors from local removals
// are not reported.
std::string Context::cleanUp() {
    std::string problems;
    if (!scratchId_ && scratchUnanswered_) {
        // The name was free before the create that went unanswered: what holds it now is ours.
        bool sure = false;
        scratchId_ = findInRoot(scratchName_, sure);
    }
    if (scratchId_) {
        // callAll would cut this bound to the link's deadline, so the clause deadline has to be
        // lifted before cleanUp runs, as main does.
        auto reply = provider().call(providerkit::request::delete_(domain_, *scratchId_), 60s);
        if (!reply || !reply->ok) {
            problems += "the scratch folder " + inQuotes(scratchName_) + " could not be removed (" +
                        describe(reply) + "); ";
        }
    }
    std::error_code ec;
    // Files go first and folders in reverse order of making, stage before the domain's folder
    // before Provider, since a folder that still holds something cannot be removed this way.
    for (const auto& file : stagedFiles_)
        fs::remove(file, ec);
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it)
        fs::remove(*it, ec);  // only when empty: the host may use it too
    if (outside_) fs::remove_all(*outside_, ec);
    return problems;
}

std::vector<std::string> Context::linkErrors() {
    if (!linkLog()) return {};
    return linkLog()->errors();
}

}  // namespace checkhost
