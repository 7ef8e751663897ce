// The reference host in this process, talked to over its real provider socket, on a scratch drive
// in a temporary folder that goes when the binary ends. Requests are written whole and their
// replies read on plain sockets, so the figures are the host's own.
//
// fetchWhileItem: how much one `fetch` of a large file slows down small `item` requests that
// another connection makes meanwhile, and that the fetching connection itself makes after it.
// Baseline: the median round trip of `item` alone; subjects: the median round trip of the same
// requests made while the fetch runs.
//
// deepChain: what one `create` of a folder costs at depth 1, 500 and 2000 of a chain of nested
// folders, and what deleting the top of a chain of 2000 folders costs against deleting one folder
// and the top of a chain of 500.
// The chains are made on disk and read by the host when it starts (or reloads): making them
// through the host would take minutes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "providerkit/messages.h"
#include "qelhost/host.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;
namespace preq = providerkit::request;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* domainId = "D";
constexpr const char* smallName = "small.txt";
constexpr const char* bigName = "big.bin";
constexpr std::uintmax_t bigBytes = 600ull * 1024 * 1024;
// Round trips of `item` per baseline iteration, and at most per fetch.
constexpr std::size_t itemLoop = 2000;
// The deepest folder a create makes; the chain on disk is one folder shorter.
constexpr std::size_t chainDepth = 2000;
// Every folder of a chain has a one-character name, so that the deepest path stays within the
// system's limit on path length (4096 bytes).
constexpr const char* chainName = "c";
constexpr std::size_t pathLimit = 4096;
// Guards against a host that hangs: a benchmark's links are shut down once it runs this long.
constexpr auto runBound = 600s;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The host's log lines would drown the benchmark's output and cost a write each.
class DiscardingSink : public platform::LogSink {
  public:
    void write(const platform::LogEntry&) override {}
};

