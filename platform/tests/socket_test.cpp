/*
 * Checks the Unix-domain socket helpers against real sockets: path limits, connect outcomes, stale
 * files, the mode of a listener's file, the peer's user, and a buffer for output that a full
 * socket does not take. The buffer tests share a non-blocking socket pair, where one end writes
 * through the buffer and the other reads on demand. Several tests touch state of the whole
 * process, namely the SIGPIPE disposition, the umask and the idle state of the queues, so they put
 * it back or wait for it to settle first.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace posix = platform::posix;
using namespace std::chrono_literals;
using platform::SerialQueue;

TEST(Socket, WriteToAClosedPeerFailsWithoutRaisingSigpipe) {
    // With the default disposition a SIGPIPE would end the test process.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    posix::setNoSigPipe(fds[0]);
    // With the other end gone, the very next write meets the broken connection, so one byte is
    // enough.
    close(fds[1]);
    char byte = 'x';
    EXPECT_LT(posix::writeSome(fds[0], &byte, 1), 0);
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Socket, PathLengthLimitIs103Bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qds-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on pattern holds the name of the real
    // folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::string dir = pattern + "/";
    // Pads the file name until the whole path has n bytes: with a folder part of 16 bytes, n = 103
    // gives 87 p's. n must not be below the folder's length, or the unsigned subtraction wraps.
    auto pathOf = [&](std::size_t n) { return dir + std::string(n - dir.size(), 'p'); };

    // 103 bytes and the closing zero just fit the 104-byte sun_path of macOS; Linux has room for
    // 108.
    std::string ok = pathOf(103);
    int listener = posix::listenPath(ok);
    ASSERT_GE(listener, 0);
    int fd = posix::socketStream();
    EXPECT_TRUE(posix::connectPath(fd, ok));
    // A Unix-domain connect completes once it is in the backlog, so one thread can connect first
    // and accept afterwards.
    int served = posix::acceptConnection(listener);
    EXPECT_GE(served, 0);
    posix::closeFd(fd);
    posix::closeFd(served);
    posix::closeFd(listener);

    // One byte more is refused on both sides, by listening and by connecting, rather than cut to a
    // shorter path.
    std::string tooLong = pathOf(104);
    EXPECT_EQ(posix::listenPath(tooLong), -1);
    fd = posix::socketStream();
    EXPECT_FALSE(posix::connectPath(fd, tooLong));
    posix::closeFd(fd);
    std::filesystem::remove_all(pattern);
}

// Binds a listener in Linux's abstract namespace under `name` (which starts with a zero byte,
// or is empty for the all-zero address).
int abstractListener(const std::string& name, bool fullLength) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copied by length, because the name may begin with a zero byte, where a string copy would
    // stop.
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length is part of an abstract name. The full size makes all of sun_path count, zero
    // padding included; the short form ends with the last byte of the name, which is 2 + 14 = 16
    // for a name of 14 bytes.
    socklen_t length = fullLength ? sizeof addr : offsetof(sockaddr_un, sun_path) + name.size();
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Socket, EmptyOrZeroLeadingPathsNeverReachTheAbstractNamespace) {
    // The literal with the leading zero needs its length of 14 spelled out, since a string built
    // from the bare pointer would end at that zero.
    struct Case {
        std::string path;
        bool fullLength;
    } cases[] = {{std::string(), true}, {std::string("\0qeldrive-test", 14), false}};
    for (const auto& c : cases) {
        // A real listener sits at the very address the path would turn into if it were copied
        // unchecked. A connect that let it through would therefore succeed, not fail for want of a
        // listener.
        int listener = abstractListener(c.path, c.fullLength);
        ASSERT_GE(listener, 0);
        int fd = posix::socketStream();
        EXPECT_FALSE(posix::connectPath(fd, c.path)) << "connected to an abstract listener";
        EXPECT_EQ(posix::listenPath(c.path), -1);
        posix::closeFd(fd);
        close(listener);
    }
}

TEST(Socket, ConnectFailsWithoutAListener) {
    int fd = posix::socketStream();
    ASSERT_GE(fd, 0);
    // A failed connect leaves closing the descriptor to the caller, here as in the other tests.
    EXPECT_FALSE(posix::connectPath(fd, "/nonexistent/qeldrive/provider.sock"));
    EXPECT_FALSE(posix::connectPath(fd, ""));
    posix::closeFd(fd);
}

// A folder of our own for socket files, removed with everything in it.
struct TempDir {
    TempDir() {
        path = (std::filesystem::temp_directory_path() / "qds-XXXXXX").string();
        // An empty path marks a folder that could not be made. The destructor then removes
        // nothing, and the tests assert on it before they build paths from it.
        if (mkdtemp(path.data()) == nullptr) path.clear();
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
};

// A connected pair, both ends non-blocking: `mine` is written through an OutputBuffer, `peer`
// reads when the test says so.
class Buffered : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(posix::setNonBlocking(fds[0]));
        ASSERT_TRUE(posix::setNonBlocking(fds[1]));
    }
    // Some tests call TearDown and SetUp themselves to get a fresh pair for each case. TearDown
    // has to come first, because SetUp overwrites both descriptors and the old pair would stay
    // open.
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int mine() const { return fds[0]; }
    int peer() const { return fds[1]; }
    void closePeer() {
        close(fds[1]);
        // Marked as closed so that TearDown does not close the number again, which the system may
        // have given to another file by then.
        fds[1] = -1;
    }
    // All the peer can read now.
    std::string peerReads() {
        std::string got;
        char buffer[64 * 1024];
        // Only an interrupted read is tried again. Would-block, end of stream and errors all end
        // the loop with what has come so far, and as the end is non-blocking this never waits.
        for (;;) {
            const ssize_t n = read(peer(), buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return got;
            }
        }
    }
    // Writes lines through `out` until the socket is full; what was written.
    std::string fillThrough(posix::OutputBuffer& out) {
        std::string written;
        // Each line is a little over 1000 bytes, so the bound stands for about 100 MB; a socket
        // that never fills fails the test instead of looping forever.
        for (int i = 0; i < 100'000; ++i) {
            std::string line = "line " + std::to_string(i) + " " + std::string(1000, 'x') + "\n";
            written += line;
            const auto result = out.write(mine(), std::move(line));
            EXPECT_NE(result, posix::OutputBuffer::Result::failed);
            // The last line is part of what is returned although some or all of it still sits in
            // the buffer, so the result can be longer than what the peer is able to read.
            if (result == posix::OutputBuffer::Result::pending) return written;
        }
        ADD_FAILURE() << "the socket never filled";
        return written;
    }
    int fds[2] = {-1, -1};
};

// Lines of varied sizes, each naming its number, `total` bytes or a little more in all: short
// ones, ones of a few KiB, and now and then one bigger than a socket's whole buffer.
std::vector<std::string> variedLines(std::size_t total) {
    std::vector<std::string> lines;
    std::size_t sum = 0;
    for (std::size_t i = 0; sum < total; ++i) {
        std::size_t length = 1 + (i * 7919) % 6000;
        if (i % 10 == 3) length = 1 + i % 7;
        if (i % 97 == 5) length = 700'000;
        std::string line = std::to_string(i) + ":";
        if (line.size() + 1 < length) line.append(length - line.size() - 1, char('a' + i % 26));
        line += '\n';
        sum += line.size();
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST_F(Buffered, WhatTheSocketDoesNotTakeWaitsAndAllArrivesInOrder) {
    using Result = posix::OutputBuffer::Result;
    const std::vector<std::string> lines = variedLines(6 << 20);
    std::string expected;
    for (const std::string& line : lines)
        expected += line;

    posix::OutputBuffer out;
    EXPECT_TRUE(out.empty());
    std::size_t next = 0;
    std::string written;
    // Until the socket is full, each write goes straight through.
    for (; next < lines.size(); ++next) {
        // Counted before the call, since the buffer takes charge of the whole line even when the
        // socket accepts only part of it. The sums of received and waiting bytes below rest on
        // this.
        written += lines[next];
        const Result result = out.write(mine(), lines[next]);
        ASSERT_NE(result, Result::failed);
        if (result == Result::pending) {
            // The line that reported pending has been accepted too. The break skips the loop's own
            // increment, so it is done here; otherwise the line would be written twice.
            ++next;
            break;
        }
        ASSERT_TRUE(out.empty());
    }
    ASSERT_FALSE(out.empty()) << "6 MiB never filled the socket";
    // Later writes queue behind what waits.
    for (std::size_t end = next + 20; next < end && next < lines.size(); ++next) {
        written += lines[next];
        ASSERT_EQ(out.write(mine(), lines[next]), Result::pending);
    }
    EXPECT_EQ(out.write(mine(), ""), Result::pending) << "nothing written, and bytes still wait";

    // The peer reads everything the socket holds; what it has not got yet is what waits here.
    std::string received = peerReads();
    ASSERT_LT(received.size(), written.size());
    // The read has just emptied the socket, so every byte written is either with the peer or still
    // in the buffer, and the two sizes add up exactly.
    EXPECT_EQ(received.size() + out.size(), written.size());

    // The peer reads a socketful at a time while the buffer is flushed and more is written.
    for (int round = 0; round < 1'000'000 && (next < lines.size() || !out.empty()); ++round) {
        const Result flushed = out.flush(mine());
        ASSERT_NE(flushed, Result::failed);
        if (flushed == Result::drained) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(out.size(), 0u);
        } else {
            EXPECT_FALSE(out.empty());
        }
        if (next < lines.size()) {
            written += lines[next];
            ASSERT_NE(out.write(mine(), lines[next]), Result::failed);
            ++next;
        }
        const std::string got = peerReads();
        // What has just come must equal the stretch of written that begins where the received
        // bytes ended. Comparing inside ASSERT_TRUE keeps a failure from printing both strings,
        // which can be very long.
        ASSERT_TRUE(std::string_view(written).substr(received.size(), got.size()) == got)
            << "out of order in round " << round;
        received += got;
        ASSERT_EQ(received.size() + out.size(), written.size()) << "round " << round;
    }
    ASSERT_EQ(next, lines.size());
    // Flushing an empty buffer is no error; it reports drained.
    EXPECT_EQ(out.flush(mine()), Result::drained);
    received += peerReads();
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the peer got other bytes than were written";
    // The same empty write reported pending earlier, while bytes waited. The result tells the
    // state of the buffer after the call, not what became of this one write.
    EXPECT_EQ(out.write(mine(), ""), Result::drained);
}

TEST_F(Buffered, ABrokenConnectionIsReportedWithoutRaisingSigpipe) {
    using Result = posix::OutputBuffer::Result;
    // With the default disposition a SIGPIPE would end the test process.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    enum class Gone { closed, stoppedReading };
    for (Gone gone : {Gone::closed, Gone::stoppedReading}) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(
                std::string(gone == Gone::closed ? "peer closed" : "peer stopped reading") +
                (full ? ", bytes waiting" : ", nothing waiting"));
            // Each combination breaks its connection, so the next one needs a fresh pair.
            TearDown();
            SetUp();
            posix::OutputBuffer out;
            // The buffer has to be filled while the peer is still intact; on a broken connection
            // the writes would fail instead of queueing.
            if (full) fillThrough(out);
            if (gone == Gone::closed) {
                closePeer();
            } else {
                // On Linux a peer that shuts down its reading side makes writes at this end fail
                // with EPIPE, although its descriptor stays open.
                posix::shutdownReading(peer());
            }
            if (full) {
                // A write behind bytes that wait may only queue; the flush the write source
                // then calls for finds the connection broken.
                EXPECT_NE(out.write(mine(), "more\n"), Result::drained);
                EXPECT_EQ(out.flush(mine()), Result::failed);
            } else {
                // With nothing queued ahead, the write goes to the socket itself and meets the
                // break at once, without a flush.
                EXPECT_EQ(out.write(mine(), "hello\n"), Result::failed);
            }
            // After a failure the owner calls clear, and only then does the test expect an empty
            // buffer.
            out.clear();
            EXPECT_TRUE(out.empty());
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(Buffered, ClearingForgetsWhatWaitedAndLaterBytesGoStraightOut) {
    using Result = posix::OutputBuffer::Result;
    posix::OutputBuffer out;
    const std::string written = fillThrough(out);
    // This line is left out of written on purpose: it waits behind the others and must never reach
    // the peer.
    out.write(mine(), "queued behind\n");
    ASSERT_FALSE(out.empty());
    out.clear();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.flush(mine()), Result::drained) << "nothing left to write";

    // Reading does two things here. It shows that the peer got only a leading part of what was
    // written, as clear dropped the rest, and it makes the room that lets the next write go
    // straight out.
    const std::string inSocket = peerReads();
    EXPECT_LT(inSocket.size(), written.size());
    EXPECT_EQ(inSocket, written.substr(0, inSocket.size()));
    EXPECT_EQ(out.write(mine(), "after\n"), Result::drained);
    EXPECT_EQ(peerReads(), "after\n") << "cleared bytes went out after all";
}

TEST_F(Buffered, DelayingIdleHoldsTheQueuesBusyWhileBytesWait) {
    using Result = posix::OutputBuffer::Result;
    // The idle state covers the queues of the whole process, so work from an earlier test would
    // spoil the checks below.
    ASSERT_TRUE(platform::waitUntilQueuesIdle(5s)) << "work left over from elsewhere";
    enum class End { drained, cleared, failedThenCleared, destroyed };
    struct Case {
        const char* name;
        End end;
    } cases[] = {{"drained", End::drained},
                 {"cleared", End::cleared},
                 {"failed, then cleared", End::failedThenCleared},
                 {"destroyed", End::destroyed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // With true, the buffer counts as unfinished work for waitUntilQueuesIdle as long as it
        // holds bytes, although no block is queued anywhere.
        auto out = std::make_unique<posix::OutputBuffer>(true);
        EXPECT_EQ(out->write(mine(), "first\n"), Result::drained);
        EXPECT_TRUE(platform::waitUntilQueuesIdle(5s)) << "nothing waits yet";
        fillThrough(*out);
        // This wait is expected to run out, so it is kept short; the waits that should succeed get
        // 5 seconds.
        EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms));
        switch (c.end) {
            case End::drained: {
                Result result = Result::pending;
                // Each round empties the socket before it flushes, so there is room to write into.
                // A buffer that never drains leaves result at pending and fails the assertion
                // after the loop.
                for (int i = 0; i < 10'000 && result == Result::pending; ++i) {
                    peerReads();
                    result = out->flush(mine());
                    if (result == Result::pending && i == 0) {
                        EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms)) << "still pending";
                    }
                }
                ASSERT_EQ(result, Result::drained);
                break;
            }
            case End::cleared:
                out->clear();
                break;
            // Idle is asked for only after the clear, not straight after the failed flush.
            case End::failedThenCleared:
                closePeer();
                ASSERT_EQ(out->flush(mine()), Result::failed);
                out->clear();
                break;
            case End::destroyed:
                // Destroying a buffer that still holds bytes must give up its hold, or each later
                // wait for idle in this process would time out.
                out.reset();
                break;
        }
        EXPECT_TRUE(platform::waitUntilQueuesIdle(5s));
    }
    // Without it, bytes that wait are nobody's business but the owner's.
    TearDown();
    SetUp();
    // Built without the flag, the buffer holds bytes just the same, but the queues count as idle.
    posix::OutputBuffer plain;
    fillThrough(plain);
    EXPECT_FALSE(plain.empty());
    EXPECT_TRUE(platform::waitUntilQueuesIdle(5s));
}

TEST_F(Buffered, AWriteSourceDrainsTheBufferWhileThePeerReadsAtItsOwnPace) {
    // How the links use the two: write through the buffer on the queue, resume the write source
    // while anything waits, flush when it fires, suspend it once drained.
    using Result = posix::OutputBuffer::Result;
    ASSERT_TRUE(platform::waitUntilQueuesIdle(5s)) << "work left over from elsewhere";
    const std::vector<std::string> lines = variedLines(4 << 20);
    std::string expected;
    for (const std::string& line : lines)
        expected += line;

    // The order of declaration matters. Destruction runs backwards, so the source goes before the
    // flags and the buffer that its handler uses, and the queue goes last.
    SerialQueue queue("test.writer");
    // The test touches the buffer only in work for the queue: the writes, the source's handler and
    // the final checks. That is why it needs no lock, while failed and flushes are atomic because
    // the test's own thread reads them directly.
    posix::OutputBuffer out(true);
    std::atomic<bool> failed{false};
    std::atomic<int> flushes{0};
    platform::WriteSource source(mine(), queue, [&] {
        ++flushes;
        const Result result = out.flush(mine());
        // A socket with room is writable nearly all the time, so the source should run only while
        // bytes wait.
        if (result == Result::drained) source.suspend();
        if (result == Result::failed) failed = true;
    });
    auto written = [&](Result result) {
        // Many writes in a row can report pending, so resume may be called again on a source that
        // already runs, while one suspend is meant to stop it. The test counts on these calls not
        // nesting.
        if (result == Result::pending) source.resume();
        if (result == Result::failed) failed = true;
    };
    for (const std::string& line : lines)
        queue.async([&, line] { written(out.write(mine(), line)); });
    // On a serial queue this empty block runs after all the writes above, so its return means they
    // are done. The peer has read nothing of the 4 MiB yet, so some of it must be waiting.
    queue.sync([] {});
    EXPECT_FALSE(platform::waitUntilQueuesIdle(50ms)) << "bytes wait for the peer";

    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{peer(), POLLIN, 0};
        // The poll gives up after a second, so the loop gets back to its deadline even when
        // nothing arrives.
        if (poll(&readable, 1, 1000) <= 0) continue;
        char buffer[4096];  // small reads: the writer outpaces the reader
        const ssize_t n = read(peer(), buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    EXPECT_FALSE(failed);
    EXPECT_GT(flushes.load(), 0);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the peer got other bytes than were written";
    EXPECT_TRUE(platform::waitUntilQueuesIdle(5s)) << "everything went out";
    // The last checks and the cancel run on the queue as well, so they cannot overlap with a
    // handler that is still running.
    queue.sync([&] {
        EXPECT_TRUE(out.empty());
        source.cancel();
    });
}

// A listener that accepts nobody, with a backlog already full: the connects that filled it stay
// pending until the listener goes.
class FullListener {
  public:
    explicit FullListener(const std::string& path) {
        fd_ = posix::listenPath(path, 0);
        // Non-blocking, so that the accept loop in acceptAll ends when nobody is left instead of
        // waiting for the next client.
        if (fd_ < 0 || !posix::setNonBlocking(fd_)) return;
        // On Linux even a backlog of 0 admits a connection, so the loop connects until one is
        // refused rather than relying on a count.
        for (int i = 0; i < 64; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            if (posix::connectPath(fd, path)) {
                pending_.push_back(fd);
                continue;
            }
            // Saved first, because close may change errno.
            const int error = errno;
            close(fd);
            // For a non-blocking Unix-domain connect, EAGAIN means that the backlog has no room.
            // After any other error full_ stays false, and the test stops at its first check.
            full_ = error == EAGAIN || error == EWOULDBLOCK;
            return;
        }
    }
    ~FullListener() {
        // Comes before the loop, since it adds the accepted ends to pending_ and they need closing
        // too.
        acceptAll();
        for (int fd : pending_)
            close(fd);
        if (fd_ >= 0) close(fd_);
    }
    bool full() const { return full_; }
    // Takes every pending connection, so a connect waiting for room gets it.
    void acceptAll() {
        if (fd_ < 0) return;
        // pending_ ends up with both ends of each connection: those that connected here and those
        // accepted now, including ones from callers that were waiting.
        for (int fd; (fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            pending_.push_back(fd);
    }

  private:
    int fd_ = -1;
    bool full_ = false;
    std::vector<int> pending_;
};

TEST(Socket, AHostWithAFullBacklogIsNeverWaitedFor) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/full.sock";
    FullListener listener(path);
    ASSERT_TRUE(listener.full()) << "the backlog never filled";

    enum class Call { connectBlocking, connectNonBlocking, staleCheck };
    for (Call call : {Call::connectBlocking, Call::connectNonBlocking, Call::staleCheck}) {
        SCOPED_TRACE(call == Call::staleCheck        ? "isStaleSocket"
                     : call == Call::connectBlocking ? "connectStream, blocking"
                                                     : "connectStream, non-blocking");
        // The call runs on a thread of its own, so that one which blocks can be noticed from here.
        // 0 is the right answer for all three: not stale for the check, unreachable for the two
        // connects.
        auto answer = std::async(std::launch::async, [&path, call] {
            if (call == Call::staleCheck) return posix::isStaleSocket(path) ? 1 : 0;
            const posix::Connected c = posix::connectStream(path, call == Call::connectNonBlocking);
            if (c.fd >= 0) posix::closeFd(c.fd);
            return c.outcome == posix::ConnectOutcome::unreachable ? 0 : 1;
        });
        // Reporting alone would not do: get waits for the result, and so does the destructor of a
        // future from std::async. The test would hang on a call that never returns.
        if (answer.wait_for(2s) != std::future_status::ready) {
            // Let the call through so the test ends; it failed all the same.
            listener.acceptAll();
            ADD_FAILURE() << "waited for a host that does not accept";
        }
        EXPECT_EQ(answer.get(), 0)
            << (call == Call::staleCheck ? "a live host taken for stale" : "not unreachable");
    }
}

TEST(Socket, ConnectStreamTellsItsOutcomesApart) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string live = dir.path + "/live.sock";
    const std::string stale = dir.path + "/stale.sock";
    const int listener = posix::listenPath(live);
    ASSERT_GE(listener, 0);
    const int gone = posix::listenPath(stale);
    ASSERT_GE(gone, 0);
    close(gone);  // its socket file stays behind

    using posix::ConnectOutcome;
    // The path that is too long adds the full limit of p's to a folder name, so it exceeds the
    // limit however short the temporary folder's path is.
    struct Case {
        const char* name;
        std::string path;
        ConnectOutcome outcome;
    } cases[] = {
        {"live", live, ConnectOutcome::connected},
        {"stale", stale, ConnectOutcome::unreachable},
        {"missing", dir.path + "/missing.sock", ConnectOutcome::unreachable},
        {"empty", "", ConnectOutcome::unreachable},
        {"too long", dir.path + "/" + std::string(posix::maxSocketPathBytes, 'p'),
         ConnectOutcome::pathTooLong},
    };
    for (const Case& c : cases) {
        for (bool nonBlocking : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nonBlocking ? ", non-blocking" : ", blocking"));
            const posix::Connected connected = posix::connectStream(c.path, nonBlocking);
            EXPECT_EQ(connected.outcome, c.outcome);
            if (c.outcome != ConnectOutcome::connected) {
                // Without a connection there is no descriptor to close, whatever the reason was.
                EXPECT_EQ(connected.fd, -1);
                continue;
            }
            ASSERT_GE(connected.fd, 0);
            const int flags = fcntl(connected.fd, F_GETFL);
            // The caller's choice of mode must hold on the returned descriptor. The connect itself
            // does not wait for a full host in either mode.
            EXPECT_EQ((flags & O_NONBLOCK) != 0, nonBlocking);
            // Close-on-exec is expected in both modes, so a program started later does not inherit
            // the connection.
            EXPECT_NE(fcntl(connected.fd, F_GETFD) & FD_CLOEXEC, 0);
            // Accepting takes this pass's connection off the listener that all passes share. Left
            // there, it would be handed to the next pass in place of its own.
            const int served = posix::acceptConnection(listener);
            ASSERT_GE(served, 0);
            EXPECT_TRUE(posix::writeAll(connected.fd, "ping"));
            char got[4] = {};
            EXPECT_EQ(read(served, got, sizeof got), 4);
            EXPECT_EQ(std::string(got, 4), "ping");
            posix::closeFd(served);
            posix::closeFd(connected.fd);
        }
    }
    close(listener);
}

TEST(Socket, AStaleSocketIsOneNobodyListensOn) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string live = dir.path + "/live.sock";
    const std::string stale = dir.path + "/stale.sock";
    const std::string file = dir.path + "/file";
    const int listener = posix::listenPath(live);
    ASSERT_GE(listener, 0);
    const int gone = posix::listenPath(stale);
    ASSERT_GE(gone, 0);
    // Closing a listener does not remove its socket file. What remains is a socket that refuses
    // connections, which is what stale means here.
    close(gone);
    { std::ofstream(file) << "not a socket"; }

    // Only a socket without a listener is stale. A regular file or a missing path is not, although
    // connecting to either fails as well.
    struct Case {
        const char* name;
        std::string path;
        bool stale;
    } cases[] = {{"live", live, false},
                 {"stale", stale, true},
                 {"regular file", file, false},
                 {"missing", dir.path + "/missing.sock", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posix::isStaleSocket(c.path), c.stale);
    }
    close(listener);
}

namespace posix_tests {

// Sets the process's umask for one scope and puts the old one back.
class ScopedUmask {
  public:
    // umask sets the new mask and returns the old one, so a single call both applies and
    // remembers.
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // directory_iterator promises no order, and a caller compares the result with a whole list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace posix_tests

// Whatever the umask lets through, the socket file is the owner's alone, it is the only thing the
// call leaves in the folder, and a client reaches it. A short name at the end of a long folder path
// (where a private folder's path beside it would be too long for a socket address) included.
TEST(Socket, AListeningSocketFileHasMode0600WhateverTheUmask) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_LT(dir.path.size(), 80u);
    // Makes the folder's path 97 bytes long, whatever the length of the temporary one: 15 bytes,
    // for example, get a slash and 81 d's. With "/s" the socket path has 99 bytes and fits the
    // limit of 103. The check above keeps the subtraction from wrapping.
    const std::string deep = dir.path + "/" + std::string(100 - dir.path.size() - 4, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(deep));
    struct Case {
        const char* what;
        // A mask of 0 shows that no extra permission is left on the file. 0777 strips every bit at
        // creation, so it shows that the owner's bits do not depend on the mask.
        mode_t mask;
        std::string folder;
        std::string name;
    } cases[] = {
        {"umask 0", 0, dir.path, "provider.sock"},
        {"umask 0, no room for a folder's path", 0, deep, "s"},
        {"umask 022", 022, dir.path, "overlay.sock"},
        {"umask 0777", 0777, dir.path, "x.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.folder + "/" + c.name;
        ASSERT_LE(path.size(), posix::maxSocketPathBytes);
        int listener = -1;
        {
            posix_tests::ScopedUmask mask(c.mask);
            listener = posix::listenPath(path);
            // Left as it was: the umask is the whole process's.
            const mode_t after = umask(c.mask);
            EXPECT_EQ(after, c.mask);
        }
        ASSERT_GE(listener, 0) << std::strerror(errno);
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link to a socket elsewhere would not pass
        // for one.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
        EXPECT_EQ(st.st_uid, geteuid());
        // The listing is searched rather than compared as a whole, because the temporary folder
        // also holds the deep folder made above.
        const auto names = posix_tests::entries(c.folder);
        EXPECT_TRUE(std::find(names.begin(), names.end(), c.name) != names.end());
        for (const auto& n : names)
            EXPECT_EQ(n.rfind(".qelsock", 0), std::string::npos) << "left behind: " << n;
        const int fd = posix::socketStream();
        EXPECT_TRUE(posix::connectPath(fd, path));
        const int served = posix::acceptConnection(listener);
        EXPECT_GE(served, 0);
        posix::closeFd(fd);
        if (served >= 0) posix::closeFd(served);
        posix::closeFd(listener);
        // Closing the listener leaves its file behind, so it is removed before the next case.
        std::filesystem::remove(path);
    }
}

// A file already at the path, a live socket or anything else, is left as it is: the call fails.
TEST(Socket, ListeningNeverReplacesAFileAtThePath) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string live = dir.path + "/live.sock";
    const std::string file = dir.path + "/file";
    const int listener = posix::listenPath(live);
    ASSERT_GE(listener, 0);
    { std::ofstream(file) << "not a socket"; }
    struct stat before {};
    // The inode number is kept to compare later: a file unlinked and bound anew at the same path
    // would normally show another one.
    ASSERT_EQ(lstat(live.c_str(), &before), 0);

    EXPECT_EQ(posix::listenPath(live), -1);
    EXPECT_EQ(posix::listenPath(file), -1);
    struct stat after {};
    ASSERT_EQ(lstat(live.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a socket");
    // The live host still answers there; nothing else is left in the folder.
    const int fd = posix::socketStream();
    EXPECT_TRUE(posix::connectPath(fd, live));
    posix::closeFd(fd);
    // The exact list also shows that the two failed calls left no files of their own.
    EXPECT_EQ(posix_tests::entries(dir.path), (std::vector<std::string>{"file", "live.sock"}));
    close(listener);
}

TEST(Socket, PeerUidIsTheConnectingProcesssUser) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Both ends of a socketpair were made by this process, so each must report its effective user.
    for (int fd : fds) {
        const auto uid = posix::peerUid(fd);
        ASSERT_TRUE(uid);
        EXPECT_EQ(*uid, posix::effectiveUid());
    }
    EXPECT_EQ(posix::effectiveUid(), geteuid());
    close(fds[0]);
    close(fds[1]);

    // Over a listening socket, as the host sees its clients.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/peer.sock";
    const int listener = posix::listenPath(path);
    ASSERT_GE(listener, 0);
    const auto client = posix::connectStream(path);
    ASSERT_EQ(client.outcome, posix::ConnectOutcome::connected);
    const int served = posix::acceptConnection(listener);
    ASSERT_GE(served, 0);
    EXPECT_EQ(posix::peerUid(served), std::optional<uid_t>(geteuid()));

    // Not a connected socket: no answer rather than a wrong one.
    const int file = open("/dev/null", O_RDONLY);
    // The first descriptor is open but no socket, the second is no descriptor at all. An empty
    // optional keeps such a failure from being read as a uid, where 0 would mean root.
    EXPECT_FALSE(posix::peerUid(file));
    EXPECT_FALSE(posix::peerUid(-1));
    close(file);
    close(served);
    close(client.fd);
    close(listener);
}

}  // namespace
