#pragma once

// POSIX stream sockets on AF_UNIX, as both links use them. Writes never raise SIGPIPE: where the
// system has no SO_NOSIGPIPE, each write asks for that itself.

#include <sys/types.h>
#include <cstddef>
#include <string_view>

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
void closeFd(int fd);

// What both links do to reach their host: make a socket, refuse a path over
// maxSocketPathBytes, keep writes from raising SIGPIPE, connect. Each link logs the outcome in
// its own words.
enum class ConnectOutcome { connected, noSocket, pathTooLong, unreachable };
struct Connected {
    ConnectOutcome outcome;
    int fd = -1;  // only when connected
};
Connected connectStream(std::string_view path);

// Writes all of `bytes`, repeating the write for what remains; false as soon as one write
// returns 0 or less (any error, interruption included).
bool writeAll(int fd, std::string_view bytes);
// Stops reading: the peer's later writes fail.
void shutdownReading(int fd);
// Stops both directions: a write blocked on the descriptor, in any thread, returns at once.
void shutdownStream(int fd);
// True when `path` names a socket file that nobody accepts connections on any more.
bool isStaleSocket(std::string_view path);

// The serving side, for hosts: a listening socket bound at `path` (-1 on failure), and the next
// connection on it (-1 when there is none or it failed).
int listenPath(std::string_view path, int backlog = 64);
int acceptConnection(int listenFd);
// The same, telling apart a failure for want of descriptors (the connection stays pending, so a
// level-triggered source on `listenFd` fires again at once).
struct Accepted {
    int fd = -1;
    bool outOfDescriptors = false;
};
Accepted acceptStream(int listenFd);
// A descriptor held in reserve (on /dev/null; -1 on failure): given up, it lets a host that ran
// out of descriptors accept a pending connection only to close it.
int openReserveDescriptor();

}  // namespace platform::posix
