/*
 * Keeps pending changes as a log of put and drop records; replaying it from the start gives the
 * live entries. Opening replays the log, writes a compact copy holding one put per live entry,
 * renames it over the old one and hands an append-only descriptor to the Journal object. From then
 * on puts and drops append under the lock, while the flusher thread and explicit syncs flush the
 * descriptor without holding it. The writing and reading functions share one byte layout, so a
 * change to either needs the same change in the other.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace qeldrive::mount {

namespace {

constexpr const char* fileName = "journal";
constexpr std::uint32_t maxRecord = 1 << 20;

// The common reflected CRC-32, a byte at a time through a table built on the first call:
// "123456789" gives 0xCBF43926.
std::uint32_t crc32(const std::string& data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 and six zero bytes.
void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putString(std::string& out, const std::string& s) {
    putU64(out, s.size());
    out += s;
}

// Reads back what putU64 and putString wrote. `at` never passes the end, so `data.size() - at`
// cannot wrap. Once `ok` is false it stays false, so a caller may read several fields and check it
// once at the end.
struct Reader {
    const std::string& data;
    std::size_t at = 0;
    bool ok = true;
    std::uint64_t u64() {
        if (data.size() - at < 8) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += 8;
        return v;
    }
    std::string string() {
        const std::uint64_t n = u64();
        // Compared with what is left rather than as `at + n`, which a huge damaged length could
        // make wrap.
        if (!ok || data.size() - at < n) {
            ok = false;
            return {};
        }
        std::string s = data.substr(at, n);
        at += n;
        return s;
    }
};

// A record: its length and checksum (4 bytes each, little-endian), then 'P' and an entry, or
// 'D' and a key.
std::string frame(const std::string& payload) {
    std::string out;
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size()), c = crc32(payload);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
    return out + payload;
}

// The order of fields here is the order load reads them in. With all seven strings empty the
// payload is 1 + 8 + 8 + 7 * 8 + 8 = 81 bytes, and the framed record 89.
std::string putRecord(const JournalEntry& e) {
    std::string p = "P";
    putU64(p, e.key);
    putU64(p, (e.created ? 1u : 0u) | (e.hasBase ? 2u : 0u));
    for (const std::string* s :
         {&e.item, &e.parent, &e.name, &e.path, &e.copy, &e.contentVersion, &e.metadataVersion})
        putString(p, *s);
    putU64(p, static_cast<std::uint64_t>(e.since));
    return frame(p);
}

std::string dropRecord(std::uint64_t key) {
    std::string p = "D";
    putU64(p, key);
    return frame(p);
}

// A write may take only part of the data, so it goes on from where the last one ended; an
// interrupted call is simply repeated.
bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the records up to the first torn or damaged one; the live entries in key order.
bool load(const std::filesystem::path& path, std::map<std::uint64_t, JournalEntry>& live,
          std::uint64_t& maxKey, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No journal yet counts as an empty one, so a first open succeeds with no entries.
        if (errno == ENOENT) return true;
        error = "cannot read " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t at = 0;
    while (data.size() - at >= 8) {
        std::uint32_t n = 0, c = 0;
        for (int i = 0; i < 4; ++i) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
            c |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 4 + i]))
                 << (8 * i);
        }
        // The length is checked before the payload is copied, so a damaged one cannot reach past
        // the data. Zero is refused because each payload has at least its type byte, which is read
        // below without another check.
        if (n == 0 || n > maxRecord || data.size() - at - 8 < n) break;
        const std::string payload = data.substr(at + 8, n);
        if (crc32(payload) != c) break;
        at += 8 + n;
        Reader r{payload, 1};
        const std::uint64_t key = r.u64();
        if (!r.ok) break;
        // Dropped keys count too: after a put and a drop of key 5 nothing is live, yet the next
        // key is 6.
        maxKey = std::max(maxKey, key);
        if (payload[0] == 'D') {
            live.erase(key);
            continue;
        }
        if (payload[0] != 'P') break;
        JournalEntry e;
        e.key = key;
        const std::uint64_t flags = r.u64();
        e.created = flags & 1;
        e.hasBase = flags & 2;
        for (std::string* s :
             {&e.item, &e.parent, &e.name, &e.path, &e.copy, &e.contentVersion, &e.metadataVersion})
            *s = r.string();
        e.since = static_cast<std::int64_t>(r.u64());
        if (!r.ok) break;
        // A later put with the same key replaces the earlier one, so an entry changed many times
        // comes back once, as last recorded.
        live[key] = std::move(e);
    }
    return true;
}

}  // namespace

bool Journal::read(const std::filesystem::path& folder, std::vector<JournalEntry>& entries,
                   std::string& error) {
    std::map<std::uint64_t, JournalEntry> live;
    std::uint64_t maxKey = 0;
    if (!load(folder / fileName, live, maxKey, error)) return false;
    for (auto& [key, e] : live)
        entries.push_back(std::move(e));
    return true;
}

// Replays the old log, then replaces it before anything is appended. `entries` is filled only
// after the last step that can return null, so a failed open leaves it as it was.
std::unique_ptr<Journal> Journal::open(const std::filesystem::path& folder,
                                       std::vector<JournalEntry>& entries, std::string& error) {
    std::map<std::uint64_t, JournalEntry> live;
    std::uint64_t maxKey = 0;
    const auto path = folder / fileName;
    if (!load(path, live, maxKey, error)) return nullptr;
    // Written anew with only what is live, and renamed into place: a crash leaves the old one.
    const auto fresh = folder / "journal.new";
    ::unlink(fresh.c_str());
    const int fd =
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::string data;
    std::set<std::uint64_t> keys;
    for (auto& [key, e] : live) {
        data += putRecord(e);
        keys.insert(key);
    }
    // The order matters: the bytes are flushed before the rename, so the journal's name does not
    // come to stand for a file whose contents may still be lost in a crash. The first step that
    // fails stops the rest.
    if (fd < 0 || !writeAll(fd, data) || ::fdatasync(fd) != 0 ||
        ::rename(fresh.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // Appended to from here on.
    ::close(fd);
    const int log = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (log < 0) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    for (auto& [key, e] : live)
        entries.push_back(std::move(e));
    // Keys of an empty journal begin at 1, so 0, the default in JournalEntry, is not handed out.
    return std::unique_ptr<Journal>(new Journal(log, maxKey + 1, std::move(keys)));
}

void Journal::remove(const std::filesystem::path& folder) {
    ::unlink((folder / fileName).c_str());
}

Journal::Journal(int fd, std::uint64_t nextKey, std::set<std::uint64_t> keys)
    : fd_(fd), nextKey_(nextKey), keys_(std::move(keys)) {
    // Started in the body, when the lock, the condition variable and the flags the thread uses are
    // already built.
    flusher_ = std::thread([this] { flushLoop(); });
}

// The descriptor is closed only after the join, since the flusher may be using it outside the
// lock. The last flush covers records the flusher left when it saw `stopping_`.
Journal::~Journal() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notifyAll();
    flusher_.join();
    ::fdatasync(fd_);
    ::close(fd_);
}

std::uint64_t Journal::next() {
    MutexLock lock(mutex_);
    return nextKey_++;
}

bool Journal::append(const std::string& record) {
    if (!writeAll(fd_, record)) return false;
    // Only the first record after a flush began wakes the flusher; those that follow are covered
    // by the same coming flush.
    if (!unsynced_) {
        unsynced_ = true;
        wake_.notifyAll();
    }
    return true;
}

bool Journal::put(const JournalEntry& entry) {
    MutexLock lock(mutex_);
    if (!append(putRecord(entry))) return false;
    // Inserting a key already there changes nothing, so `size` counts live entries, not records
    // written.
    keys_.insert(entry.key);
    return true;
}

void Journal::drop(std::uint64_t key) {
    MutexLock lock(mutex_);
    // An unknown or already dropped key writes nothing, so dropping twice is harmless.
    if (!keys_.erase(key)) return;
    append(dropRecord(key));
}

void Journal::sync() {
    {
        MutexLock lock(mutex_);
        unsynced_ = false;
    }
    // Also when the flusher is on its way: its flush may have begun before the last record.
    ::fdatasync(fd_);
}

std::size_t Journal::size() {
    MutexLock lock(mutex_);
    return keys_.size();
}

// What was appended is on disk within a second: one flush at a time, each covering every record
// before it.
void Journal::flushLoop() {
    mutex_.lock();
    while (!stopping_) {
        if (!unsynced_) {
            wake_.wait(mutex_);
            continue;
        }
        // Cleared before the flush, not after: a record appended while the disk is busy sets it
        // again and gets another round. Clearing it afterwards would lose that request.
        unsynced_ = false;
        // Released during the flush so that `put` and `drop` need not wait for the disk to get the
        // lock.
        mutex_.unlock();
        ::fdatasync(fd_);
        mutex_.lock();
        // At most a few flushes a second, whatever the rate of changes.
        if (!stopping_)
            wake_.waitUntil(mutex_,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    mutex_.unlock();
}

}  // namespace qeldrive::mount
