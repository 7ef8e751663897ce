/*
 * Runs a socket host that injects faults into its answers, and checks both the bytes a client
 * receives and the host's own counters. Each test gives the host a socket path, a seed, fault
 * rates and, through `echo`, the answers to send, then connects as an ordinary client and writes
 * requests as lines. Tests that need a settled host call `waitRequests` first and `waitQuiet`
 * second, so that quiet refers to requests the host has already taken. Changing the faults on a
 * running host follows the same rule: the earlier request must have been counted first. The
 * tear-down tests instead destroy the host while work is still pending.
 */
#include "chaos_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "fake_host.h"
#include "platform/socket.h"

namespace {

namespace posix = platform::posix;
using std::chrono::milliseconds;
using testsupport::ChaosHost;
using testsupport::ChaosStats;
using testsupport::descriptorsBackTo;
using testsupport::Faults;
using testsupport::openDescriptors;
using testsupport::Script;

// An upper limit and not a delay: the readers below return as soon as they have what they want.
constexpr milliseconds bound{10000};

// Answers every request with "echo:" and the request; re-addressed answers say "other:".
Script echo() {
    Script s;
    s.answer = [](const std::string& request) {
        return std::vector<std::string>{"echo:" + request};
    };
    // Drops the five characters of "echo:", so "echo:r1" becomes "other:r1". A line shorter than
    // five characters would make `substr` throw.
    s.readdress = [](const std::string& line, std::uint64_t) { return "other:" + line.substr(5); };
    return s;
}

// The caller owns the descriptor and must close it; a negative value means there is no connection.
int connectTo(const std::string& path) {
    auto c = posix::connectStream(path);
    return c.fd;
}

// Everything the peer sends until it closes; no value if it has not closed within `wait`.
std::optional<std::string> readToEnd(int fd, milliseconds wait = bound) {
    std::string bytes;
    // One deadline for the whole read: the time left is worked out afresh on each round, so a peer
    // that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = posix::readSome(fd, buf, sizeof buf);
        // End of stream and a read error both count as closed. The result may be an empty string,
        // which callers must tell apart from no value.
        if (n <= 0) return bytes;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// The next `count` whole lines (line feeds removed); fewer if they do not come within `wait`.
std::vector<std::string> readLines(int fd, std::size_t count, milliseconds wait = bound) {
    std::vector<std::string> lines;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (lines.size() < count) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = posix::readSome(fd, buf, sizeof buf);
        // When the peer closes, an unfinished last line in `pending` is dropped.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one. From "echo:r0\necho:r" this takes
        // "echo:r0" and keeps "echo:r" until more arrives.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    return lines;
}

// Each test gets its own fixture and so its own directory. Within a test all hosts share one path,
// so one must be gone before the next starts.
class ChaosHostTest : public ::testing::Test {
  protected:
    std::string socketPath() const { return (dir_.path() / "chaos.sock").string(); }
    testsupport::TempDir dir_;
};

// Sends `count` requests one after the other, each only once the host has finished with the one
// before, and reconnects whenever a fault ended the connection: the same stream every run.
ChaosStats runSequential(const std::string& path, std::uint64_t seed, const Faults& faults,
                         int count) {
    ChaosHost host(path, seed, faults, echo());
    int fd = -1;
    std::uint64_t ended = 0;
    for (int i = 0; i < count; ++i) {
        if (fd < 0) {
            // After a restart fault the host may not be listening yet, so connecting at once could
            // fail.
            EXPECT_TRUE(testsupport::waitListening(path, bound)) << host.describe();
            fd = connectTo(path);
        }
        EXPECT_TRUE(posix::writeAll(fd, "r" + std::to_string(i) + "\n")) << host.describe();
        // The host's request count runs on across connections, so request `i` is the one that
        // brings it to `i` + 1.
        EXPECT_TRUE(host.waitRequests(static_cast<std::uint64_t>(i) + 1)) << host.describe();
        EXPECT_TRUE(host.waitQuiet()) << host.describe();
        auto s = host.stats();
        // The faults that end a connection. Silence is not among them: the answer is missing but
        // the connection goes on. The counters only accumulate, so a changed sum means this
        // request's connection is finished.
        const std::uint64_t nowEnded = s.closed + s.truncated + s.oversized + s.restarts;
        if (nowEnded != ended) {
            ended = nowEnded;
            posix::closeFd(fd);
            fd = -1;
        } else {
            // Keep the socket's buffer from filling up.
            char buf[65536];
            pollfd p{fd, POLLIN, 0};
            // The zero timeout takes only what has already arrived; the host is quiet, so no more
            // of this answer is on its way.
            while (poll(&p, 1, 0) > 0 && posix::readSome(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    if (fd >= 0) posix::closeFd(fd);
    return host.stats();
}

TEST_F(ChaosHostTest, TheSameSeedMeetsTheSameFaults) {
    // A rate of 0.03 gives about four or five hits in 150 chances. The last loop needs every
    // counter above zero, so a change to the seed, the count or a rate can leave a rare kind unmet
    // and fail the test.
    Faults f;
    f.close = 0.03;
    f.truncate = 0.03;
    f.split = 0.2;
    f.delay = 0.2;
    f.duplicate = 0.2;
    f.garbage = 0.2;
    f.readdress = 0.2;
    f.oversized = 0.03;
    f.silence = 0.1;
    f.restart = 0.03;
    // Kept tiny because each request waits for the host to go quiet, so every delay adds to the
    // run time.
    f.longestDelay = milliseconds(2);
    f.restartPause = milliseconds(2);
    f.oversizedBytes = 1000;
    const int count = 150;

    auto first = runSequential(socketPath(), 7, f, count);
    auto again = runSequential(socketPath(), 7, f, count);
    auto other = runSequential(socketPath(), 8, f, count);
    auto counts = [](const ChaosStats& s) {
        return std::vector<std::uint64_t>{s.connections, s.requests,    s.answers,   s.closed,
                                          s.truncated,   s.split,       s.delayed,   s.duplicated,
                                          s.garbage,     s.readdressed, s.oversized, s.silenced,
                                          s.restarts};
    };
    EXPECT_EQ(counts(first), counts(again));
    // Without this, a host that ignored its seed would pass the comparison above.
    EXPECT_NE(counts(first), counts(other));
    EXPECT_EQ(first.requests, static_cast<std::uint64_t>(count));
    // Every kind met at least once in this stream, so the comparison covers them all.
    for (std::uint64_t n : counts(first))
        EXPECT_GT(n, 0u);
}

// One request under one fault that always happens; the client then stops writing and reads
// what the host sent until the host closes.
TEST_F(ChaosHostTest, EachFaultHappensOnTheWire) {
    // The member pointers let one loop switch on a single fault and read the counter that belongs
    // to it.
    struct Case {
        const char* name;
        double Faults::*field;  // null: no fault
        std::uint64_t ChaosStats::*counted;
        std::function<void(const std::string& bytes)> check;
    };
    const std::string answer = "echo:r1";
    const std::size_t big = 50000;  // fits the socket's buffer: the client reads only later
    const std::vector<Case> cases = {
        {"none", nullptr, nullptr, [&](const std::string& b) { EXPECT_EQ(b, answer + "\n"); }},
        {"close", &Faults::close, &ChaosStats::closed,
         [](const std::string& b) { EXPECT_EQ(b, ""); }},
        {"truncate", &Faults::truncate, &ChaosStats::truncated,
         [&](const std::string& b) {
             // A proper prefix: of the seven characters of "echo:r1", between one and six arrive,
             // and no line feed.
             EXPECT_FALSE(b.empty());
             EXPECT_LT(b.size(), answer.size());
             EXPECT_EQ(answer.substr(0, b.size()), b);
         }},
        {"split", &Faults::split, &ChaosStats::split,
         [&](const std::string& b) { EXPECT_EQ(b, answer + "\n"); }},
        {"delay", &Faults::delay, &ChaosStats::delayed,
         [&](const std::string& b) { EXPECT_EQ(b, answer + "\n"); }},
        {"duplicate", &Faults::duplicate, &ChaosStats::duplicated,
         [&](const std::string& b) { EXPECT_EQ(b, answer + "\n" + answer + "\n"); }},
        {"garbage", &Faults::garbage, &ChaosStats::garbage,
         [&](const std::string& b) {
             // The junk is a whole line of its own, ahead of the intact answer, so a client that
             // skips to the line feed can carry on.
             auto nl = b.find('\n');
             ASSERT_NE(nl, std::string::npos);
             EXPECT_EQ(b[0], '}');
             EXPECT_EQ(b.substr(nl + 1), answer + "\n");
         }},
        {"readdress", &Faults::readdress, &ChaosStats::readdressed,
         [&](const std::string& b) { EXPECT_EQ(b, "other:r1\n" + answer + "\n"); }},
        {"oversized", &Faults::oversized, &ChaosStats::oversized,
         [&](const std::string& b) {
             // 50000 bytes and a line feed make 50001, with the first line feed at index 50000: a
             // single line, and no normal answer after it.
             EXPECT_EQ(b.size(), big + 1);
             EXPECT_EQ(b.find('\n'), big);
         }},
        {"silence", &Faults::silence, &ChaosStats::silenced,
         [](const std::string& b) { EXPECT_EQ(b, ""); }},
        {"restart", &Faults::restart, &ChaosStats::restarts,
         [](const std::string& b) { EXPECT_EQ(b, ""); }},
    };
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Faults f;
        // A rate of 1 makes the fault certain, so the outcome does not hang on the seed.
        if (c.field) f.*c.field = 1;
        f.oversizedBytes = big;
        ChaosHost host(socketPath(), seed++, f, echo());
        int fd = connectTo(socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(posix::writeAll(fd, "r1\n"));
        ASSERT_TRUE(host.waitRequests(1)) << host.describe();
        // Quiet comes before the half-close below, so a delayed or split answer is complete before
        // the host sees the end of input. SHUT_WR leaves the reading side open.
        ASSERT_TRUE(host.waitQuiet()) << host.describe();
        ::shutdown(fd, SHUT_WR);
        auto bytes = readToEnd(fd);
        posix::closeFd(fd);
        // No value means the host did not close in time. An empty string is a proper result here:
        // close, silence and restart all expect it.
        ASSERT_TRUE(bytes) << host.describe();
        c.check(*bytes);
        auto s = host.stats();
        // The total must be exactly one, which together with the check below shows that no other
        // kind was counted as well.
        EXPECT_EQ(s.faults(), c.counted ? 1u : 0u) << host.describe();
        if (c.counted) {
            EXPECT_EQ(s.*c.counted, 1u) << host.describe();
        }
    }
}

TEST_F(ChaosHostTest, AfterARestartTheHostListensAgain) {
    Faults f;
    f.restart = 1;
    f.restartPause = milliseconds(20);
    ChaosHost host(socketPath(), 3, f, echo());
    int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(posix::writeAll(fd, "r1\n"));
    auto bytes = readToEnd(fd);
    posix::closeFd(fd);
    // Comparing the optional itself makes a timeout fail too, since no value is not equal to an
    // empty string.
    ASSERT_EQ(bytes, std::string()) << host.describe();
    // With the rate still at 1, the second request would set off another restart instead of being
    // answered.
    host.setFaults(Faults{});
    ASSERT_TRUE(testsupport::waitListening(socketPath(), bound)) << host.describe();
    ASSERT_TRUE(host.waitQuiet()) << host.describe();
    fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(posix::writeAll(fd, "r2\n"));
    EXPECT_EQ(readLines(fd, 1), std::vector<std::string>{"echo:r2"}) << host.describe();
    posix::closeFd(fd);
    EXPECT_EQ(host.stats().restarts, 1u);
}

TEST_F(ChaosHostTest, HeldBackAnswersAreOvertaken) {
    Faults f;
    f.delay = 1;
    f.longestDelay = milliseconds(30);
    ChaosHost host(socketPath(), 11, f, echo());
    int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    std::string requests;
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        requests += "r" + std::to_string(i) + "\n";
        sent.push_back("echo:r" + std::to_string(i));
    }
    // All twenty go out in one write so that their answers are held back together and can pass one
    // another.
    ASSERT_TRUE(posix::writeAll(fd, requests));
    auto lines = readLines(fd, sent.size());
    posix::closeFd(fd);
    // The order must differ, yet the sorted lists must match: nothing lost, repeated or altered.
    // Too few lines would pass this check but fail the sorted one.
    EXPECT_NE(lines, sent) << host.describe();
    std::sort(lines.begin(), lines.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(lines, sent) << host.describe();
}

// One client stops reading while a large answer is being written to it; another is still served.
TEST_F(ChaosHostTest, AClientThatStopsReadingHoldsUpNobodyElse) {
    Faults f;
    f.oversized = 1;
    ChaosHost host(socketPath(), 5, f, echo());
    int stuck = connectTo(socketPath());
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(posix::writeAll(stuck, "r1\n"));
    ASSERT_TRUE(host.waitRequests(1)) << host.describe();
    // Switched off only after the first request has been counted, so that one gets the oversized
    // answer and the second client a normal one.
    host.setFaults(Faults{});
    int other = connectTo(socketPath());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(posix::writeAll(other, "r2\n"));
    EXPECT_EQ(readLines(other, 1), std::vector<std::string>{"echo:r2"}) << host.describe();
    // A zero wait asks for the state right now. It shows that the second client was served while
    // the first write was still stuck, not after it.
    EXPECT_FALSE(host.waitQuiet(milliseconds(0))) << "the big write should still be blocked";
    posix::closeFd(other);
    posix::closeFd(stuck);
}

// The host is torn down with a write blocked on a client that does not read, answers held back,
// and a split answer pausing; none of its descriptors survive it.
TEST_F(ChaosHostTest, TearDownLeavesNoDescriptorBehind) {
    const std::size_t before = openDescriptors();
    // Declared outside the block so that the client ends stay open while the host is destroyed;
    // closing them earlier would free the blocked write.
    int busy = -1, stuck = -1;
    {
        Faults f;
        f.delay = 0.5;
        f.split = 0.5;
        f.longestDelay = milliseconds(200);
        ChaosHost host(socketPath(), 9, f, echo());
        busy = connectTo(socketPath());
        ASSERT_GE(busy, 0);
        std::string requests;
        for (int i = 0; i < 50; ++i)
            requests += "r" + std::to_string(i) + "\n";
        ASSERT_TRUE(posix::writeAll(busy, requests));
        ASSERT_TRUE(host.waitRequests(50)) << host.describe();

        Faults big;
        big.oversized = 1;
        host.setFaults(big);
        stuck = connectTo(socketPath());
        ASSERT_GE(stuck, 0);
        ASSERT_TRUE(posix::writeAll(stuck, "x\n"));
        // The fifty-first request overall, as the count covers both connections.
        ASSERT_TRUE(host.waitRequests(51)) << host.describe();

        // Confirms that work is still pending when the block ends; otherwise the tear-down would
        // have nothing to interrupt.
        EXPECT_FALSE(host.waitQuiet(milliseconds(0)));
    }
    // The test's own two descriptors must go before the count is compared with `before`, which was
    // taken without them.
    posix::closeFd(busy);
    posix::closeFd(stuck);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " open, " << before << " before";
}

TEST_F(ChaosHostTest, TearDownDuringARestartLeavesNoDescriptorBehind) {
    const std::size_t before = openDescriptors();
    int fd = -1;
    {
        Faults f;
        f.restart = 1;
        // Far longer than the test should take: a destructor that sat out the pause instead of
        // cutting it short would hold things up for a minute.
        f.restartPause = milliseconds(60000);
        ChaosHost host(socketPath(), 9, f, echo());
        fd = connectTo(socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(posix::writeAll(fd, "r1\n"));
        ASSERT_TRUE(host.waitRequests(1)) << host.describe();
        EXPECT_FALSE(host.waitQuiet(milliseconds(0))) << "the restart should still be pending";
    }
    posix::closeFd(fd);
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " open, " << before << " before";
}

TEST_F(ChaosHostTest, DescribeNamesTheSeedAndCounts) {
    ChaosHost host(socketPath(), 42, Faults{}, echo());
    EXPECT_EQ(host.seed(), 42u);
    EXPECT_EQ(host.path(), socketPath());
    // The trailing space ends the number, so "seed=420" would not match.
    EXPECT_NE(host.describe().find("seed=42 "), std::string::npos);
    EXPECT_NE(host.describe().find("requests=0"), std::string::npos);
}

}  // namespace
