#include "chaos_host.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/dispatch.h"
#include "platform/socket.h"

namespace testsupport {

namespace posix = platform::posix;

namespace {

// splitmix64: a well-mixed 64-bit value from any input, and a small generator built on it.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

class Draw {
  public:
    explicit Draw(std::uint64_t state) : state_(state) {}
    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // A value in [0, n); 0 when n is 0.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    std::chrono::milliseconds upTo(std::chrono::milliseconds most) {
        return std::chrono::milliseconds(
            static_cast<std::int64_t>(below(static_cast<std::uint64_t>(most.count()) + 1)));
    }

  private:
    std::uint64_t state_;
};

// What one request meets. Drawn all at once, in a fixed order, so the draws that follow (lengths,
// pauses, garbage bytes) come from the same place of the stream whatever the probabilities are.
struct Plan {
    bool restart, close, truncate, oversized, silence, garbage, readdress, duplicate, delay, split;
};

Plan plan(Draw& d, const Faults& f) {
    Plan p{};
    p.restart = d.chance(f.restart);
    p.close = d.chance(f.close);
    p.truncate = d.chance(f.truncate);
    p.oversized = d.chance(f.oversized);
    p.silence = d.chance(f.silence);
    p.garbage = d.chance(f.garbage);
    p.readdress = d.chance(f.readdress);
    p.duplicate = d.chance(f.duplicate);
    p.delay = d.chance(f.delay);
    p.split = d.chance(f.split);
    return p;
}

// Starts with a closing brace, so no reader can take it for JSON; the rest is any bytes but a
// line feed, invalid UTF-8 and zero bytes included.
std::string garbageLine(Draw& d) {
    std::string line = "}";
    const auto length = 1 + d.below(48);
    for (std::uint64_t i = 0; i < length; ++i) {
        auto byte = static_cast<char>(d.below(256));
        line.push_back(byte == '\n' ? '\0' : byte);
    }
    return line;
}

}  // namespace

// One accepted connection. Reading happens on the host queue; writes happen on the connection's
// own writer queue, in order, so a client that stops reading holds up nobody else and the pieces
// of one answer never have another answer's bytes between them.
//
// A connection the host is done with keeps being read (and what comes is thrown away) until its
// last write is out: a client blocked writing its own requests reads nothing, and a host that
// stopped reading while writing to it would wait for it forever.
struct ChaosConnection {
    ChaosConnection(int f, std::uint64_t n)
        : fd(f), number(n), writer(std::make_unique<platform::SerialQueue>("chaos.writer")) {}

    const int fd;  // closed on the host queue, once the writer has written its last
    const std::uint64_t number;

    // Host queue only.
    std::unique_ptr<platform::ReadSource> source;
    std::string pending;
    std::uint64_t index = 0;
    bool ended = false;  // requests are no longer answered; the close is queued on the writer

    std::unique_ptr<platform::SerialQueue> writer;
    std::atomic<bool> dead{false};  // writes are abandoned, pauses cut short
    std::atomic<bool> done{false};  // the descriptor is closed: the writer may be let go
    std::mutex mutex;
    std::condition_variable wake;
    bool open = true;  // guarded by mutex: the descriptor may still be shut down

    // Writer queue only.
    bool write(std::string_view bytes) { return !dead && posix::writeAll(fd, bytes); }
    void pause(std::chrono::milliseconds length) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, length, [&] { return dead.load(); });
    }
    // Host queue.
    void close() {
        if (source) source->cancel();
        source.reset();
        {
            std::lock_guard lock(mutex);
            if (open) posix::closeFd(fd);
            open = false;
        }
        done = true;
    }
    // Any thread: a write blocked on the descriptor returns at once, a pause ends.
    void kill() {
        dead = true;
        {
            std::lock_guard lock(mutex);
            if (open) posix::shutdownStream(fd);
        }
        wake.notify_all();
    }
};

using Connection = std::shared_ptr<ChaosConnection>;

// What goes out for one request, in pieces with pauses between them.
struct Outgoing {
    std::vector<std::string> pieces;
    std::vector<std::chrono::milliseconds> pauses;  // after each piece but the last
    std::uint64_t answerLines = 0;
};

struct ChaosHost::State {
    State(std::string p, std::uint64_t s, Faults f, Script sc)
        : path(std::move(p)), seed(s), script(std::move(sc)), faults(f) {}

    const std::string path;
    const std::uint64_t seed;
    const Script script;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Faults faults;
    ChaosStats stats;
    std::vector<std::vector<std::string>> requests;
    std::uint64_t pending = 0;  // held-back answers, queued writes, a restart under way

    // Host queue only.
    int listenFd = -1;
    std::unique_ptr<platform::ReadSource> listenSource;
    std::vector<Connection> connections;  // until closed and their writers let go
    bool stopping = false;

