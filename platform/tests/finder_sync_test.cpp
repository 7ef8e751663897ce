/*
 * Checks that a FinderSyncController gives back the folders, badges and selection it was told
 * about, and that a MenuItem delivers its action to a target. The tests use controllers of their
 * own, except the one for the shared default, which puts the first default back when it ends.
 */
#include "platform/finder/finder_sync.h"

#include <gtest/gtest.h>

namespace {

using platform::URL;
using platform::appkit::MenuItem;
using platform::finder::FinderSyncController;

TEST(FinderSyncController, KeepsWhatTheExtensionSaid) {
    FinderSyncController c;
    c.setDirectoryURLs({URL::fileURL("/a", true), URL::fileURL("/b", true)});
    EXPECT_EQ(c.directoryURLs(),
              (std::set<URL>{URL::fileURL("/a", true), URL::fileURL("/b", true)}));

    c.setBadgeImage(nullptr, "Up to date", "synced");
    ASSERT_TRUE(c.registeredBadge("synced"));
    EXPECT_EQ(c.registeredBadge("synced")->label, "Up to date");
    EXPECT_FALSE(c.registeredBadge("syncing"));

    // A badge is set by URL but looked up by plain path.
    c.setBadgeIdentifier("synced", URL::fileURL("/a/f"));
    EXPECT_EQ(c.badgeIdentifier("/a/f"), "synced");
    c.setBadgeIdentifier("", URL::fileURL("/a/f"));
    EXPECT_EQ(c.badgeIdentifier("/a/f"), "") << "the empty identifier removes the badge";
}

TEST(FinderSyncController, HandsOutFindersSelection) {
    FinderSyncController c;
    EXPECT_TRUE(c.selectedItemURLs().empty());
    EXPECT_FALSE(c.targetedURL());
    c.setSelection({URL::fileURL("/a/x"), URL::fileURL("/a/y")}, URL::fileURL("/a", true));
    EXPECT_EQ(c.selectedItemURLs(), (std::vector<URL>{URL::fileURL("/a/x"), URL::fileURL("/a/y")}));
    EXPECT_EQ(c.targetedURL(), URL::fileURL("/a", true));
}

TEST(FinderSyncController, DefaultCanBeReplaced) {
    // Kept so that the replacement made below can be undone for later tests in the same process.
    auto first = FinderSyncController::defaultController();
    EXPECT_EQ(first, FinderSyncController::defaultController());
    auto mine = std::make_shared<FinderSyncController>();
    FinderSyncController::setDefault(mine);
    EXPECT_EQ(FinderSyncController::defaultController(), mine);
    FinderSyncController::setDefault(first);
}

// Accepts only "go:" and records the sender's title. What perform returns comes back from
// sendAction, so an item with "other:" reports false although its target is alive.
struct Target : platform::appkit::Responder {
    std::vector<std::string> performed;
    bool perform(const std::string& selector, const MenuItem& sender) override {
        if (selector != "go:") return false;
        performed.push_back(sender.title());
        return true;
    }
};

TEST(MenuItem, SendsItsActionToItsTargetWhileItLives) {
    auto target = std::make_shared<Target>();
    MenuItem go("Go", "go:", "");
    go.setTarget(target);
    EXPECT_TRUE(go.sendAction());
    EXPECT_EQ(target->performed, std::vector<std::string>{"Go"});

    MenuItem other("Other", "other:", "");
    other.setTarget(target);
    EXPECT_FALSE(other.sendAction());

    // This was the only owner, so the target is destroyed while the item still refers to it.
    target.reset();
    EXPECT_FALSE(go.sendAction()) << "the target is held weakly";
}

}  // namespace
