#pragma once

// qeldrive-check-host: checks a host app against what the two extensions need from it. It talks
// to the host through the extensions' own link code (the provider client and the overlay
// channel) and, where a clause must control the bytes and their timing (writing without reading,
// a line that is not JSON), through a bare socket framed and decoded by the protocol libraries.
//
// Every wait has a bound: a stuck host fails a clause, it never hangs the tool.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlaykit/messages.h"
#include "platform/files_posix.h"
#include "providerkit/messages.h"

namespace qelfiles {
class Client;
}
namespace qelfinder {
class Channel;
}

namespace checkhost {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How long one request may wait for its reply.
inline constexpr Millis replyBound = 10s;
// How long listing a folder of `bulkItems` items, page after page of 1,000, may take.
inline constexpr Millis bulkListingBound = 10s;
inline constexpr int bulkItems = 10000;
// A guard against a host that never finishes making the bulk folder (not a clause of its own).
inline constexpr Millis bulkFillBound = 300s;
// No clause's requests wait past this from its start, however many it makes.
inline constexpr Millis clauseBound = 300s;
// Writing without reading: a host that takes no byte for this long has stopped reading.
inline constexpr Millis stallBound = 10s;
// Every reply to the requests written without reading.
inline constexpr Millis burstBound = 120s;
inline constexpr int burstProviderRequests = 20000;
inline constexpr int burstStatesRequests = 79;

struct Outcome {
    enum class Result { pass, fail, skip };
    Result result = Result::pass;
    std::string detail;
};
inline Outcome passed(std::string detail) {
    return {Outcome::Result::pass, std::move(detail)};
}
inline Outcome failed(std::string detail) {
    return {Outcome::Result::fail, std::move(detail)};
}
inline Outcome skipped(std::string detail) {
    return {Outcome::Result::skip, std::move(detail)};
}

// "ok true" or "ok false, error "x"" or "no reply within 10 s": what a reply said, for details.
std::string describe(const std::optional<providerkit::ProviderReply>& reply);
std::string inQuotes(std::string_view text);
// Twelve random hexadecimal digits, for names of the checker's own that must not collide.
std::string uniqueSuffix();

// Something the checker made on disk: found again through the folder it was made in (held open)
// and its name, and told from anything put at that name since by its device and inode. Only such
// entries are ever removed, and only through that folder, never through a path.
struct OwnEntry {
    const platform::posix::Folder* folder = nullptr;
    std::string name;
    std::uint64_t device = 0, inode = 0;
    bool isFolder = false;
    bool isTree = false;  // a folder removed with what it holds (the checker's own outside folder)
};

// The provider link as QelDriveFiles holds it, with a bound on every wait.
class ProviderLink {
  public:
    explicit ProviderLink(const fs::path& socket);
    ~ProviderLink();
    ProviderLink(const ProviderLink&) = delete;
    ProviderLink& operator=(const ProviderLink&) = delete;

    // The reply, or none when none came within `bound` (the request stays with the client,
    // which answers it "disconnected" when closed).
    std::optional<providerkit::ProviderReply> call(providerkit::ProviderRequest request,
                                                   Millis bound = replyBound);
    // No wait goes past `deadline` (each clause has one), whatever its own bound.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    // Many requests, at most `window` in flight; replies in the order of the requests, each none
    // when it did not come before `bound` (for all of them) ran out.
    std::vector<std::optional<providerkit::ProviderReply>> callAll(
        std::vector<providerkit::ProviderRequest> requests, std::size_t window, Millis bound);

  private:
    std::shared_ptr<qelfiles::Client> client_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// The overlay link as QelDriveFinder holds it: connects once, sends `hello` and `subscribe`, and
// keeps every host line it decodes.
class OverlayLink {
  public:
    explicit OverlayLink(const fs::path& socket);
    ~OverlayLink();
    OverlayLink(const OverlayLink&) = delete;
    OverlayLink& operator=(const OverlayLink&) = delete;