    std::unique_ptr<platform::SerialQueue> queue;

    void count(std::uint64_t ChaosStats::*field, std::uint64_t n = 1) {
        {
            std::lock_guard lock(mutex);
            stats.*field += n;
        }
        changed.notify_all();
    }
    void begin() {
        std::lock_guard lock(mutex);
        ++pending;
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            --pending;
        }
        changed.notify_all();
    }

    bool listen() {
        listenFd = posix::listenPath(path);
        if (listenFd < 0) return false;
        listenSource =
            std::make_unique<platform::ReadSource>(listenFd, *queue, [this] { onAcceptable(); });
        listenSource->resume();
        return true;
    }

    void stopListening() {
        if (listenSource) listenSource->cancel();
        listenSource.reset();
        if (listenFd >= 0) posix::closeFd(listenFd);
        listenFd = -1;
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }

    // Writers of closed connections are let go here, on the host queue, never by themselves;
    // while the host is being torn down, its destructor does that.
    void reap() {
        if (stopping) return;
        std::erase_if(connections, [](const Connection& c) {
            if (!c->done) return false;
            c->writer.reset();
            return true;
        });
    }

    void onAcceptable() {
        reap();
        int fd = posix::acceptConnection(listenFd);
        if (fd < 0) return;
        std::uint64_t number;
        {
            std::lock_guard lock(mutex);
            number = stats.connections++;
            requests.emplace_back();
        }
        changed.notify_all();
        auto c = std::make_shared<ChaosConnection>(fd, number);
        c->source = std::make_unique<platform::ReadSource>(
            fd, *queue, [this, weak = std::weak_ptr<ChaosConnection>(c)] {
                if (auto conn = weak.lock()) onReadable(conn);
            });
        c->source->resume();
        connections.push_back(std::move(c));
    }

    void onReadable(const Connection& c) {
        char buf[65536];
        ssize_t n = posix::readSome(c->fd, buf, sizeof buf);
        if (n <= 0) {
            // Nothing more will come; the descriptor stays for the writes still queued.
            c->source->cancel();
            c->source.reset();
            finish(c);
            return;
        }
        if (c->ended) return;
        c->pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; !c->ended && (nl = c->pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            std::string line = c->pending.substr(start, nl - start);
            {
                std::lock_guard lock(mutex);
                requests[c->number].push_back(line);
            }
            handle(c, line);
            // Counted once handled, so a caller that saw the count and then waits for quiet
            // also waits for whatever this request started.
            count(&ChaosStats::requests);
        }
        if (!c->ended) c->pending.erase(0, start);
    }

    // Answers no more requests on `c`, and closes it once what is already queued on its writer
    // has been written.
    void finish(const Connection& c) {
        if (c->ended) return;
        c->ended = true;
        c->pending.clear();
        queueOnWriter(c, [this, c] {
            begin();
            queue->async([this, c] {
                c->close();
                end();
            });
        });
    }

    // Closes `c` at once: writes under way or queued are abandoned.
    void abort(const Connection& c) {
        c->kill();
        finish(c);
    }

    void queueOnWriter(const Connection& c, platform::Task task) {
        begin();
        c->writer->async([this, task = std::move(task)]() mutable {
            task();
            end();
        });
    }

    void send(const Connection& c, Outgoing out) {
        queueOnWriter(c, [this, c, out = std::move(out)] {
            for (std::size_t i = 0; i < out.pieces.size(); ++i) {
                if (i > 0) c->pause(out.pauses[i - 1]);
                if (!c->write(out.pieces[i])) return;
            }
            if (out.answerLines) count(&ChaosStats::answers, out.answerLines);
        });
    }

    void restart(std::chrono::milliseconds pause) {
        count(&ChaosStats::restarts);
        begin();
        for (auto& c : connections)
            abort(c);
        stopListening();
        relistenAfter(pause);
    }

    void relistenAfter(std::chrono::milliseconds pause) {
        queue->asyncAfter(std::chrono::duration<double>(pause).count(), [this, pause] {
            if (stopping) return end();
            // A path still taken (by someone else's socket) is tried again a moment later.
            if (!listen()) return relistenAfter(pause);
            end();
        });
    }

    void handle(const Connection& c, const std::string& line) {
        Faults f;
        {
            std::lock_guard lock(mutex);
            f = faults;
        }
        Draw d(mix(mix(mix(seed) ^ c->number) ^ c->index++));
        const Plan p = plan(d, f);
        std::vector<std::string> answer;
        if (script.answer) answer = script.answer(line);

        if (p.restart) return restart(f.restartPause);
        if (p.close) {
            count(&ChaosStats::closed);
            return finish(c);
        }
        if (p.truncate) {
            count(&ChaosStats::truncated);
            const std::string first = answer.empty() ? std::string() : answer.front();
            // At least one byte when there is one, never the whole line.
            const std::size_t length =
                first.size() < 2 ? first.size() : 1 + d.below(first.size() - 1);
            if (length > 0) send(c, Outgoing{{first.substr(0, length)}, {}, 0});
            return finish(c);
        }
        if (p.oversized) {
            count(&ChaosStats::oversized);
            std::string big(f.oversizedBytes, 'x');
            big.push_back('\n');
            send(c, Outgoing{{std::move(big)}, {}, 0});
            return finish(c);
        }
        if (p.silence) return count(&ChaosStats::silenced);

        std::string bytes;
        if (p.garbage) {
            count(&ChaosStats::garbage);
            bytes += garbageLine(d) + '\n';
        }
        if (p.readdress && script.readdress && !answer.empty()) {
            count(&ChaosStats::readdressed);
            for (const auto& a : answer)
                bytes += script.readdress(a, d.next()) + '\n';
        }
        Outgoing out;
        for (const auto& a : answer)
            bytes += a + '\n';
        out.answerLines = answer.size();
        if (p.duplicate && !answer.empty()) {
            count(&ChaosStats::duplicated);
            for (const auto& a : answer)
                bytes += a + '\n';
            out.answerLines *= 2;
        }
        if (bytes.empty()) return;

        if (p.split && bytes.size() >= 2) {
            count(&ChaosStats::split);
            std::vector<std::size_t> cuts;
            const auto extra = 1 + d.below(3);
            for (std::uint64_t i = 0; i < extra; ++i)
                cuts.push_back(1 + d.below(bytes.size() - 1));
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            std::size_t from = 0;
            for (std::size_t cut : cuts) {
                out.pieces.push_back(bytes.substr(from, cut - from));
                out.pauses.push_back(
                    std::max(d.upTo(f.longestDelay), std::chrono::milliseconds(1)));
                from = cut;
            }
            out.pieces.push_back(bytes.substr(from));
        } else {
            out.pieces.push_back(std::move(bytes));
        }

        if (p.delay) {
            count(&ChaosStats::delayed);
            begin();
            const auto wait = std::max(d.upTo(f.longestDelay), std::chrono::milliseconds(1));
            queue->asyncAfter(std::chrono::duration<double>(wait).count(),
                              [this, c, out = std::move(out)]() mutable {
                                  if (!c->ended) send(c, std::move(out));
                                  end();
                              });
            return;
        }
        send(c, std::move(out));
    }
};