// One provider connection as a plain blocking socket: a request written whole, then its reply
// read up to the line feed. Ids from 1.
class Link {
  public:
    // A non-blocking link is read only through replyWaiting() and then receive().
    explicit Link(const fs::path& socket, bool nonBlocking = false)
        : fd_(posix::connectStream(socket.string(), nonBlocking).fd) {}
    ~Link() {
        if (fd_ >= 0) posix::closeFd(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(ProviderRequest request) {
        request.id = nextId_++;
        const std::optional<std::string> line = request.line();
        return fd_ >= 0 && line && posix::writeAll(fd_, *line);
    }
    // The next reply; none when the connection ended or the line is no reply.
    std::optional<ProviderReply> receive() {
        for (;;) {
            if (const std::size_t feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
                const std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                scanned_ = 0;
                return ProviderReply::decode(std::string_view(line));
            }
            scanned_ = buffer_.size();
            char chunk[65536];
            const ssize_t n = posix::readSome(fd_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || !posix::wouldBlock()) {
                return std::nullopt;
            }
        }
    }
    // One read without waiting (non-blocking links): true once a whole reply line is here or the
    // connection has ended, so that receive() returns at once.
    bool replyWaiting() {
        if (buffer_.find('\n', scanned_) != std::string::npos) return true;
        char chunk[65536];
        const ssize_t n = posix::readSome(fd_, chunk, sizeof chunk);
        if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        return n == 0 || (n < 0 && !posix::wouldBlock()) ||
               buffer_.find('\n', scanned_) != std::string::npos;
    }
    std::optional<ProviderReply> call(ProviderRequest request) {
        if (!send(std::move(request))) return std::nullopt;
        return receive();
    }

  private:
    int fd_ = -1;
    std::int64_t nextId_ = 1;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

bool succeeded(const std::optional<ProviderReply>& reply) {
    return reply && reply->ok;
}

// Removes the cache copy a fetch made, if any; the size it had (0 without one).
std::uintmax_t removeFetchedCopy(const std::optional<ProviderReply>& fetched) {
    std::uintmax_t copied = 0;
    if (fetched && fetched->path) {
        std::error_code ec;
        copied = fs::file_size(*fetched->path, ec);
        fs::remove(*fetched->path, ec);
    }
    return copied;
}

// Shuts the given links down (every blocked read and write on them returns) if it is still
// there after `bound`.
class Watchdog {
  public:
    Watchdog(std::vector<int> fds, Clock::duration bound)
        : thread_([this, fds = std::move(fds), bound] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, bound, [this] { return done_; })) return;
              for (int fd : fds)
                  posix::shutdownStream(fd);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the fields it uses are there
};

// The id of the child `name` of the folder `parent`; empty when there is none or a call failed.
std::string childId(Link& link, const std::string& parent, const std::string& name) {
    std::optional<std::string> page;
    for (;;) {
        const auto reply = link.call(preq::list(domainId, parent, page, providerkit::maxLimit));
        if (!succeeded(reply) || !reply->items) return {};
        for (const auto& item : *reply->items) {
            if (item.name == name) return item.id;
        }
        if (!reply->next) return {};
        page = reply->next;
    }
}

// Folders `first`/c/c/... inside `parent`, `depth` in all; false when one cannot be made.
bool makeChain(const fs::path& parent, const std::string& first, std::size_t depth) {
    std::error_code ec;
    fs::path p = parent / first;
    for (std::size_t level = 1; level <= depth; ++level) {
        if (level > 1) p /= chainName;
        if (!fs::create_directory(p, ec) || ec) return false;
    }
    return true;
}

// A scratch drive: one writable domain with a small file, and on demand a file of 600 MiB of
// real bytes and a chain of chainDepth - 1 nested folders. Removed when the binary ends.
class Drive {
  public:
    // The drive of the fetches and creates.
    static Drive& get() {
        static Drive drive;
        return drive;
    }
    // A drive of its own for the chains that are deleted: the host reads it again before each
    // delete, and this way reads no more than the chain to delete.
    static Drive& forDeletes() {
        static Drive drive;
        return drive;
    }

    fs::path container() const { return dir_.path() / "container"; }
    fs::path domain() const { return dir_.path() / "drive" / domainId; }
    fs::path cache() const { return container() / "Host" / "Cache" / domainId; }

    qelhost::StoreConfig config() const {
        return qelhost::StoreConfig{
            .container = container(),
            .drive = dir_.path() / "drive",
            .domains = {qelhost::DomainConfig{.id = domainId, .writable = true}},
            .journalLimit = 1000,
        };
    }

    // Each an empty string once made, or why it could not be.
    const std::string& bigFile() {
        if (!bigFailure_) bigFailure_ = writeBigFile(domain() / bigName);
        return *bigFailure_;
    }
    const std::string& chain() {
        if (!chainFailure_) {
            if (!fits(chainDepth)) {
                chainFailure_ = tooLong();
            } else if (!makeChain(domain(), chainName, chainDepth - 1)) {
                chainFailure_ = "cannot make the chain of folders in " + domain().string();
            } else {
                chainFailure_ = "";
            }
        }
        return *chainFailure_;
    }

    // True when a chain of `depth` folders in the domain, and a folder's name below it, stay
    // within the limit on the length of a path.
    bool fits(std::size_t depth) const {
        return domain().string().size() + 2 * depth + 8 < pathLimit;
    }
    static std::string tooLong() {
        return "the temporary folder's path is too long for a chain of " +
               std::to_string(chainDepth) + " folders; set TMPDIR=/tmp";
    }

  private:
    Drive() {
        std::error_code ec;
        fs::create_directories(domain(), ec);
        std::ofstream(domain() / smallName) << "a small file\n";
    }

    // Plain writes of a repeating pattern: every block of the file is on disk, none left as a hole.
    static std::string writeBigFile(const fs::path& path) {
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (std::uintmax_t written = 0; out && written < bigBytes; written += block.size()) {
                const std::string number = std::to_string(written >> 20);
                block.replace(0, number.size(), number);  // each block starts with its number
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
            if (!out.flush()) return "cannot write " + path.string();
        }
        std::error_code ec;
        if (fs::file_size(path, ec) != bigBytes || ec) return "cannot write " + path.string();
        return "";
    }

    testsupport::TempDir dir_;
    std::optional<std::string> bigFailure_, chainFailure_;
};

// The host on the scratch drive and one provider connection to it, for one benchmark run.
struct Session {
    std::unique_ptr<qelhost::Host> host;
    std::unique_ptr<Link> link;
    std::string failure;

    explicit Session(Drive& drive) {
        host = qelhost::Host::start(drive.config(), &failure);
        if (!host) {
            failure = "the host did not start: " + failure;
            return;
        }
        link = std::make_unique<Link>(host->providerSocket());
        if (!link->connected()) failure = "cannot connect to the host";
    }
    bool ready() const { return failure.empty(); }
};

// ---- fetchWhileItem ----

struct FetchSetup {
    std::unique_ptr<Session> session;
    std::string smallId, bigId;
    std::string failure;
};

FetchSetup fetchSetup() {
    FetchSetup s;
    Drive& drive = Drive::get();
    if (!drive.bigFile().empty()) {
        s.failure = drive.bigFile();
        return s;
    }
    s.session = std::make_unique<Session>(drive);
    if (!s.session->ready()) {
        s.failure = s.session->failure;
        return s;
    }
    s.smallId = childId(*s.session->link, std::string(providerkit::rootWire), smallName);
    s.bigId = childId(*s.session->link, std::string(providerkit::rootWire), bigName);
    if (s.smallId.empty() || s.bigId.empty()) s.failure = "the host does not list the files";
    return s;
}

// One `item` round trip: how long it took, or none when it failed.
std::optional<double> timedItem(Link& link, const std::string& id) {
    const auto start = Clock::now();
    const auto reply = link.call(preq::item(domainId, id));
    const double took = seconds(Clock::now() - start);
    if (!succeeded(reply) || !reply->item || reply->item->id != id) return std::nullopt;
    return took;
}

// Iteration time: the median of itemLoop round trips.
void BM_ItemAlone(benchmark::State& state) {
    FetchSetup s = fetchSetup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    Link& link = *s.session->link;
    Watchdog watchdog({link.fd()}, runBound);
    std::vector<double> trips;
    for (auto _ : state) {
        trips.clear();
        bool ok = true;
        while (ok && trips.size() < itemLoop) {
            const std::optional<double> trip = timedItem(link, s.smallId);
            if (trip) trips.push_back(*trip);
            ok = trip.has_value();
        }
        if (!ok) {
            state.SkipWithError("an item request failed");
            break;
        }
        state.SetIterationTime(median(trips));
    }
}

// What the host's cache folder (emptied before each fetch) shows of a fetch: its copy begun (any
// entry), and done (a file of the big file's full size).
struct CopySeen {
    bool begun = false, done = false;
};
CopySeen lookAtCache(const fs::path& cache) {
    CopySeen seen;
    std::error_code ec;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        seen.begun = true;
        std::error_code sizeError;
        if (it->is_regular_file(sizeError) && it->file_size(sizeError) == bigBytes && !sizeError)
            seen.done = true;
    }
    return seen;
}

// Iteration time: the median of the round trips made during one fetch of the big file on another
// connection, at most itemLoop of them. The loop starts once the fetch is sent. After each round
// trip it looks at the host's cache folder; the round trips that count are those that ended once
// the copy had begun there, and the loop stops once the whole copy is there or the fetch's reply
// has arrived. The host may answer a few round trips before it takes up the fetch, and some more
// before its reply to the fetch goes out after the copy: they say nothing of what a copy does to
// the requests made meanwhile. (Should the copy never show there, every round trip counts.)
void BM_ItemDuringFetch(benchmark::State& state) {
    FetchSetup s = fetchSetup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    Link& link = *s.session->link;
    Link fetcher(s.session->host->providerSocket(), true);
    if (!fetcher.connected()) {
        state.SkipWithError("cannot connect to the host");
        return;
    }
    Watchdog watchdog({link.fd(), fetcher.fd()}, runBound);
    const fs::path cache = Drive::get().cache();
    double counted = 0, fetchSeconds = 0;
    std::vector<double> trips, during;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(cache, ec);
        trips.clear();
        during.clear();
        const auto fetchStart = Clock::now();
        if (!fetcher.send(preq::fetch(domainId, s.bigId, std::nullopt))) {
            state.SkipWithError("cannot send the fetch");
            break;
        }
        bool ok = true, begun = false;
        while (ok && during.size() < itemLoop && (begun || trips.size() < itemLoop)) {
            const std::optional<double> trip = timedItem(link, s.smallId);
            ok = trip.has_value();
            if (!ok) break;
            trips.push_back(*trip);
            const CopySeen seen = lookAtCache(cache);
            begun = begun || seen.begun;
            if (begun) during.push_back(*trip);
            if (seen.done || fetcher.replyWaiting()) break;
        }
        const auto deadline = Clock::now() + runBound;
        while (!fetcher.replyWaiting() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const auto fetchEnd = Clock::now();
        const std::optional<ProviderReply> fetched =
            fetcher.replyWaiting() ? fetcher.receive() : std::nullopt;

        // The cache copy goes after each run, whatever happened.
        const std::uintmax_t copied = removeFetchedCopy(fetched);
        if (!ok) {
            state.SkipWithError("an item request failed");
            break;
        }
        if (!succeeded(fetched) || copied != bigBytes) {
            state.SkipWithError("the fetch failed or copied another size");
            break;
        }
        if (during.empty()) during = trips;
        if (during.empty()) {
            state.SkipWithError("the fetch was answered before a round trip was made");
            break;
        }
        state.SetIterationTime(median(during));
        counted += static_cast<double>(during.size());
        fetchSeconds += seconds(fetchEnd - fetchStart);
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["tripsDuringFetch"] = benchmark::Counter(counted, average);
    state.counters["fetchSeconds"] = benchmark::Counter(fetchSeconds, average);
}

// Iteration time: the median of the round trips made on the fetching connection itself, after
// its fetch of the big file and before that fetch's reply, at most itemLoop of them: the copy
// runs elsewhere, so they are answered meanwhile (a host that copies on the connection answers the
// first only after the whole copy).
void BM_ItemDuringFetchSameConnection(benchmark::State& state) {
    FetchSetup s = fetchSetup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    Link& link = *s.session->link;
    Watchdog watchdog({link.fd()}, runBound);
    const fs::path cache = Drive::get().cache();
    double counted = 0, fetchSeconds = 0;
    std::vector<double> trips;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(cache, ec);
        trips.clear();
        const auto fetchStart = Clock::now();
        if (!link.send(preq::fetch(domainId, s.bigId, std::nullopt))) {
            state.SkipWithError("cannot send the fetch");
            break;
        }
        std::optional<ProviderReply> fetched;
        bool ok = true;
        auto fetchEnd = fetchStart;
        while (ok && !fetched && trips.size() < itemLoop) {
            const auto start = Clock::now();
            if (!link.send(preq::item(domainId, s.smallId))) {
                ok = false;
                break;
            }
            // The fetch's reply may come before the item's: the item's round trip goes on.
            for (;;) {
                auto reply = link.receive();
                if (!reply) {
                    ok = false;
                    break;
                }
                if (reply->item && reply->item->id == s.smallId && !reply->path) {
                    trips.push_back(seconds(Clock::now() - start));
                    break;
                }
                fetched = std::move(reply);
                fetchEnd = Clock::now();
            }
        }
        while (ok && !fetched) {
            fetched = link.receive();
            fetchEnd = Clock::now();
            ok = fetched.has_value();
        }
        const std::uintmax_t copied = removeFetchedCopy(fetched);
        if (!ok) {
            state.SkipWithError("a request failed");
            break;
        }
        if (!succeeded(fetched) || copied != bigBytes) {
            state.SkipWithError("the fetch failed or copied another size");
            break;
        }
        if (trips.empty()) {
            state.SkipWithError("no round trip was made");
            break;
        }
        state.SetIterationTime(median(trips));
        counted += static_cast<double>(trips.size());
        fetchSeconds += seconds(fetchEnd - fetchStart);
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["tripsDuringFetch"] = benchmark::Counter(counted, average);
    state.counters["fetchSeconds"] = benchmark::Counter(fetchSeconds, average);
}

// ---- deepChain ----
//
// One iteration makes `count` requests and its time is the median of their round trips: the
// quick requests of the baselines vary with the machine's load far more than the slow ones.

// `count` creates of a folder at `depth` (its parent is the chain's folder at depth - 1, or the
// domain's root for depth 1), each with a new name. The folders made stay.
void BM_CreateAt(benchmark::State& state, std::size_t depth, std::size_t count) {
    Drive& drive = Drive::get();
    if (!drive.chain().empty()) {
        state.SkipWithError(drive.chain().c_str());
        return;
    }
    Session session(drive);
    if (!session.ready()) {
        state.SkipWithError(session.failure.c_str());
        return;
    }
    Link& link = *session.link;
    Watchdog watchdog({link.fd()}, runBound);
    std::string parent(providerkit::rootWire);
    for (std::size_t level = 1; level < depth && !parent.empty(); ++level)
        parent = childId(link, parent, chainName);
    if (parent.empty()) {
        state.SkipWithError("the host does not list the chain");
        return;
    }
    static std::size_t serial = 0;  // new names across runs: the folders made stay on disk
    std::vector<double> trips;
    for (auto _ : state) {
        trips.clear();
        bool ok = true;
        for (std::size_t i = 0; ok && i < count; ++i) {
            const std::string name = "n" + std::to_string(++serial);
            const auto start = Clock::now();
            const auto reply = link.call(preq::create(domainId, parent, name, true, std::nullopt));
            trips.push_back(seconds(Clock::now() - start));
            ok = succeeded(reply);
        }
        if (!ok) {
            state.SkipWithError("a create failed");
            break;
        }
        state.SetIterationTime(median(trips));
    }
}

// `count` deletes of the top of a chain of `depth` folders, each chain made on disk and read by
// the host (a reload) before its delete; only the delete is timed.
void BM_DeleteChain(benchmark::State& state, std::size_t depth, std::size_t count) {
    Drive& drive = Drive::forDeletes();
    if (!drive.fits(depth)) {
        state.SkipWithError(Drive::tooLong().c_str());
        return;
    }
    Session session(drive);
    if (!session.ready()) {
        state.SkipWithError(session.failure.c_str());
        return;
    }
    Link& link = *session.link;
    Watchdog watchdog({link.fd()}, runBound);
    const std::string top = "x";
    std::vector<double> trips;
    for (auto _ : state) {
        trips.clear();
        std::string failure;
        for (std::size_t i = 0; failure.empty() && i < count; ++i) {
            if (!makeChain(drive.domain(), top, depth)) {
                failure = "cannot make the chain to delete";
                break;
            }
            session.host->reload();
            const std::string id = childId(link, std::string(providerkit::rootWire), top);
            if (id.empty()) {
                failure = "the host does not list the chain to delete";
                break;
            }
            const auto start = Clock::now();
            const auto reply = link.call(preq::delete_(domainId, id));
            trips.push_back(seconds(Clock::now() - start));
            std::error_code ec;
            if (!succeeded(reply) || fs::exists(drive.domain() / top, ec))
                failure = "the delete failed";
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(median(trips));
    }
}

// One timed run each of `count` requests at `depth`, their median reported.
const bool chainsRegistered = [] {
    struct Row {
        const char* name;
        void (*run)(benchmark::State&, std::size_t, std::size_t);
        std::size_t depth, count;
    };
    const Row rows[] = {
        {"deepChain/create1", BM_CreateAt, 1, 200},
        {"deepChain/create500", BM_CreateAt, 500, 20},
        {"deepChain/create2000", BM_CreateAt, chainDepth, 5},
        {"deepChain/delete1", BM_DeleteChain, 1, 50},
        {"deepChain/deleteTop500", BM_DeleteChain, 500, 5},
        {"deepChain/deleteTop2000", BM_DeleteChain, chainDepth, 3},
    };
    for (const Row& r : rows) {
        benchmark::RegisterBenchmark(r.name, r.run, r.depth, r.count)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

// After the chains: the fetches leave gigabytes of written (and deleted) copies behind, and
// the file system's work on them would slow down the many folder operations of the chains.
BENCHMARK(BM_ItemAlone)
    ->Name("fetchWhileItem/itemAlone")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemDuringFetch)
    ->Name("fetchWhileItem/itemDuringFetch")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemDuringFetchSameConnection)
    ->Name("fetchWhileItem/itemDuringFetchSameConnection")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
    platform::setLogSink(std::make_shared<DiscardingSink>());
    return bench::runWithRatios(
        argc, argv,
        {
            {"fetchWhileItem/itemDuringFetch", "fetchWhileItem/itemAlone"},
            {"fetchWhileItem/itemDuringFetchSameConnection", "fetchWhileItem/itemAlone"},
            {"deepChain/create500", "deepChain/create1"},
            {"deepChain/create2000", "deepChain/create1"},
            {"deepChain/create2000", "deepChain/create500"},
            {"deepChain/deleteTop2000", "deepChain/delete1"},
            {"deepChain/deleteTop2000", "deepChain/deleteTop500"},
        });
}
