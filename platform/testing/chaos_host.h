#pragma once
// A host that misbehaves on purpose, on a real Unix socket: it answers each request line through
// a script, and on the way closes connections, truncates, splits and delays lines, answers out of
// order or twice, sends garbage, re-addressed replies and oversized lines, and restarts.
//
// Which faults hit which request is drawn from the seed, the connection's number and the
// request's place on that connection, so a run is reproducible from its seed as far as the
// client's own timing allows (the same request on the same connection meets the same faults).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// How likely each fault is, per request line read (0 never, 1 always). Faults that end a
// connection (close, truncate, oversized, restart) end the handling of that request.
struct Faults {
    double close = 0;      // close the connection instead of answering
    double truncate = 0;   // write a prefix of the answer without its line feed, then close
    double split = 0;      // write the answer in several pieces, with short pauses between
    double delay = 0;      // hold the answer back for a moment, so later answers overtake it
    double duplicate = 0;  // answer twice
    double garbage = 0;    // write a line that is not JSON before the answer
    double readdress = 0;  // also write the answer re-addressed to something nobody asked for
    double oversized = 0;  // write a line longer than any client accepts, instead of answering
    double silence = 0;    // never answer this request
    double restart = 0;    // close every connection and the listener, listen again a moment later
    std::chrono::milliseconds longestDelay{20};  // delays and pauses are at most this long
    std::chrono::milliseconds restartPause{5};   // how long the socket is gone on a restart
    std::size_t oversizedBytes = 8 * 1024 * 1024 + 1;
};

// The protocol side: what a well-behaved host answers.
struct Script {
    // The answer lines (each without its line feed) to one request line; may be empty.
    std::function<std::vector<std::string>(const std::string& request)> answer;
    // `line` re-addressed to a request nobody made (an unknown id, a path never asked about);
    // `random` is drawn from the seed. Without it the fault is skipped.
    std::function<std::string(const std::string& line, std::uint64_t random)> readdress;
};

// Counts since the host started; every field only grows.
struct ChaosStats {
    std::uint64_t connections = 0;  // accepted
    std::uint64_t requests = 0;     // request lines read
    std::uint64_t answers = 0;      // answer lines written whole (duplicates included)
    std::uint64_t closed = 0;
    std::uint64_t truncated = 0;
    std::uint64_t split = 0;
    std::uint64_t delayed = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t garbage = 0;
    std::uint64_t readdressed = 0;
    std::uint64_t oversized = 0;
    std::uint64_t silenced = 0;
    std::uint64_t restarts = 0;
    std::uint64_t faults() const {
        return closed + truncated + split + delayed + duplicated + garbage + readdressed +
               oversized + silenced + restarts;
    }
};

class ChaosHost {
  public:
    static constexpr std::chrono::milliseconds bound{10000};

    // Listens at `path` (which must not exist yet).
    ChaosHost(std::string path, std::uint64_t seed, Faults faults, Script script);
    // Closes every connection and the listener, removes the socket file, and returns only once
    // no write or timer of the host is left running.
    ~ChaosHost();
    ChaosHost(const ChaosHost&) = delete;
    ChaosHost& operator=(const ChaosHost&) = delete;

    const std::string& path() const;
    std::uint64_t seed() const;

    // Faults for request lines read from now on; `Faults{}` makes the host well-behaved (it
    // still finishes what it had started: held-back answers, a pending restart).
    void setFaults(const Faults& faults);

    ChaosStats stats() const;
    // Every request line read, per connection in the order connections were accepted.
    std::vector<std::vector<std::string>> requestsByConnection() const;

    // Wait (bounded) until at least `count` request lines / connections have been seen.
    bool waitRequests(std::uint64_t count, std::chrono::milliseconds wait = bound);
    bool waitConnections(std::uint64_t count, std::chrono::milliseconds wait = bound);
    // Waits (bounded) until nothing the host has started is still pending: no held-back answer,
    // no pause in a split write, no restart under way.
    bool waitQuiet(std::chrono::milliseconds wait = bound);

    // "seed=N" and the counts, for failure messages.
    std::string describe() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
