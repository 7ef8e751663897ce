// Which processes the mount never downloads for: names as the kernel and /proc show them.

#include "materialization_policy.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

#include "process.h"

namespace {

using qeldrive::mount::MaterializationPolicy;
using qeldrive::mount::ProcessName;

// Checks which rule, if any, a MaterializationPolicy finds for a process, and how a ProcessName is
// filled for the running test. The table cases give a process as its exe, its command names and
// its arguments, in that order, with the rule expected back or nullopt for no match. Arguments are
// read in a separate step, so a caller can ask needsArguments first and read them only when the
// answer is yes.
struct Case {
    const char* what;
    ProcessName process;
    std::optional<std::string> expected;
};

TEST(MaterializationPolicy, DefaultsKnowThumbnailersAndIndexersByExeCommOrWorker) {
    const MaterializationPolicy policy = MaterializationPolicy::defaults();
    // A rule is compared whole with the exe but by its first 15 bytes with a command name:
    // "tracker-extract" is exactly 15, so it finds "tracker-extract-3". A host:worker rule needs
    // both halves, the host from the process name and the worker from its arguments, which is why
    // kioslave5 with "file" finds nothing.
    const Case cases[] = {
        {"exe", {"gdk-pixbuf-thumbnailer", {"pool-0"}, {}}, "gdk-pixbuf-thumbnailer"},
        // The kernel cuts command names to 15 bytes; the exe may be unreadable.
        {"comm cut to 15", {"", {"gdk-pixbuf-thum"}, {}}, "gdk-pixbuf-thumbnailer"},
        {"leader's comm", {"", {"pool-spawner", "tracker-extract"}, {}}, "tracker-extract-3"},
        {"baloo extractor",
         {"baloo_file_extractor", {"baloo_file_extr"}, {}},
         "baloo_file_extractor"},
        {"baloo", {"baloo_file", {"baloo_file"}, {}}, "baloo_file"},
        {"KF5 thumbnail worker",
         {"kioslave5",
          {"kioslave5"},
          {"/usr/lib/x86_64-linux-gnu/libexec/kf5/kioslave5",
           "/usr/lib/x86_64-linux-gnu/qt5/plugins/kf5/kio/thumbnail.so", "thumbnail",
           "local:/run/user/1000/dolphin.socket"}},
         "kioslave5:thumbnail"},
        {"KF6 thumbnail worker",
         {"kioworker", {}, {"kioworker", "thumbnail.so", "thumbnail"}},
         "kioworker:thumbnail"},
        // Dolphin's own copies go through the file worker of the same host: they download.
        {"KF5 file worker",
         {"kioslave5", {"kioslave5"}, {"kioslave5", "/usr/lib/kf5/kio/kio_file.so", "file"}},
         std::nullopt},
        {"a worker's name as the program's own is not the worker",
         {"thumbnail", {}, {"thumbnail"}},
         std::nullopt},
        {"a viewer", {"eog", {"eog"}, {"eog", "a.png"}}, std::nullopt},
        {"a longer name sharing the first 15 bytes by exe",
         {"gdk-pixbuf-thumbnailer-x", {}, {}},
         std::nullopt},
        {"nothing known", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(policy.match(c.process), c.expected) << c.what;
    // Only a worker host's name calls for its arguments.
    EXPECT_TRUE(policy.needsArguments({"kioslave5", {}, {}}));
    // This one is in the rules, but its name alone settles the match; cat below is in no rule at
    // all.
    EXPECT_FALSE(policy.needsArguments({"gdk-pixbuf-thumbnailer", {}, {}}));
    EXPECT_FALSE(policy.needsArguments({"cat", {"cat"}, {}}));
}

TEST(MaterializationPolicy, RulesAddedClearedAndRefused) {
    MaterializationPolicy policy;
    EXPECT_TRUE(policy.empty());
    EXPECT_EQ(policy.match({"gdk-pixbuf-thumbnailer", {}, {}}), std::nullopt);
    EXPECT_TRUE(policy.add("my-reader"));
    // Adding a rule twice succeeds and still leaves one, as the count below shows.
    EXPECT_TRUE(policy.add("my-reader"));  // once
    EXPECT_EQ(policy.rules().size(), 1u);
    EXPECT_EQ(policy.match({"my-reader", {}, {}}), "my-reader");
    // A rule is a bare name or one host:worker pair, so paths, dot names, an empty half and a
    // second colon are turned down.
    for (const char* bad : {"", ".", "..", "/usr/bin/x", "host:", ":worker", "a:b:c"})
        EXPECT_FALSE(policy.add(bad)) << bad;
    // The refused names left the one good rule as it was.
    EXPECT_EQ(policy.rules().size(), 1u);
    policy.clear();
    EXPECT_EQ(policy.match({"my-reader", {}, {}}), std::nullopt);
}

TEST(MaterializationPolicy, ThisProcessAsProcReadsIt) {
    ProcessName me = qeldrive::mount::processName(::getpid());
    EXPECT_TRUE(me.args.empty());  // read only when asked
    // The test runs on the main thread, whose thread group has the process's own number.
    EXPECT_EQ(me.group, ::getpid());
    // Fills the arguments into the same object.
    qeldrive::mount::readArguments(me);
    EXPECT_EQ(me.exe, "qeldrive_mount_unit_tests");
    ASSERT_FALSE(me.comms.empty());
    // The kernel's cut leaves "qeldrive_mount_", so the test depends on the name its binary is
    // built under.
    EXPECT_EQ(me.comms.front(), std::string("qeldrive_mount_unit_tests").substr(0, 15));
    ASSERT_FALSE(me.args.empty());
    // The first argument is whatever the program was started with, often with a path in front, so
    // only its end is compared.
    EXPECT_TRUE(me.args.front().ends_with("qeldrive_mount_unit_tests"));
    // No process has the number 0 under /proc; the result is an empty name, not an error.
    EXPECT_TRUE(qeldrive::mount::processName(0).exe.empty());
}

}  // namespace
