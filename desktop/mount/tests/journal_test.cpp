// The journal file: what was put and not dropped is read back after the process ends without
// closing it, a torn or damaged tail loses only the records in it, and reading compacts.

#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_host.h"

namespace qeldrive::mount {
namespace {

namespace fs = std::filesystem;

// Puts entries into a Journal in a temporary directory, lets the Journal go out of scope, then
// reads the file back and compares. The helper here builds a whole entry from a key and a name, so
// a test can rebuild the same value later and compare it field by field. An odd key gives a
// created entry with an empty item and no base, an even key one with both. The damage test also
// keeps the file's bytes and writes altered copies over it before each read.
JournalEntry entry(std::uint64_t key, const std::string& name) {
    JournalEntry e;
    e.key = key;
    e.created = key % 2 == 1;
    e.item = e.created ? "" : "item-" + name;
    e.parent = "folder";
    e.name = name;
    e.path = "/folder/" + name;
    e.copy = "copy-" + name;
    e.hasBase = !e.created;
    e.contentVersion = "c1";
    e.metadataVersion = "m1";
    e.since = 1700000000 + static_cast<std::int64_t>(key);
    return e;
}

// Keeps the order of the entries, so one comparison checks both which ones survived and how they
// are ordered.
std::vector<std::string> names(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

std::string fileOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators skip no whitespace, so the bytes come back exactly as stored; a file
    // that can't be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class JournalTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    fs::path journal() const { return dir.path() / "journal"; }
};

TEST_F(JournalTest, WhatWasPutAndNotDroppedIsReadBackWithEveryField) {
    std::vector<JournalEntry> none;
    std::string error;
    {
        auto j = Journal::open(dir.path(), none, error);
        ASSERT_TRUE(j) << error;
        EXPECT_TRUE(none.empty());
        for (const char* name : {"a", "b", "c"})
            ASSERT_TRUE(j->put(entry(j->next(), name)));
        // Counts on a new journal handing out keys 1, 2 and 3 in the loop above, so this takes out
        // b.
        j->drop(2);
        JournalEntry renamed = entry(3, "c renamed");
        ASSERT_TRUE(j->put(renamed));  // the same key: replaced
        EXPECT_EQ(j->size(), 2u);
    }
    std::vector<JournalEntry> back;
    ASSERT_TRUE(Journal::read(dir.path(), back, error)) << error;
    ASSERT_EQ(names(back), (std::vector<std::string>{"a", "c renamed"}));
    // Key 1 is odd, so the entry expected has an empty item and hasBase false.
    const JournalEntry want = entry(1, "a");
    const JournalEntry& got = back[0];
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.created, want.created);
    EXPECT_EQ(got.item, want.item);
    EXPECT_EQ(got.parent, want.parent);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.copy, want.copy);
    EXPECT_EQ(got.hasBase, want.hasBase);
    EXPECT_EQ(got.contentVersion, want.contentVersion);
    EXPECT_EQ(got.metadataVersion, want.metadataVersion);
    EXPECT_EQ(got.since, want.since);

    // Opened again: compacted to what is live, and new keys follow the old ones.
    std::vector<JournalEntry> reopened;
    auto j = Journal::open(dir.path(), reopened, error);
    ASSERT_TRUE(j) << error;
    EXPECT_EQ(names(reopened), names(back));
    // Key 3 is still live, so handing it out again would make the next put replace "c renamed".
    EXPECT_GT(j->next(), 3u);
    // Masked to the permission bits and compared for equality, so a bit for group or others fails
    // as surely as a missing owner bit.
    EXPECT_EQ(fs::status(journal()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JournalTest, ATornOrDamagedTailLosesOnlyItsRecords) {
    std::string error;
    {
        std::vector<JournalEntry> none;
        auto j = Journal::open(dir.path(), none, error);
        ASSERT_TRUE(j) << error;
        ASSERT_TRUE(j->put(entry(j->next(), "kept")));
        ASSERT_TRUE(j->put(entry(j->next(), "last")));
    }
    const std::string whole = fileOf(journal());
    const std::size_t lastSize = whole.size() / 2;  // two records of the same size
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = whole;
    // Turns over one bit and leaves the length alone, so only a check of the content can notice
    // it.
    flipped[whole.size() - 3] ^= 0x40;
    const Case cases[] = {
        {"cut inside the last record", whole.substr(0, whole.size() - 5)},
        {"cut inside the last header", whole.substr(0, whole.size() - lastSize + 3)},
        {"a byte of the last record changed", flipped},
        {"garbage after the records", whole + std::string(40, '\xff')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // read. Truncating gives each case a fresh start from its own bytes.
        std::ofstream(journal(), std::ios::binary | std::ios::trunc) << c.bytes;
        std::vector<JournalEntry> back;
        ASSERT_TRUE(Journal::read(dir.path(), back, error)) << error;
        // Only the garbage case is longer than the whole file, and there both records are intact;
        // in the others the last one is lost.
        const std::vector<std::string> want = c.bytes.size() > whole.size()
                                                  ? std::vector<std::string>{"kept", "last"}
                                                  : std::vector<std::string>{"kept"};
        EXPECT_EQ(names(back), want);
    }
}

}  // namespace
}  // namespace qeldrive::mount