    // Starts the channel; true once connected within `bound`.
    bool connect(Millis bound = replyBound);
    // Sends a request built with the channel's next id; returns that id (0 when not connected).
    std::int64_t send(std::function<overlaykit::Request(std::int64_t id)> builder);
    // Waits at most `bound` until `done` holds for the messages received so far (checked after
    // each one); true when it did.
    bool waitFor(const std::function<bool(const std::vector<overlaykit::Message>&)>& done,
                 Millis bound = replyBound);
    bool disconnected();
    std::vector<overlaykit::Message> messages();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<qelfinder::Channel> channel_;
};

// A bare connection to a socket, for bytes the links would not write the way a clause needs.
class RawLink {
  public:
    // None when the socket does not accept at once.
    static std::unique_ptr<RawLink> open(const fs::path& socket);
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    enum class Status { done, stalled, broken };
    // Writes every byte, never reading; stalled when the peer took nothing for `stall`.
    Status write(std::string_view bytes, Millis stall);
    // Reads what is there, waiting at most `bound` for something: bytes, or empty with `closed`
    // set when the peer closed, or empty on time-out.
    std::string read(Millis bound, bool& closed);

  private:
    explicit RawLink(int fd) : fd_(fd) {}
    int fd_;
};

// What every clause shares: the host, the domain, the scratch folder and the files the checker
// made, which it removes at the end.
class Context {
  public:
    Context(fs::path container, std::string domain, std::string scratchName);
    ~Context();

    const fs::path& container() const { return container_; }
    fs::path providerSocket() const { return container_ / "provider.sock"; }
    fs::path overlaySocket() const { return container_ / "overlay.sock"; }
    const std::string& domain() const { return domain_; }
    const std::string& scratchName() const { return scratchName_; }
    ProviderLink& provider() { return *provider_; }

    // From the greeting: whether the host lists the domain, and its writability.
    bool greeted = false;
    providerkit::ProviderReply hello;
    bool listed = false;
    bool writable = false;
    std::vector<providerkit::DomainInfo> domains;

    // The scratch folder in the domain's root, made on first use; none (with `why`) when it
    // cannot be.
    std::optional<std::string> scratch(std::string& why);
    // A folder of its own for a clause, inside the scratch folder.
    std::optional<providerkit::WireItem> folder(const std::string& name, std::string& why);
    // Makes a folder or a file (its contents staged first) in `parent`; the reply.
    std::optional<providerkit::ProviderReply> makeFolder(const std::string& parent,
                                                         const std::string& name);
    std::optional<providerkit::ProviderReply> makeFile(const std::string& parent,
                                                       const std::string& name,
                                                       std::string_view bytes, std::string& why);
    // Puts `bytes` in a new file of the domain's staging folder, as the extension stages an
    // upload; its path, or none (with `why`).
    std::optional<fs::path> stage(std::string_view bytes, std::string& why);
    fs::path stagingFolder() const;
    // The container's folders on the way to the staging folder, held open: "Provider",
    // "Provider/<domain>" and the staging folder itself (made, private, when missing). None (with
    // `why`) when one of them is not a folder of its own (a link, say).
    struct StagingFolders {
        const platform::posix::Folder* provider = nullptr;
        const platform::posix::Folder* domain = nullptr;
        const platform::posix::Folder* stage = nullptr;
    };
    std::optional<StagingFolders> stagingFolders(std::string& why);
    // A private folder outside the container and the drive, for files the host must not touch;
    // made by the checker and held open (outsideFolderHeld).
    std::optional<fs::path> outsideFolder(std::string& why);
    const platform::posix::Folder* outsideFolderHeld() const { return outsideHeld_; }