ChaosHost::ChaosHost(std::string path, std::uint64_t seed, Faults faults, Script script)
    : state_(std::make_shared<State>(std::move(path), seed, faults, std::move(script))) {
    state_->queue = std::make_unique<platform::SerialQueue>("chaos.host");
    bool listening = false;
    state_->queue->sync([&] { listening = state_->listen(); });
    if (!listening) {
        state_->queue.reset();
        throw std::runtime_error("cannot listen at " + state_->path);
    }
}

ChaosHost::~ChaosHost() {
    State& s = *state_;
    std::vector<Connection> all;
    s.queue->sync([&] {
        s.stopping = true;
        for (auto& c : s.connections)
            s.abort(c);
        s.stopListening();
        all = s.connections;
    });
    // Every socket is shut down, so each writer ends at once; its last task hands the close to
    // the host queue, which is still there to run it.
    for (auto& c : all)
        c->writer.reset();
    // Releasing the host queue runs those closes; held-back answers and a pending re-listen are
    // timers of that queue, and go with it.
    s.queue.reset();
}

const std::string& ChaosHost::path() const {
    return state_->path;
}

std::uint64_t ChaosHost::seed() const {
    return state_->seed;
}

void ChaosHost::setFaults(const Faults& faults) {
    std::lock_guard lock(state_->mutex);
    state_->faults = faults;
}

ChaosStats ChaosHost::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

std::vector<std::vector<std::string>> ChaosHost::requestsByConnection() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

bool ChaosHost::waitRequests(std::uint64_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, wait, [&] { return state_->stats.requests >= count; });
}

bool ChaosHost::waitConnections(std::uint64_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, wait, [&] { return state_->stats.connections >= count; });
}

bool ChaosHost::waitQuiet(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, wait, [&] { return state_->pending == 0; });
}

std::string ChaosHost::describe() const {
    const ChaosStats s = stats();
    std::ostringstream out;
    out << "seed=" << state_->seed << " connections=" << s.connections << " requests=" << s.requests
        << " answers=" << s.answers << " faults=" << s.faults() << " (closed=" << s.closed
        << " truncated=" << s.truncated << " split=" << s.split << " delayed=" << s.delayed
        << " duplicated=" << s.duplicated << " garbage=" << s.garbage
        << " readdressed=" << s.readdressed << " oversized=" << s.oversized
        << " silenced=" << s.silenced << " restarts=" << s.restarts << ")";
    return out.str();
}

}  // namespace testsupport
