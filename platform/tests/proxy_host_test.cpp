#include "proxy_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "attacker.h"
#include "fake_host.h"
#include "platform/socket.h"

namespace testsupport {
// For test names and messages: the mode's name.
void PrintTo(ProxyHost::Mode mode, std::ostream* os) {
    *os << (mode == ProxyHost::Mode::faithful ? "faithful" : "blocking");
}
}  // namespace testsupport

namespace {

namespace posix = platform::posix;
using std::chrono::milliseconds;
using testsupport::FakeHost;
using testsupport::ProxyHost;

constexpr milliseconds bound{10000};

// Reads until `lines` line feeds have come; what came, or none when they did not come within
// `wait` or the connection ended first.
std::optional<std::string> readLines(int fd, std::size_t lines, milliseconds wait = bound) {
    std::string bytes;
    std::size_t feeds = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (feeds < lines) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = posix::readSome(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        feeds += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

struct Connection {
    explicit Connection(const std::string& path, bool nonBlocking = false)
        : fd(posix::connectStream(path, nonBlocking).fd) {}
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// An upstream host that answers every line with "echo:" and the line, and goes on reading while
// its answers wait; a proxy in front of it.
class Proxy : public ::testing::TestWithParam<ProxyHost::Mode> {
  protected:
    void SetUp() override {
        upstream.setResponder([](const std::string& line) { return "echo:" + line + "\n"; });
    }
    std::string path() const { return (dir.path() / "proxy.sock").string(); }

    testsupport::TempDir dir;
    FakeHost upstream{(dir.path() / "upstream.sock").string()};
};

TEST_P(Proxy, ForwardsBothWaysByteForByteAndListensPrivately) {
    ProxyHost proxy(path(), upstream.path(), GetParam());
    ASSERT_TRUE(proxy.listening());
    EXPECT_EQ(testsupport::permissionBits(path()), 0600u);
    Connection c(path());
    ASSERT_GE(c.fd, 0);
    // Lines split across writes and several lines in one write.
    ASSERT_TRUE(posix::writeAll(c.fd, "fir"));
    ASSERT_TRUE(posix::writeAll(c.fd, "st\nsecond\nthird\n"));
    EXPECT_EQ(readLines(c.fd, 3), "echo:first\necho:second\necho:third\n");
    EXPECT_EQ(upstream.received(), "first\nsecond\nthird\n");
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_EQ(proxy.answered(), 0u);
}

TEST_P(Proxy, TheHookAnswersInsteadOfForwarding) {
    const std::string big(70000, 'x');
    ProxyHost proxy(path(), upstream.path(), GetParam(),
                    [&](const std::string& line) -> std::optional<std::string> {
                        if (line.rfind("not json", 0) == 0) return big + "\n";
                        return std::nullopt;
                    });
    ASSERT_TRUE(proxy.listening());
    Connection c(path());
    ASSERT_GE(c.fd, 0);
    // One at a time: an answer of the hook does not wait for upstream's earlier replies.
    ASSERT_TRUE(posix::writeAll(c.fd, "before\n"));
    EXPECT_EQ(readLines(c.fd, 1), "echo:before\n");
    ASSERT_TRUE(posix::writeAll(c.fd, "not json at all\n"));
    const auto answer = readLines(c.fd, 1);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer == big + "\n") << answer->size() << " bytes";
    ASSERT_TRUE(posix::writeAll(c.fd, "after\n"));
    EXPECT_EQ(readLines(c.fd, 1), "echo:after\n");
    EXPECT_EQ(upstream.received(), "before\nafter\n");
    EXPECT_EQ(proxy.answered(), 1u);
}

TEST_P(Proxy, ClosingTheClientEndsTheUpstreamConnection) {
    ProxyHost proxy(path(), upstream.path(), GetParam());
    {
        Connection c(path());
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(posix::writeAll(c.fd, "one\n"));
        EXPECT_EQ(readLines(c.fd, 1), "echo:one\n");
    }
    EXPECT_TRUE(upstream.waitPeerClosed(bound));
}

// A client that writes far more than any socket holds before it reads anything: the faithful
// proxy takes all of it (and every answer arrives once the client reads), the blocking one stops
// reading once the client's side is full of answers and the client's writes stall. Either way
// the proxy goes at once when destroyed.
TEST_P(Proxy, KeepsReadingAWritingClientOnlyWhenFaithful) {
    const bool faithful = GetParam() == ProxyHost::Mode::faithful;
    auto proxy = std::make_unique<ProxyHost>(path(), upstream.path(), GetParam());
    Connection c(path(), /*nonBlocking=*/true);
    ASSERT_GE(c.fd, 0);
    const std::string line(99, 'r');
    const std::size_t lines = 20000;  // 2 MB out, a little more back: far more than sockets hold
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += line + "\n";
    std::size_t written = 0;
    bool stalled = false;
    while (written < out.size()) {
        const ssize_t n = posix::writeSome(c.fd, out.data() + written, out.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && posix::wouldBlock()) << "the write failed";
        // The blocking proxy is expected to stop for good; a second is plenty for the faithful
        // one to take more, which it does at once.
        pollfd p{c.fd, POLLOUT, 0};
        if (::poll(&p, 1, faithful ? static_cast<int>(bound.count()) : 1000) == 0) {
            stalled = true;
            break;
        }
    }
    if (faithful) {
        EXPECT_FALSE(stalled) << written << " of " << out.size() << " bytes taken";
        // Tens of thousands of answers: room for a sanitizer's pace.
        auto back = readLines(c.fd, lines, 6 * bound);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->size(), lines * (line.size() + 6));
    } else {
        EXPECT_TRUE(stalled);
        EXPECT_LT(written, out.size());
    }
    proxy.reset();  // with the client still connected and not reading
}

INSTANTIATE_TEST_SUITE_P(Modes, Proxy,
                         ::testing::Values(ProxyHost::Mode::faithful, ProxyHost::Mode::blocking),
                         [](const auto& info) {
                             return info.param == ProxyHost::Mode::faithful ? "faithful"
                                                                            : "blocking";
                         });

TEST(ProxyHostAlone, WithoutUpstreamAConnectionIsClosed) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "proxy.sock").string();
    ProxyHost proxy(path, (dir.path() / "nobody.sock").string(), ProxyHost::Mode::faithful);
    ASSERT_TRUE(proxy.listening());
    Connection c(path);
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(readLines(c.fd, 1), std::nullopt);  // the connection ends without a byte
    EXPECT_EQ(proxy.connections(), 1u);
}

}  // namespace
