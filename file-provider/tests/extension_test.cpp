/*
 * Creates FileProviderExtension against a fake host and checks how it finds the socket, what the
 * hello reply does to its writable flag, and how it lets go of a waiting hello. Creation looks up
 * the group container, points the client at the socket and sends hello by itself. The flag starts
 * out true and changes only when the reply is handled, so tests call settle before they read the
 * final value. Tests that need a waiting hello start the host with an empty reply and answer by
 * hand or not at all.
 */
#include "qelfiles/extension.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_host.h"
#include "platform/log.h"
#include "replies.h"

namespace {

using namespace std::chrono_literals;
using platform::Bundle;
using platform::FileManager;
using providerkit::ProviderFailure;
using providerkit::ProviderReply;
using qelfiles::FileProviderExtension;
using testsupport::FakeHost;
using testsupport::requestId;
namespace request = providerkit::request;

// Serves as the directory name of the container and as the group in both property lists; the
// lookup succeeds when they agree.
constexpr const char* group = "group.com.quorvane.drive";

// The value goes in as it is, so it has to be whole key and value pairs. An empty one gives a
// valid list with no keys, which the cases without a group use.
std::string plistDict(const std::string& value) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + value +
           "</dict></plist>";
}
const std::string groupValue =
    "<key>QelDriveAppGroup</key><string>" + std::string(group) + "</string>";
const std::string entitled =
    plistDict("<key>com.apple.security.application-groups</key><array><string>" +
              std::string(group) + "</string></array>");

// Starts with a bundle that names its group and is entitled to it; a test may replace the bundle
// before calling start. The host is not started here, so the tests without a group run with none.
class ExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = Bundle::fromPropertyLists(plistDict(groupValue), entitled);
        container = dir.path() / group;
    }

    // A host whose hello answer is `helloTail` (the reply without its leading `{"id":N,`), and
    // which answers anything else with ok.
    void startHost(std::string helloTail) {
        std::filesystem::create_directories(container);
        host = std::make_unique<FakeHost>((container / "provider.sock").string());
        host->setResponder([tail = std::move(helloTail)](const std::string& line) -> std::string {
            if (line.find(R"("op":"hello")") != std::string::npos) {
                // An empty string makes the host stay silent, which leaves the hello waiting at
                // the client.
                if (tail.empty()) return "";
                return "{\"id\":" + std::to_string(requestId(line)) + "," + tail + "\n";
            }
            return testsupport::okReply(line);
        });
    }

    // The domain serves as both identifier and display name. The file manager is rooted in the
    // temporary directory, so the group container resolves to the directory the host uses.
    std::shared_ptr<FileProviderExtension> start(const std::string& domain) {
        return FileProviderExtension::create({domain, domain}, bundle,
                                             FileManager(bundle, dir.path()));
    }

    // Replies come back in order on the one connection: once a later request is answered, the
    // hello reply before it has been handled.
    void settle(const std::shared_ptr<FileProviderExtension>& ext) {
        // Shared with the handler, which may still run after the wait below has given up.
        auto done = std::make_shared<std::promise<void>>();
        ext->client()->call(request::anchor(ext->domain().identifier),
                            [done](ProviderReply) { done->set_value(); });
        // A failed ASSERT leaves this helper only; the test that called it runs on with the
        // failure recorded.
        ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
    }

    testsupport::TempDir dir;
    platform::LogCapture logs;
    Bundle bundle;
    std::filesystem::path container;
    std::unique_ptr<FakeHost> host;
};

TEST_F(ExtensionTest, FindsTheSocketInTheGroupContainerAndSaysHello) {
    startHost(R"("ok":true,"domains":[]})");
    auto ext = start("D");
    ASSERT_TRUE(ext->group());
    EXPECT_EQ(*ext->group(), container);
    EXPECT_EQ(ext->client()->path(), (container / "provider.sock").string());
    // Hello is the first request on a new client, so its id is 1.
    EXPECT_EQ(host->nextLine(), R"({"id":1,"op":"hello","version":1})");
    EXPECT_TRUE(logs.messages("extension").empty()) << "construction logs nothing";
    // The hello reply is handled before the test ends: read while the process exits, it would be
    // decoded after the static objects the JSON reader needs are gone.
    settle(ext);
    ext->invalidate();
}

// The two property lists a bundle is made from: the info list that names the group and the
// entitlements that allow it. Each case spoils one of them.
struct NoGroupCase {
    const char* name;
    std::string info;
    std::string entitlements;
};

class ExtensionWithoutGroup : public ExtensionTest,
                              public ::testing::WithParamInterface<NoGroupCase> {};

TEST_P(ExtensionWithoutGroup, UsesTheEmptyPathAndStaysWritable) {
    bundle = Bundle::fromPropertyLists(GetParam().info, GetParam().entitlements);
    auto ext = start("D");
    EXPECT_FALSE(ext->group());
    EXPECT_EQ(ext->client()->path(), "");
    // The hello call has run once the client's queue has moved past it.
    ext->client()->inspect([](std::int64_t nextId, std::size_t waiting, bool connected) {
        // Ids start at 1, so a next id of 1 means that hello failed before it used one up. Nothing
        // is left waiting for an answer either.
        EXPECT_EQ(nextId, 1);
        EXPECT_EQ(waiting, 0u);
        EXPECT_FALSE(connected);
    });
    EXPECT_TRUE(ext->writable());
    // One line in all: the hello tried once and was not repeated.
    EXPECT_EQ(logs.messages("client"), std::vector<std::string>{"host not reachable"});
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, ExtensionWithoutGroup,
    ::testing::Values(NoGroupCase{"KeyAbsent", plistDict(""), entitled},
                      NoGroupCase{"KeyNotAString",
                                  plistDict("<key>QelDriveAppGroup</key><integer>7</integer>"),
                                  entitled},
                      NoGroupCase{"GroupNotEntitled", plistDict(groupValue), plistDict("")}),
    [](const auto& i) { return std::string(i.param.name); });

