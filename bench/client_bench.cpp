// The client's cost over the socket itself: the same request and reply bytes through the same
// host, once through Client::call and once as raw blocking reads and writes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "providerkit/messages.h"
#include "qelfiles/client.h"
#include "ratio_reporter.h"

namespace {

namespace posix = platform::posix;
using providerkit::ProviderReply;
using providerkit::ProviderRequest;

constexpr auto replyBound = std::chrono::seconds(30);
constexpr std::size_t readChunkBytes = 65536;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = posix::writeSome(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The reply the host gives every request: a small item, under the request's own id.
std::string replyFor(std::string_view request) {
    constexpr std::string_view key = "\"id\":";
    std::string_view id = "0";
    if (const std::size_t at = request.find(key); at != std::string_view::npos) {
        const std::size_t from = at + key.size();
        std::size_t to = from;
        while (to < request.size() && request[to] >= '0' && request[to] <= '9')
            ++to;
        if (to > from) id = request.substr(from, to - from);
    }
    std::string reply = "{\"id\":";
    reply += id;
    reply +=
        ",\"ok\":true,\"item\":{\"id\":\"f1\",\"parentId\":\"root\",\"name\":\"report.pdf\","
        "\"kind\":\"file\",\"size\":48213,\"revision\":\"r7\",\"version\":3,"
        "\"modifiedMs\":1700000000000,\"pinned\":false,\"uploaded\":true}}\n";
    return reply;
}

// As little host as the link allows: per connection one thread reads and answers, another writes.
// Reading never waits for writing, so a client that blocks on its own writes while replies pile
// up cannot deadlock against it.
class EchoHost {
  public:
    explicit EchoHost(std::string path) : path_(std::move(path)) {
        listenFd_ = posix::listenPath(path_);
        if (listenFd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // Every client must have closed its connection first: the readers end at end of stream.
    ~EchoHost() {
        if (listenFd_ < 0) return;
        stopping_ = true;
        // accept() does not return for a close on another thread; a connection of our own wakes it.
        const int wake = posix::socketStream();
        if (wake >= 0) {
            posix::connectPath(wake, path_);
            posix::closeFd(wake);
        }
        acceptor_.join();
        posix::closeFd(listenFd_);
        for (auto& c : connections_) {
            c->reader.join();
            c->writer.join();
            posix::closeFd(c->fd);
        }
    }

    EchoHost(const EchoHost&) = delete;
    EchoHost& operator=(const EchoHost&) = delete;

    bool listening() const { return listenFd_ >= 0; }
    const std::string& path() const { return path_; }

  private:
    struct Connection {
        int fd = -1;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> outgoing;
        bool ended = false;
        std::thread reader;
        std::thread writer;
    };

    void acceptLoop() {
        for (;;) {
            const int fd = posix::acceptConnection(listenFd_);
            if (stopping_) {
                if (fd >= 0) posix::closeFd(fd);
                return;
            }
            if (fd < 0) continue;
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->reader = std::thread([c = c.get()] { readLoop(*c); });
            c->writer = std::thread([c = c.get()] { writeLoop(*c); });
            connections_.push_back(std::move(c));
        }
    }

    static void readLoop(Connection& c) {
        std::string pending;
        std::vector<char> chunk(readChunkBytes);
        for (;;) {
            const ssize_t n = posix::readSome(c.fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            pending.append(chunk.data(), static_cast<std::size_t>(n));
            // The answers to everything one read completed go to the writer as one piece.
            std::string replies;
            std::size_t start = 0;
            for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos;) {
                replies += replyFor(std::string_view(pending).substr(start, feed - start));
                start = feed + 1;
            }
            pending.erase(0, start);
            if (replies.empty()) continue;
            {
                std::lock_guard lock(c.mutex);
                c.outgoing.push_back(std::move(replies));
            }
            c.ready.notify_one();
        }
        {
            std::lock_guard lock(c.mutex);
            c.ended = true;
        }
        c.ready.notify_one();
    }

    static void writeLoop(Connection& c) {
        bool broken = false;
        for (;;) {
            std::deque<std::string> taken;
            {
                std::unique_lock lock(c.mutex);
                c.ready.wait(lock, [&] { return !c.outgoing.empty() || c.ended; });
                if (c.outgoing.empty()) return;
                taken.swap(c.outgoing);
            }
            for (const std::string& bytes : taken) {
                if (!broken) broken = !writeAll(c.fd, bytes);
            }
        }
    }

    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::unique_ptr<Connection>> connections_;  // acceptor thread until joined
};

// A host in a fresh directory, for one benchmark run.
struct Setup {
    testsupport::TempDir dir;
    EchoHost host{(dir.path() / "provider.sock").string()};
};

ProviderRequest smallRequest() {
    return providerkit::request::item("D", "f1");
}

std::string requestLine(std::int64_t id) {
    ProviderRequest request = smallRequest();
    request.id = id;
    return request.line().value_or(std::string());
}

// Connects a raw socket to the host, or -1.
int connectRaw(const std::string& path) {
    const int fd = posix::socketStream();
    if (fd < 0) return -1;
    posix::setNoSigPipe(fd);
    if (!posix::connectPath(fd, path)) {
        posix::closeFd(fd);
        return -1;
    }
    return fd;
}

// Waits (bounded) for the one reply to the first call, which also connects the client. The state
// is shared with the completion, which may run after a wait that gave up.
bool warmUp(qelfiles::Client& client) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, ok = false;
    };
    auto signal = std::make_shared<Signal>();
    client.call(smallRequest(), [signal](ProviderReply reply) {
        std::lock_guard lock(signal->mutex);
        signal->done = true;
        signal->ok = reply.ok;
        signal->cv.notify_one();
    });
    std::unique_lock lock(signal->mutex);
    return signal->cv.wait_for(lock, replyBound, [&] { return signal->done; }) && signal->ok;
}

// Drops the connection and waits for the client's queue, so every completion has run before the
// state it points to goes away.
void finish(std::shared_ptr<qelfiles::Client>& client) {
    client->close();
    client->inspect([](std::int64_t, std::size_t, bool) {});
    client.reset();
}

// ---- One request at a time ----

void BM_ClientRoundTrip(benchmark::State& state) {
    Setup setup;
    auto client = qelfiles::Client::create(setup.host.path());
    if (!setup.host.listening() || !warmUp(*client)) {
        finish(client);
        state.SkipWithError("host not answering");
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, ok = false;
    for (auto _ : state) {
        done = false;
        client->call(smallRequest(), [&](ProviderReply reply) {
            std::lock_guard lock(mutex);
            done = true;
            ok = reply.ok;
            cv.notify_one();
        });
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, replyBound, [&] { return done; }) || !ok) {
            state.SkipWithError("no reply");
            break;
        }
    }
    finish(client);
}

// The same round trips with each completion issuing the next call on the client's queue: what
// is left is the client's own work, without the two hand-offs to and from a waiting caller.
constexpr int chainLength = 100;

// Shared with the completions: a call issued by the last one may still be answered after the
// benchmark stopped waiting.
struct Chain {
    std::shared_ptr<qelfiles::Client> client;
    int left = 0;  // client's queue once started
    bool ok = true;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    static void next(const std::shared_ptr<Chain>& chain) {
        chain->client->call(smallRequest(), [chain](ProviderReply reply) {
            if (!reply.ok) chain->ok = false;
            if (--chain->left > 0 && chain->ok) {
                next(chain);
                return;
            }
            std::lock_guard lock(chain->mutex);
            chain->done = true;
            chain->cv.notify_one();
        });
    }
};

void BM_ClientChainedRoundTrip(benchmark::State& state) {
    Setup setup;
    auto client = qelfiles::Client::create(setup.host.path());
    if (!setup.host.listening() || !warmUp(*client)) {
        finish(client);
        state.SkipWithError("host not answering");
        return;
    }
    auto chain = std::make_shared<Chain>();
    chain->client = client;
    for (auto _ : state) {
        {
            std::lock_guard lock(chain->mutex);
            chain->done = false;
        }
        chain->left = chainLength;
        Chain::next(chain);
        std::unique_lock lock(chain->mutex);
        if (!chain->cv.wait_for(lock, replyBound, [&] { return chain->done; }) || !chain->ok) {
            state.SkipWithError("no reply");
            break;
        }
    }
    finish(client);
    state.SetItemsProcessed(state.iterations() * chainLength);
}

void BM_RawRoundTrip(benchmark::State& state) {
    Setup setup;
    const int fd = connectRaw(setup.host.path());
    if (fd < 0) {
        state.SkipWithError("host not listening");
        return;
    }
    const std::string request = requestLine(100'000);
    std::vector<char> chunk(readChunkBytes);
    for (auto _ : state) {
        if (!writeAll(fd, request)) {
            state.SkipWithError("write failed");
            break;
        }
        bool complete = false;
        while (!complete) {
            const ssize_t n = posix::readSome(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            complete = chunk[static_cast<std::size_t>(n) - 1] == '\n';
        }
        if (!complete) {
            state.SkipWithError("no reply");
            break;
        }
    }
    posix::closeFd(fd);
}

// ---- Many requests in flight ----

constexpr std::int64_t inFlight = 10'000;

void BM_ClientInFlight(benchmark::State& state) {
    Setup setup;
    auto client = qelfiles::Client::create(setup.host.path());
    if (!setup.host.listening() || !warmUp(*client)) {
        finish(client);
        state.SkipWithError("host not answering");
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t answered = 0, failed = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            answered = failed = 0;
        }
        for (std::int64_t i = 0; i < inFlight; ++i) {
            client->call(smallRequest(), [&](ProviderReply reply) {
                std::lock_guard lock(mutex);
                if (!reply.ok) ++failed;
                if (++answered == inFlight) cv.notify_one();
            });
        }
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, replyBound, [&] { return answered == inFlight; }) || failed) {
            state.SkipWithError("replies missing or failed");
            break;
        }
    }
    finish(client);
    state.SetItemsProcessed(state.iterations() * inFlight);
}