    // Files, folders and links of the checker's own, each made new (O_CREAT|O_EXCL|O_NOFOLLOW,
    // mkdirat, symlinkat: nothing already at the name is ever followed, truncated or replaced)
    // beneath a folder held open. None (with `why` naming what was in the way) when the name is
    // taken. Each is remembered and removed at the end, or earlier by removeOwnSince.
    std::optional<OwnEntry> writeOwnFile(const platform::posix::Folder& in, const std::string& name,
                                         std::string_view bytes, std::string& why);
    // The new folder, held open, with its entry.
    const platform::posix::Folder* makeOwnFolder(const platform::posix::Folder& in,
                                                 const std::string& name, std::string& why,
                                                 OwnEntry* made = nullptr);
    std::optional<OwnEntry> makeOwnLink(const platform::posix::Folder& in, const std::string& name,
                                        const std::string& target, std::string& why);
    // Keeps a folder open for the life of the context.
    const platform::posix::Folder* hold(platform::posix::Folder folder);
    // Whether the name still names that very entry.
    static bool stillOwn(const OwnEntry& entry);
    // The bytes of the checker's own file (its first MiB), when it is still that file and a
    // regular one.
    static std::optional<std::string> readOwn(const OwnEntry& entry);
    // How many entries were made so far, and removing those made after such a mark (newest first).
    std::size_t ownMark() const { return own_.size(); }
    void removeOwnSince(std::size_t mark);
    // While it lives, marks what is made from then on, and removes it as it goes (newest first),
    // however the clause that holds it ends.
    class OwnSince {
      public:
        explicit OwnSince(Context& c) : c_(c), mark_(c.ownMark()) {}
        ~OwnSince() { c_.removeOwnSince(mark_); }
        OwnSince(const OwnSince&) = delete;
        OwnSince& operator=(const OwnSince&) = delete;

      private:
        Context& c_;
        std::size_t mark_;
    };
    // The entry now goes by `name` in the same folder (renamed by the checker or by the host).
    void renamedOwn(const OwnEntry& entry, const std::string& name);

    // The watched roots the host names on the overlay link (asked once).
    const std::vector<std::string>& roots();
    // The scratch folder on disk, when it lies under a watched root: ROOT/<domain>/<scratch> or
    // ROOT/<scratch>.
    std::optional<fs::path> scratchOnDisk();
    // An absolute path under the watched roots for the overlay's states (the scratch folder on
    // disk when found, else the first root).
    std::optional<fs::path> overlayBase();

    // Removes the scratch folder through the host, and the checker's own files.
    std::string cleanUp();

    // Log lines of the links, kept for details.
    std::vector<std::string> linkErrors();

  private:
    const fs::path container_;
    const std::string domain_;
    const std::string scratchName_;
    std::unique_ptr<ProviderLink> provider_;
    std::string makeScratch();  // the reason when it could not
    // The id of the item named `name` in the domain's root; `sure` when the whole root was seen.
    std::optional<std::string> findInRoot(const std::string& name, bool& sure);

    std::optional<std::string> scratchId_;
    bool scratchUnanswered_ = false;
    std::optional<std::optional<fs::path>> onDisk_;
    const platform::posix::Folder* onDiskHeld_ = nullptr;
    std::optional<std::string> scratchWhy_;
    std::optional<std::vector<std::string>> roots_;
    std::deque<platform::posix::Folder> held_;  // folders held open, at stable addresses
    std::vector<OwnEntry> own_;                 // what the checker made, oldest first
    std::optional<StagingFolders> staging_;
    std::optional<fs::path> outside_;
    const platform::posix::Folder* outsideHeld_ = nullptr;

  public:
    // The scratch folder on disk (scratchOnDisk), held open: it was found without following a
    // link beneath the watched root, and holds the marker file this run made.
    const platform::posix::Folder* scratchOnDiskHeld() {
        scratchOnDisk();
        return onDiskHeld_;
    }
};

struct Clause {
    const char* name;
    const char* summary;
    Outcome (*run)(Context& context);
};

// Sends the links' log lines to standard error when `verbose`, and keeps their errors for details.
void installLinkLog(bool verbose);

// The clauses, in the order they run.
const std::vector<Clause>& clauses();

}  // namespace checkhost
