#pragma once

// POSIX stream sockets on AF_UNIX, as both links use them. Writes never raise SIGPIPE: where the
// system has no SO_NOSIGPIPE, each write asks for that itself.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.h"

namespace platform::posix {

// Bytes of the path area of the links' socket address, terminating zero included. Kept at the
// size the product's target platform has, so a path that works here works there.
inline constexpr std::size_t socketPathArea = 104;
inline constexpr std::size_t maxSocketPathBytes = socketPathArea - 1;

// socket(AF_UNIX, SOCK_STREAM, 0), close-on-exec; -1 on failure.
int socketStream();
// SO_NOSIGPIPE where it exists; elsewhere a no-op (writeSome suppresses the signal).
void setNoSigPipe(int fd);
// Connects to the socket file at `path`; false on failure (an empty path or one longer than
// maxSocketPathBytes included).
bool connectPath(int fd, std::string_view path);
// One read(2)/write(2); the result is theirs (0 at end of stream, -1 on error).
ssize_t readSome(int fd, void* buffer, std::size_t size);
ssize_t writeSome(int fd, const void* data, std::size_t size);
// After a readSome or writeSome that returned -1: true when the descriptor (non-blocking) merely
// had nothing to give or no room right now, or the call was interrupted; try again when it is
// ready. False for a real error.
bool wouldBlock();
void closeFd(int fd);

// What both links do to reach their host: make a socket, refuse a path over
// maxSocketPathBytes, keep writes from raising SIGPIPE, connect. Each link logs the outcome in
// its own words. The connect never waits: a host that does not accept at once (its backlog full)
// is unreachable like one that is not there. The descriptor comes back non-blocking when
// `nonBlocking` is true (the links, which read and write through dispatch sources), blocking
// otherwise.
enum class ConnectOutcome { connected, noSocket, pathTooLong, unreachable };
struct Connected {
    ConnectOutcome outcome;
    int fd = -1;  // only when connected
};
Connected connectStream(std::string_view path, bool nonBlocking = false);
// Makes a descriptor non-blocking; false on failure.
bool setNonBlocking(int fd);

// Bytes for a non-blocking stream socket that it has not taken yet, kept in order: a link writes
// through one so it never waits for its peer to read, and goes on reading meanwhile. Its owner
// watches the descriptor with a write source while anything is left (`pending`) and calls `flush`
// when it fires.
class OutputBuffer {
  public:
    enum class Result {
        drained,  // everything written
        pending,  // the socket is full; the rest waits here
        failed,   // a write failed or wrote nothing: the connection is broken
    };
    // `delaysIdle`: while bytes wait here, waitUntilQueuesIdle counts them as work not yet done
    // (what a process about to end waits for).
    explicit OutputBuffer(bool delaysIdle = false) : delaysIdle_(delaysIdle) {}

    // Queues `bytes` behind what waits and writes what the socket takes now.
    Result write(int fd, std::string bytes);
    // Writes what waits, as far as the socket takes it now.
    Result flush(int fd);
    // Unsent bytes.
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Forgets what waits (the connection is gone).
    void clear();

  private:
    std::deque<std::string> chunks_;
    std::size_t offset_ = 0;  // of the front chunk, already written
    std::size_t size_ = 0;
    const bool delaysIdle_;
    PendingWork pendingWork_;
};

// What a connection does after writing through its OutputBuffer: keeps `source` (watching the
// socket for room) resumed while bytes wait and suspended once all are out. False when the write
// failed: the connection is broken.
bool followOutput(WriteSource& source, OutputBuffer::Result result);

// Writes all of `bytes`, repeating the write for what remains; false as soon as one write
// returns 0 or less (any error, interruption included).
bool writeAll(int fd, std::string_view bytes);
// Waits at most `timeout` for `fd` to be readable (or closed by its peer), or writable when
// `forWriting`: true once it is, false when the time ran out or the wait failed. For tools that
// drive a socket by hand and must never wait on a peer without a bound.
bool waitReady(int fd, bool forWriting, std::chrono::milliseconds timeout);
// Stops reading: the peer's later writes fail.
void shutdownReading(int fd);
// Stops both directions: a write blocked on the descriptor, in any thread, returns at once.
void shutdownStream(int fd);
// True when `path` names a socket file that nobody accepts connections on any more.
bool isStaleSocket(std::string_view path);

// The serving side, for hosts: a listening socket bound at `path` (-1 on failure), and the next
// connection on it (-1 when there is none or it failed). The socket file has mode 0600 whatever
// the process's umask, and is never seen with more; a file already at `path` stays and the call
// fails.
int listenPath(std::string_view path, int backlog = 64);
int acceptConnection(int listenFd);
// The same, telling apart a failure for want of descriptors (the connection stays pending, so a
// level-triggered source on `listenFd` fires again at once).
struct Accepted {
    int fd = -1;
    bool outOfDescriptors = false;
};
Accepted acceptStream(int listenFd);
// The user id of the process at the other end of a connected socket, as the system recorded it
// when the connection was made; none when the system cannot tell.
std::optional<uid_t> peerUid(int fd);
// This process's effective user id.
uid_t effectiveUid();
// A descriptor held in reserve (on /dev/null; -1 on failure): given up, it lets a host that ran
// out of descriptors accept a pending connection only to close it.
int openReserveDescriptor();

}  // namespace platform::posix