// `writes` written one after another by one thread while another reads the 10,000 replies.
void rawInFlight(benchmark::State& state, const std::vector<std::string>& writes) {
    Setup setup;
    const int fd = connectRaw(setup.host.path());
    if (fd < 0) {
        state.SkipWithError("host not listening");
        return;
    }
    std::vector<char> chunk(readChunkBytes);
    for (auto _ : state) {
        std::atomic<bool> writeFailed{false};
        std::thread writer([&] {
            for (const std::string& bytes : writes) {
                if (!writeAll(fd, bytes)) {
                    writeFailed = true;
                    return;
                }
            }
        });
        std::int64_t replies = 0;
        while (replies < inFlight) {
            const ssize_t n = posix::readSome(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            replies += std::count(chunk.data(), chunk.data() + n, '\n');
        }
        writer.join();
        if (replies < inFlight || writeFailed) {
            state.SkipWithError("replies missing");
            break;
        }
    }
    posix::closeFd(fd);
    state.SetItemsProcessed(state.iterations() * inFlight);
}

// One write per line, as a client that writes each request on its own does.
void BM_RawInFlight(benchmark::State& state) {
    std::vector<std::string> requests;
    for (std::int64_t id = 1; id <= inFlight; ++id)
        requests.push_back(requestLine(id));
    rawInFlight(state, requests);
}

// The same lines as one buffer, written as fast as the socket takes it: no per-line write at all,
// the least any writer can do. The client, which gathers what waits into few writes when the
// socket is full, lies between this and the per-line baseline.
void BM_RawInFlightBulk(benchmark::State& state) {
    std::string requests;
    for (std::int64_t id = 1; id <= inFlight; ++id)
        requests += requestLine(id);
    rawInFlight(state, {requests});
}

BENCHMARK(BM_ClientRoundTrip)
    ->Name("client/roundTrip")
    ->UseRealTime()
    ->MinTime(1.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientChainedRoundTrip)
    ->Name("client/chainedRoundTrip100")
    ->UseRealTime()
    ->MinTime(1.5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRoundTrip)
    ->Name("raw/roundTrip")
    ->UseRealTime()
    ->MinTime(1.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientInFlight)
    ->Name("client/inFlight10k")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInFlight)
    ->Name("raw/inFlight10k")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInFlightBulk)
    ->Name("raw/inFlight10kBulk")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// Keeps the client's connection messages out of the journal and the output.
class QuietSink final : public platform::LogSink {
  public:
    void write(const platform::LogEntry&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    platform::setLogSink(std::make_shared<QuietSink>());
    return bench::runWithRatios(argc, argv,
                                {
                                    {"client/roundTrip", "raw/roundTrip"},
                                    {"client/chainedRoundTrip100", "raw/roundTrip", chainLength},
                                    {"client/inFlight10k", "raw/inFlight10k"},
                                    {"client/inFlight10k", "raw/inFlight10kBulk"},
                                });
}