struct HelloCase {
    const char* name;
    std::string reply;  // after `{"id":N,`
    // The expected writable flag of the extensions for domains A, B and C.
    bool forA, forB, forC;
};

class HelloReply : public ExtensionTest, public ::testing::WithParamInterface<HelloCase> {};

// One reply is given to three extensions, and each picks out the entry for its own domain. Each
// has its own connection, so each has to be settled by itself.
TEST_P(HelloReply, SettlesWritablePerDomain) {
    startHost(GetParam().reply);
    auto a = start("A");
    auto b = start("B");
    auto c = start("C");
    for (auto* ext : {&a, &b, &c})
        settle(*ext);
    EXPECT_EQ(a->writable(), GetParam().forA);
    EXPECT_EQ(b->writable(), GetParam().forB);
    EXPECT_EQ(c->writable(), GetParam().forC);
}

// A domain without an entry stays writable, and names are compared by case, so a does not touch A.
// With two entries for A, false and then true, the first one holds. The ok field is not consulted:
// a failed reply that lists C still makes C read-only. A reply that cannot be decoded changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, HelloReply,
    ::testing::Values(
        HelloCase{"EmptyList", R"("ok":true,"domains":[]})", true, true, true},
        HelloCase{
            "PerDomain",
            R"("ok":true,"domains":[{"domain":"A","writable":false},{"domain":"B","writable":true}]})",
            false, true, true},
        HelloCase{
            "FirstEntryWins",
            R"("ok":true,"domains":[{"domain":"A","writable":false},{"domain":"A","writable":true},)"
            R"({"domain":"B","writable":true},{"domain":"B","writable":false}]})",
            false, true, true},
        HelloCase{"ComparedExactly", R"("ok":true,"domains":[{"domain":"a","writable":false}]})",
                  true, true, true},
        HelloCase{"UnsupportedVersion", R"("ok":false,"error":"unsupported_version"})", true, true,
                  true},
        HelloCase{"FailureWithDomainsStillApplies",
                  R"("ok":false,"error":"failed","domains":[{"domain":"C","writable":false}]})",
                  true, true, false},
        HelloCase{"UndecodableReplyIsIgnored",
                  R"("ok":true,"domains":[{"domain":"A","writable":"no"}]})", true, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ExtensionTest, WritableBeforeTheReplyAndSettledOnce) {
    startHost("");  // hello goes unanswered until the test answers it
    auto ext = start("A");
    auto hello = host->nextLine();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(ext->writable());
    host->send("{\"id\":" + std::to_string(requestId(*hello)) +
               R"(,"ok":true,"domains":[{"domain":"A","writable":false}]})"
               "\n");
    // The hello answer is sent before this request is made, so it comes first on the connection
    // and has been handled when settle returns.
    settle(ext);
    EXPECT_FALSE(ext->writable());
}

TEST_F(ExtensionTest, InvalidateAnswersTheWaitingHelloAsDisconnected) {
    startHost("");
    auto ext = start("A");
    // Once the host has the line, the hello is surely waiting, which the count of 1 in the log
    // relies on.
    ASSERT_TRUE(host->nextLine());
    ext->invalidate();
    EXPECT_TRUE(logs.waitFor("dropped 1 requests"));
    EXPECT_TRUE(host->waitPeerClosed());
    // A hello that ends as disconnected brings no domain list, so the flag keeps its starting
    // value.
    EXPECT_TRUE(ext->writable());
}

TEST_F(ExtensionTest, ReleasedBeforeTheReplyIgnoresIt) {
    startHost("");
    auto ext = start("A");
    ASSERT_TRUE(host->nextLine());
    std::weak_ptr<FileProviderExtension> weak = ext;
    ext.reset();
    EXPECT_TRUE(weak.expired()) << "a waiting hello does not keep the extension alive";
    // Its client went with it, answering the hello "disconnected" and closing the socket.
    EXPECT_TRUE(host->waitPeerClosed());
    EXPECT_TRUE(logs.waitFor("dropped 1 requests"));
}

// Unlike the test before, the client is kept here, so the reply really arrives and its handler has
// to cope with an extension that no longer exists.
TEST_F(ExtensionTest, HelloAnsweredAfterTheExtensionIsGoneIsIgnored) {
    startHost("");
    auto ext = start("A");
    auto hello = host->nextLine();
    ASSERT_TRUE(hello);
    std::shared_ptr<qelfiles::Client> client = ext->client();  // keeps the link open
    std::weak_ptr<FileProviderExtension> weak = ext;
    ext.reset();
    ASSERT_TRUE(weak.expired());
    host->send("{\"id\":" + std::to_string(requestId(*hello)) +
               R"(,"ok":true,"domains":[{"domain":"A","writable":false}]})"
               "\n");
    // The reply is read and handed to a handler whose extension is gone; nothing breaks, and
    // the link carries on.
    auto done = std::make_shared<std::promise<ProviderReply>>();
    // This request is also the wait: its answer follows the hello reply on the same link, so once
    // it is in, the hello handler has run.
    client->call(request::anchor("A"), [done](ProviderReply r) { done->set_value(std::move(r)); });
    auto answer = done->get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get().ok);
    client->close();
}

}  // namespace
