// Creation, modification and deletion: the exact request each change sends, and what the
// staging directory holds afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "extension_fixture.h"
#include "platform/fileprovider/errors.h"
#include "platform/socket.h"
#include "qelfiles/item.h"

namespace {

using namespace testsupport;
using platform::URL;
using platform::UTType;
using Fields = platform::fileprovider::ItemFields;
using fp::ItemIdentifier;

// The errors these tests expect. In the replies below, "not_found" leads to noSuchItem, "offline"
// to serverUnreachable and "read_only" to noPermission, while excludedFromSync comes from item
// types that are refused before anything is sent.
const platform::Error cannotSynchronize{"NSFileProviderErrorDomain", -2005, {}};
const platform::Error excludedFromSync{"NSFileProviderErrorDomain", -2010, {}};
const platform::Error noSuchItem{"NSFileProviderErrorDomain", -1005, {}};
const platform::Error serverUnreachable{"NSFileProviderErrorDomain", -1004, {}};
const platform::Error noPermission{"NSCocoaErrorDomain", 513, {}};

// The value of a string key in a request line.
std::optional<std::string> field(const std::string& line, const std::string& key) {
    // Takes the text up to the next quote, so it suits values without escaped quotes, such as the
    // staged paths. A key that is absent, or whose value is not a string, gives nothing.
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return {};
    return m[1].str();
}

// Lower-case hex in groups of 8, 4, 4, 4 and 12. It is used with regex_match, so a prefix, an
// extension or an upper-case letter fails.
const std::regex stagedName("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// Starts an extension for each test and gives short forms of modifyItem and createItem. The start
// sends the hello, so the first change in a test has id 2.
class Changes : public ExtensionFixture {
  protected:
    void SetUp() override {
        ExtensionFixture::SetUp();
        ext = start();
    }
    void TearDown() override {
        // Some tests drop the extension to let a reply arrive without it.
        if (ext) ext->invalidate();
    }

    using Progress = std::shared_ptr<platform::Progress>;

    // The default base version has the content version "r7", which is the revision expected in
    // requests that carry contents.
    Progress modify(const TestItem& item, Fields fields, std::optional<URL> contents,
                    const std::shared_ptr<ChangeCalls>& calls, fp::ItemVersion base = {"r7", "m"}) {
        return ext->modifyItem(item, base, fields, contents, fp::ModifyItemOptions::none, {},
                               ChangeCalls::handler(calls));
    }
    // Passes no changed fields, yet the requests below carry name and parent: a creation goes by
    // the template and not by the field bits.
    Progress create(const TestItem& itemTemplate, std::optional<URL> contents,
                    const std::shared_ptr<ChangeCalls>& calls) {
        return ext->createItem(itemTemplate, Fields::none, contents, fp::CreateItemOptions::none,
                               {}, ChangeCalls::handler(calls));
    }

    std::shared_ptr<qelfiles::FileProviderExtension> ext;
};

// Differs from a plain item by its name. Whether the name is sent depends on the filename bit, not
// on this value.
const TestItem renamed("f1", ItemIdentifier("p1"), "new name.txt");

struct ModifyCase {
    const char* name;
    TestItem item;
    Fields fields;
    // Passes a contents URL whether or not the contents bit is set, so that the two can be tested
    // apart.
    bool withContents;
    // The whole request line, compared as text, so an extra field fails the test just as a missing
    // one does.
    const char* line;
};

class ModifyRequest : public Changes, public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(ModifyRequest, SendsExactlyTheHonouredFields) {
    const ModifyCase& c = GetParam();
    // Queued before the change is made, so that the host can answer as soon as the request
    // arrives.
    answerNext(R"("ok":true,"item":)" + itemJson("f1"));
    auto calls = ChangeCalls::make();
    auto progress = modify(c.item, c.fields,
                           c.withContents ? std::optional(contentsFile("x")) : std::nullopt, calls);
    EXPECT_EQ(host->nextLine(), c.line);
    auto [item, pending, fetch, error] = calls->first();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier().rawValue(), "f1");
    // No pending fields tells the framework that nothing of the change is left to apply, even
    // where the request did not carry some of them.
    EXPECT_EQ(pending, Fields::none);
    EXPECT_FALSE(fetch);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    // Holds also for the cases that pass a URL without the contents bit: the file must not be
    // copied.
    EXPECT_TRUE(staged().empty());
}

// The name, the parent and the contents are what the host can change. Dates, tags and attributes
// are left out, and if nothing else remains the change becomes a plain "item" request that reads
// the current state. The contents count only when both the bit and the URL are there.
// MoveAndRename, for example, has a tag bit as well, but sends just name and parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModifyRequest,
    ::testing::Values(
        ModifyCase{"RenameOnly", renamed, Fields::filename, false,
                   R"({"domain":"D","id":2,"item":"f1","name":"new name.txt","op":"modify"})"},
        ModifyCase{"MoveIntoTheRoot", TestItem("f1", ItemIdentifier::rootContainer(), "a"),
                   Fields::parentItemIdentifier, false,
                   R"({"domain":"D","id":2,"item":"f1","op":"modify","parent":"root"})"},
        ModifyCase{"MoveAndRename", TestItem("f1", ItemIdentifier("p2"), "b"),
                   Fields::parentItemIdentifier | Fields::filename | Fields::tagData, false,
                   R"({"domain":"D","id":2,"item":"f1","name":"b","op":"modify","parent":"p2"})"},
        ModifyCase{"OnlyDatesTagsAndAttributes", renamed,
                   Fields::contentModificationDate | Fields::creationDate | Fields::tagData |
                       Fields::extendedAttributes | Fields::lastUsedDate | Fields::fileSystemFlags,
                   true, R"({"domain":"D","id":2,"item":"f1","op":"item"})"},
        ModifyCase{"NoFieldsAtAll", renamed, Fields::none, true,
                   R"({"domain":"D","id":2,"item":"f1","op":"item"})"},
        ModifyCase{"ContentsBitWithoutUrl", renamed, Fields::contents, false,
                   R"({"domain":"D","id":2,"item":"f1","op":"item"})"},
        ModifyCase{"ContentsBitWithoutUrlAndARename", renamed, Fields::contents | Fields::filename,
                   false,
                   R"({"domain":"D","id":2,"item":"f1","name":"new name.txt","op":"modify"})"},
        ModifyCase{"ContentsUrlWithoutTheBit", renamed, Fields::filename, true,
                   R"({"domain":"D","id":2,"item":"f1","name":"new name.txt","op":"modify"})"},
        ModifyCase{"TheRootItself",
                   TestItem(std::string(fp::rootContainerItemIdentifier),
                            ItemIdentifier::rootContainer(), "x"),
                   Fields::lastUsedDate, false,
                   R"({"domain":"D","id":2,"item":"root","op":"item"})"}),
    [](const auto& i) { return std::string(i.param.name); });

// A move to the trash becomes a deletion on the host, and it outranks the other fields of the same
// change: the rename and the new bytes are not sent.
TEST_F(Changes, TrashWithARenameAndNewContentsSendsOneDeleteAndStagesNothing) {
    answerNext(R"("ok":true)");
    auto calls = ChangeCalls::make();
    TestItem trashed("f1", ItemIdentifier::trashContainer(), "renamed too");
    auto progress =
        modify(trashed, Fields::parentItemIdentifier | Fields::filename | Fields::contents,
               contentsFile("new bytes"), calls);
    EXPECT_EQ(host->nextLine(), R"({"domain":"D","id":2,"item":"f1","op":"delete"})");
    auto [item, pending, fetch, error] = calls->first();
    EXPECT_EQ(item, nullptr) << "no item: the item is gone";
    EXPECT_EQ(pending, Fields::none);
    EXPECT_FALSE(fetch);
    EXPECT_EQ(error, std::nullopt);
    // The folder itself is missing, so the trash case is decided before staging begins.
    EXPECT_FALSE(std::filesystem::exists(stagingDir()));
    EXPECT_EQ(progress->completedUnitCount(), 0) << "a move to the trash never advances";
    // No second request follows for the rename or the contents.
    EXPECT_TRUE(nothingSent(ext));
}

// Unlike deleteItem, where an item that is already gone counts as deleted, trashing it is reported
// as an error.
TEST_F(Changes, TrashOfAnItemTheHostDoesNotKnowIsNoSuchItem) {
    answerNext(R"("ok":false,"error":"not_found")");
    auto calls = ChangeCalls::make();
    modify(TestItem("f1", ItemIdentifier::trashContainer(), "n"), Fields::parentItemIdentifier,
           std::nullopt, calls);
    EXPECT_EQ(std::get<3>(calls->first()), noSuchItem);
}

// The changed field bits decide, not the item's values. The item names the trash as its parent,
// but without the parent bit the change is an ordinary rename and the parent is not sent.
TEST_F(Changes, TheTrashAsParentWithoutTheParentBitIsNoTrashing) {
    answerNext(R"("ok":true,"item":)" + itemJson("f1"));
    auto calls = ChangeCalls::make();
    modify(TestItem("f1", ItemIdentifier::trashContainer(), "n"), Fields::filename, std::nullopt,
           calls);
    EXPECT_EQ(host->nextLine(), R"({"domain":"D","id":2,"item":"f1","name":"n","op":"modify"})");
    calls->first();
}

struct BaseCase {
    const char* name;
    fp::ItemVersion base;
    // The revision expected in the request; none means that the key is left out altogether.
    std::optional<std::string> revision;
};

class NewContents : public Changes, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(NewContents, AreStagedUnderANewLowerCaseUuidAndSentWithTheBaseRevision) {
    answerNext(R"("ok":true,"item":)" + itemJson("f1", "file", "r8"));
    auto calls = ChangeCalls::make();
    auto progress =
        modify(renamed, Fields::contents, contentsFile("new bytes"), calls, GetParam().base);
    // The staged path is made up during the call, so it is read from the request and checked
    // before it is used to build the expected line.
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    auto path = field(*line, "contents");
    ASSERT_TRUE(path);
    const std::filesystem::path sent(*path);
    // The copy lies directly in the staging folder, where the tests can count what is left behind.
    EXPECT_EQ(sent.parent_path(), stagingDir());
    EXPECT_TRUE(std::regex_match(sent.filename().string(), stagedName)) << *path;
    std::string expected = R"({"contents":")" + *path + R"(","domain":"D","id":2,"item":"f1",)";
    expected += R"("op":"modify")";
    // The revision sorts last among the keys, so it can be appended before the closing brace.
    if (GetParam().revision) expected += R"(,"revision":")" + *GetParam().revision + "\"";
    EXPECT_EQ(*line, expected + "}");

    auto [item, pending, fetch, error] = calls->first();
    ASSERT_TRUE(item);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    // Kept for the host: exactly the file that was sent, with the framework's bytes.
    EXPECT_EQ(staged(), std::vector<std::string>{sent.filename().string()});
    // Checked after the completion has run: success must leave the copy in place, because the path
    // in the request still points to it.
    EXPECT_EQ(readFile(sent), "new bytes");
}

// A base of "r7" is sent as it is. An item without a revision gives a content version that reads
// back as "empty", which is then sent as the revision. The bytes ff fe are not valid UTF-8, so
// that base yields no revision and the request goes without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewContents,
    ::testing::Values(BaseCase{"RevisionOfTheBase", {"r7", "meta"}, "r7"},
                      BaseCase{"ItemWithoutRevision",
                               *qelfiles::Item({"f1", "p1", "n", "file", 4, std::nullopt, 1,
                                                std::nullopt, false, true, std::nullopt},
                                               true)
                                    .itemVersion(),
                               "empty"},
                      BaseCase{"BaseNotUtf8", {"\xff\xfe", "m"}, std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

// One request carries all three, so the host does not see a state in which just part of the change
// is applied. The revision goes along because there are contents.
TEST_F(Changes, ContentsNameAndParentTogetherGoInOneModify) {
    answerNext(R"("ok":true,"item":)" + itemJson("f1", "file", "r8"));
    auto calls = ChangeCalls::make();
    modify(TestItem("f1", ItemIdentifier("p2"), "b.txt"),
           Fields::contents | Fields::filename | Fields::parentItemIdentifier,
           contentsFile("new bytes"), calls);
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    auto path = field(*line, "contents");
    ASSERT_TRUE(path);
    EXPECT_EQ(*line, R"({"contents":")" + *path +
                         R"(","domain":"D","id":2,"item":"f1","name":"b.txt","op":"modify",)"
                         R"("parent":"p2","revision":"r7"})");
    EXPECT_EQ(std::get<3>(calls->first()), std::nullopt);
    EXPECT_EQ(staged(), std::vector<std::string>{std::filesystem::path(*path).filename().string()});
}

// The type decides that this is a folder, and the URL passed with it is then ignored: no contents
// key is sent and no staging folder is made.
TEST_F(Changes, CreateOfAFolderInTheRootSendsNoContents) {
    answerNext(R"("ok":true,"item":)" + itemJson("d1", "folder"));
    auto calls = ChangeCalls::make();
    auto progress =
        create(TestItem("tmp", ItemIdentifier::rootContainer(), "New Folder", UTType::folder()),
               contentsFile("ignored"), calls);
    EXPECT_EQ(
        host->nextLine(),
        R"({"domain":"D","id":2,"kind":"folder","name":"New Folder","op":"create","parent":"root"})");
    auto [item, pending, fetch, error] = calls->first();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier().rawValue(), "d1");
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(progress->completedUnitCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(stagingDir()));
}

TEST_F(Changes, ADirectoryTypeThatIsNotTheFolderTypeIsCreatedAsAFolder) {
    // The premise of the test: a package does not conform to the folder type, so a check for that
    // type alone would treat it as a file and refuse it for lack of contents.
    ASSERT_FALSE(UTType::package().conforms(UTType::folder()));
    answerNext(R"("ok":true,"item":)" + itemJson("d1", "folder"));
    auto calls = ChangeCalls::make();
    create(TestItem("tmp", ItemIdentifier("p1"), "Doc.pages", UTType::package()), std::nullopt,
           calls);
    EXPECT_EQ(
        host->nextLine(),
        R"({"domain":"D","id":2,"kind":"folder","name":"Doc.pages","op":"create","parent":"p1"})");
    EXPECT_EQ(std::get<3>(calls->first()), std::nullopt);
}

TEST_F(Changes, CreateOfAFileStagesItsContents) {
    // A known file type and no type at all: both are created as files.
    for (std::optional<UTType> type :
         {std::optional(UTType::plainText()), std::optional<UTType>()}) {
        answerNext(R"("ok":true,"item":)" + itemJson("f9"));
        auto calls = ChangeCalls::make();
        create(TestItem("tmp", ItemIdentifier("p1"), "a.txt", type), contentsFile("hello"), calls);
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        auto path = field(*line, "contents");
        ASSERT_TRUE(path);
        EXPECT_EQ(*line, R"({"contents":")" + *path + R"(","domain":"D","id":)" +
                             std::to_string(requestId(*line)) +
                             R"(,"kind":"file","name":"a.txt","op":"create","parent":"p1"})");
        EXPECT_EQ(std::get<3>(calls->first()), std::nullopt);
        EXPECT_EQ(readFile(*path), "hello");
    }
    // The second creation must neither remove nor overwrite the copy made by the first.
    EXPECT_EQ(staged().size(), 2u) << "every accepted copy stays for the host";
}

struct RefusedCase {
    const char* name;
    std::optional<UTType> type;
    bool withContents;
    // The completion's error, which is produced locally since no request is made.
    platform::Error error;
};

class RefusedCreate : public Changes, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCreate, CompletesAtOnceAndSendsNothing) {
    auto calls = ChangeCalls::make();
    auto progress =
        create(TestItem("tmp", ItemIdentifier("p1"), "x", GetParam().type),
               GetParam().withContents ? std::optional(contentsFile("x")) : std::nullopt, calls);
    // Counted before anything waits, so the refusal has to come from within createItem itself.
    ASSERT_EQ(calls->count(), 1u) << "completed before returning";
    auto [item, pending, fetch, error] = calls->first();
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(pending, Fields::none);
    EXPECT_FALSE(fetch);
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    // The refusal comes before staging, so not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(stagingDir()));
    EXPECT_TRUE(nothingSent(ext));
}

// Links are refused for their type even though contents are given. A file without contents is
// refused for what is missing, with a different error, and an item without a type is treated as a
// file here too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCreate,
    ::testing::Values(RefusedCase{"SymbolicLink", UTType::symbolicLink(), true, excludedFromSync},
                      RefusedCase{"AliasFile", UTType::aliasFile(), true, excludedFromSync},
                      RefusedCase{"FileWithoutContents", UTType::plainText(), false,
                                  cannotSynchronize},
                      RefusedCase{"NoTypeWithoutContents", std::nullopt, false, cannotSynchronize}),
    [](const auto& i) { return std::string(i.param.name); });

// A failed change of either kind: the reply, the error it gives, and whether the change staged.
struct FailureCase {
    const char* name;
    std::string reply;  // "" closes the connection instead
    platform::Error error;
};

// Runs one change that stages a copy and then fails. The tests pass in a creation or a
// modification, so both kinds meet the same set of replies.
class FailedChange : public Changes, public ::testing::WithParamInterface<FailureCase> {
  protected:
    void run(const std::function<Progress(const std::shared_ptr<ChangeCalls>&)>& change) {
        // An answer is queued only when the case has one; an empty reply means that the host stays
        // silent until the connection is closed.
        if (!GetParam().reply.empty()) answerNext(GetParam().reply);
        auto calls = ChangeCalls::make();
        auto progress = change(calls);
        // Waiting for the request first makes sure that the change was staged and sent before the
        // connection is closed.
        auto line = host->nextLine();
        ASSERT_TRUE(line);
        ASSERT_TRUE(field(*line, "contents")) << "something was staged";
        if (GetParam().reply.empty()) host->closeConnection();
        auto [item, pending, fetch, error] = calls->first();
        EXPECT_EQ(item, nullptr);
        EXPECT_EQ(error, GetParam().error);
        EXPECT_EQ(progress->completedUnitCount(), 0);
        // Looked at right after the completion, so the copy has to be removed before the error is
        // reported.
        EXPECT_TRUE(staged().empty()) << "the staged copy is removed";
    }
};

// The creation carries contents, without which it would be refused before reaching the host.
TEST_P(FailedChange, CreateLeavesNothingStaged) {
    run([&](const auto& calls) {
        return create(TestItem("tmp", ItemIdentifier("p1"), "a"), contentsFile("x"), calls);
    });
}

// The rename goes along to show that a change of several fields is cleaned up in the same way.
TEST_P(FailedChange, ModifyLeavesNothingStaged) {
    run([&](const auto& calls) {
        return modify(renamed, Fields::contents | Fields::filename, contentsFile("x"), calls);
    });
}

// OkWithoutItem shows that success is judged by the item: ok alone leads to cannotSynchronize and
// the copy is removed. LinkDropped shows that a lost connection also ends the waiting request with
// an error.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedChange,
    ::testing::Values(FailureCase{"ReadOnly", R"("ok":false,"error":"read_only")", noPermission},
                      FailureCase{"NotFound", R"("ok":false,"error":"not_found")", noSuchItem},
                      FailureCase{"OkWithoutItem", R"("ok":true)", cannotSynchronize},
                      FailureCase{"LinkDropped", "", serverUnreachable}),
    [](const auto& i) { return std::string(i.param.name); });

// Failures the client makes itself, before anything reaches the host.
struct LocalFailureCase {
    const char* name;
    // True runs createItem, false modifyItem.
    bool creating;
    bool tooLong;  // a request line over the limit; otherwise the host cannot be reached
    platform::Error error;
};

// Covers the time between staging and sending: the copy already exists when the client finds that
// it cannot send the request.
class LocalFailure : public Changes, public ::testing::WithParamInterface<LocalFailureCase> {};

TEST_P(LocalFailure, RemovesTheStagedCopy) {
    const LocalFailureCase& c = GetParam();
    if (!c.tooLong) {
        // An extension whose host has gone: nothing listens at the socket's path any more.
        ext->invalidate();
        // Done before the new extension is made, so that its hello fails as well; the log count at
        // the end depends on that.
        host->stopListening();
        ext = qelfiles::FileProviderExtension::create({domainId, domainId}, bundle,
                                                      platform::FileManager(bundle, dir.path()));
    }
    // The name alone is as long as the limit, so the line with its other keys is certain to exceed
    // it.
    const std::string name =
        c.tooLong ? std::string(static_cast<std::size_t>(providerkit::maxRequestBytes), 'n') : "a";
    auto calls = ChangeCalls::make();
    Progress progress;
    if (c.creating) {
        progress = create(TestItem("tmp", ItemIdentifier("p1"), name), contentsFile("x"), calls);
    } else {
        progress = modify(TestItem("f1", ItemIdentifier("p1"), name),
                          Fields::contents | Fields::filename, contentsFile("x"), calls);
    }
    auto [item, pending, fetch, error] = calls->first();
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    // The folder is left over from staging and proves that the change got that far. Without this
    // check an early refusal would pass as a successful clean-up.
    EXPECT_TRUE(std::filesystem::is_directory(stagingDir())) << "the change was staged";
    EXPECT_TRUE(staged().empty()) << "and the staged copy removed";
    if (c.tooLong) {
        // The connection to the host still works in this case; the request was held back for its
        // length.
        EXPECT_TRUE(nothingSent(ext));
    } else {
        // One message for the hello of the new extension and one for the change: a failed attempt
        // does not stop the client from trying again.
        const auto messages = logs.messages("client");
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "host not reachable"), 2)
            << "the hello and the change each tried";
    }
}

// The error depends on the cause and not on the operation: a request that is too long cannot be
// synchronized, while a missing host is reported as unreachable.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFailure,
    ::testing::Values(LocalFailureCase{"CreateTooLong", true, true, cannotSynchronize},
                      LocalFailureCase{"ModifyTooLong", false, true, cannotSynchronize},
                      LocalFailureCase{"CreateHostUnreachable", true, false, serverUnreachable},
                      LocalFailureCase{"ModifyHostUnreachable", false, false, serverUnreachable}),
    [](const auto& i) { return std::string(i.param.name); });

// The item in the reply outranks both the ok flag and the error code. The copy stays too, just as
// after an ordinary success.
TEST_F(Changes, AnItemInAReplyWithOkFalseIsASuccess) {
    answerNext(R"("ok":false,"error":"failed","item":)" + itemJson("f1"));
    auto calls = ChangeCalls::make();
    auto progress = modify(renamed, Fields::contents, contentsFile("x"), calls);
    auto [item, pending, fetch, error] = calls->first();
    ASSERT_TRUE(item);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(staged().size(), 1u);
}

// A reply that arrives after the extension is gone: the framework gets an error either way, but
// a copy the host has answered for is the host's and stays where the host may still read it.
struct GoneCase {
    const char* name;
    bool creating;
    std::string reply;  // after `"ok":...` of the answer
    // Kept apart from the reply text, because the item decides the fate of the copy whatever this
    // flag says.
    bool ok;
    platform::Error error;
    bool keptForTheHost;
};

// Here the reply has to do two things without the extension: complete with an error, and settle
// whether the staged copy stays or goes.
class ReplyAfterTheExtensionIsGone : public Changes,
                                     public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ReplyAfterTheExtensionIsGone, KeepsTheStagedCopyOnlyWhenTheHostAnsweredWithTheItem) {
    const GoneCase& c = GetParam();
    auto calls = ChangeCalls::make();
    if (c.creating) {
        create(TestItem("tmp", ItemIdentifier("p1"), "a"), contentsFile("x"), calls);
    } else {
        modify(renamed, Fields::contents, contentsFile("x"), calls);
    }
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    // The copy exists before the extension goes away, so what the folder holds at the end is due
    // to the reply.
    ASSERT_EQ(staged().size(), 1u);
    // Noted now, to show later that the copy left over is the very file named in the request.
    const std::string sent = *field(*line, "contents");
    std::shared_ptr<qelfiles::Client> client = ext->client();  // keeps the link open
    std::weak_ptr<qelfiles::FileProviderExtension> weak = ext;
    // Drops the extension without invalidating it, since invalidate would close the client and no
    // reply could arrive.
    ext.reset();
    ASSERT_TRUE(weak.expired());
    host->send("{\"id\":" + std::to_string(requestId(*line)) +
               ",\"ok\":" + (c.ok ? "true" : "false") + c.reply + "}\n");
    auto [item, pending, fetch, error] = calls->first();
    // No item is handed over even if the reply carries one, because the extension is not there to
    // build it.
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(error, c.error);
    if (c.keptForTheHost) {
        EXPECT_EQ(staged(),
                  std::vector<std::string>{std::filesystem::path(sent).filename().string()});
    } else {
        EXPECT_TRUE(staged().empty());
    }
    client->close();
}

// The copy is kept in the three cases whose reply has an item, also when ok is false, and removed
// in the other two. With an item the error is cannotSynchronize, since the reply gives no more
// exact reason. CreateRefused keeps its own error, because the host did name one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyAfterTheExtensionIsGone,
    ::testing::Values(
        GoneCase{"CreateAnsweredWithItem", true, R"(,"item":)" + itemJson("f1"), true,
                 cannotSynchronize, true},
        GoneCase{"ModifyAnsweredWithItem", false, R"(,"item":)" + itemJson("f1"), true,
                 cannotSynchronize, true},
        GoneCase{"ModifyItemWithOkFalse", false, R"(,"error":"failed","item":)" + itemJson("f1"),
                 false, cannotSynchronize, true},
        GoneCase{"CreateRefused", true, R"(,"error":"read_only")", false, noPermission, false},
        GoneCase{"ModifyOkWithoutItem", false, "", true, cannotSynchronize, false}),
    [](const auto& i) { return std::string(i.param.name); });

// Deletions, in place or into the trash, do not need the extension to take their reply.
struct LateReplyCase {
    const char* name;
    // True moves the item to the trash through modifyItem, false deletes it through deleteItem.
    // The two have different completions, so the test keeps a recorder for each and reads the one
    // in use.
    bool trash;
    std::string reply;  // after `{"id":N,`
    std::optional<platform::Error> error;
};

class LateReply : public Changes, public ::testing::WithParamInterface<LateReplyCase> {};

// In contrast to a change that returns an item, a deletion needs just the outcome, so ok still
// means success when the extension is gone.
TEST_P(LateReply, StillCompletesByTheReply) {
    const LateReplyCase& c = GetParam();
    auto changes = ChangeCalls::make();
    auto deletions = ErrorCalls::make();
    if (c.trash) {
        modify(TestItem("f1", ItemIdentifier::trashContainer(), "n"), Fields::parentItemIdentifier,
               std::nullopt, changes);
    } else {
        ext->deleteItem(ItemIdentifier("f1"), {"r", "m"}, fp::DeleteItemOptions::none, {},
                        ErrorCalls::handler(deletions));
    }
    auto line = host->nextLine();
    ASSERT_TRUE(line);
    std::shared_ptr<qelfiles::Client> client = ext->client();  // keeps the link open
    std::weak_ptr<qelfiles::FileProviderExtension> weak = ext;
    // The client held above keeps the connection, so the pending request is answered and not cut
    // off.
    ext.reset();
    ASSERT_TRUE(weak.expired());
    host->send("{\"id\":" + std::to_string(requestId(*line)) + "," + c.reply + "}\n");
    if (c.trash) {
        auto [item, pending, fetch, error] = changes->first();
        EXPECT_EQ(item, nullptr);
        EXPECT_EQ(error, c.error);
    } else {
        EXPECT_EQ(std::get<0>(deletions->first()), c.error);
    }
    client->close();
}

// The same "not_found" reply gives success for a deletion and noSuchItem for a move to the trash,
// exactly as it does while the extension is alive.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateReply,
    ::testing::Values(
        LateReplyCase{"DeleteOk", false, R"("ok":true)", std::nullopt},
        LateReplyCase{"DeleteNotFound", false, R"("ok":false,"error":"not_found")", std::nullopt},
        LateReplyCase{"DeleteReadOnly", false, R"("ok":false,"error":"read_only")", noPermission},
        LateReplyCase{"TrashOk", true, R"("ok":true)", std::nullopt},
        LateReplyCase{"TrashNotFound", true, R"("ok":false,"error":"not_found")", noSuchItem}),
    [](const auto& i) { return std::string(i.param.name); });

// Both changes use the same source file at the same time. Two successes and two files show that
// the names do not clash and that the source is copied, not moved away.
TEST_F(Changes, TwoChangesStagedAtOnceGetDifferentNames) {
    // Which thread sends first is open, so either change may receive either item; the test
    // therefore compares the errors and not the items.
    answerNext(R"("ok":true,"item":)" + itemJson("a"));
    answerNext(R"("ok":true,"item":)" + itemJson("b"));
    auto first = ChangeCalls::make();
    auto second = ChangeCalls::make();
    const URL contents = contentsFile("same");
    std::thread other([&] { modify(renamed, Fields::contents, contents, first); });
    modify(renamed, Fields::contents, contents, second);
    // The thread refers to local variables of this test, so it must end before they are used up or
    // destroyed.
    other.join();
    EXPECT_EQ(std::get<3>(first->first()), std::nullopt);
    EXPECT_EQ(std::get<3>(second->first()), std::nullopt);
    EXPECT_EQ(staged().size(), 2u);
}

// Staging that fails: the completion gets the error before the call returns, and nothing is sent.
class StagingFailure : public Changes, public ::testing::WithParamInterface<bool> {
  protected:
    // Makes the change and returns its error, together with the number of completions seen by the
    // time the call returned. A count of 1 means that the failure was reported from within the
    // call.
    std::tuple<platform::Error, std::size_t> change(std::optional<URL> contents) {
        auto calls = ChangeCalls::make();
        Progress progress;
        if (GetParam()) {
            progress = create(TestItem("tmp", ItemIdentifier("p1"), "a"), contents, calls);
        } else {
            progress = modify(renamed, Fields::contents | Fields::filename, contents, calls);
        }
        // Must be read before first, which may wait and would hide a completion that came late.
        const std::size_t before = calls->count();
        auto [item, pending, fetch, error] = calls->first();
        EXPECT_EQ(item, nullptr);
        EXPECT_EQ(progress->completedUnitCount(), 0);
        // A change whose contents could not be staged is dropped as a whole: the rename that goes
        // with a modification is not sent by itself.
        EXPECT_TRUE(nothingSent(ext));
        // A missing error becomes a default one, which then fails the comparison in the test.
        return {error.value_or(platform::Error{}), before};
    }
};

TEST_P(StagingFailure, TheCopyFails) {
    auto [error, before] = change(URL::fileURLWithPath((dir.path() / "missing").string()));
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(error, (platform::Error{"NSCocoaErrorDomain", 260, {}}));
    // The folder is made before the copy is tried, so it stays behind empty.
    EXPECT_TRUE(std::filesystem::is_directory(stagingDir()));
    EXPECT_TRUE(staged().empty());
}

TEST_P(StagingFailure, TheSourceCannotBeRead) {
    // Root may read files whatever their mode, so the copy would succeed and there would be no
    // failure to test.
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not hold for root";
    const URL contents = contentsFile("secret");
    std::filesystem::permissions(contents.path(), std::filesystem::perms::none);
    auto [error, before] = change(contents);
    EXPECT_EQ(before, 1u);
    // The error concerns the source and not the staging folder, so it has to be a read error and
    // not a write error.
    EXPECT_EQ(error, (platform::Error{"NSCocoaErrorDomain", 257, {}})) << "a read error";
    EXPECT_TRUE(staged().empty());
}

TEST_P(StagingFailure, AFolderThatFailsPartWayLeavesNothingBehind) {
    // Contents that are a folder holding a socket, which has no contents to copy: the copy
    // starts, then fails.
    const auto source = dir.path() / "framework" / "bundle";
    std::filesystem::create_directories(source / "inner");
    // The two plain files can be copied, so part of the tree may already be staged when the socket
    // is reached.
    std::ofstream(source / "a") << "x";
    std::ofstream(source / "inner" / "b") << "y";
    const int socket = platform::posix::listenPath((source / "inner" / "socket").string());
    ASSERT_GE(socket, 0);
    auto [error, before] = change(URL::fileURLWithPath(source.string()));
    // Closed after the change, because the socket has to be there while the folder is copied.
    platform::posix::closeFd(socket);
    EXPECT_EQ(before, 1u);
    // Just the domain is compared: the test is about what is left behind, not about the exact
    // code.
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    // The whole partial copy has to go, including the folders and files that were copied before
    // the failure.
    EXPECT_TRUE(staged().empty());
}

TEST_P(StagingFailure, TheStagingFolderCannotBeMade) {
    // A file where the per-domain folder should be.
    std::filesystem::create_directories(container / "Provider");
    // A plain file under the domain's name keeps the staging folder from being created below it.
    std::ofstream(container / "Provider" / domainId) << "in the way";
    const URL stage = URL::fileURLWithPath(stagingDir().string());
    // Tries the same creation directly to learn which error the platform gives here, so the test
    // does not depend on a particular code.
    const auto expected = platform::files::createDirectory(stage, true);
    ASSERT_TRUE(expected);
    auto [error, before] = change(contentsFile("x"));
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(error, *expected) << "the platform's error, unchanged";
    // The file in the way is neither replaced nor changed by the failed attempt.
    EXPECT_EQ(readFile(container / "Provider" / domainId), "in the way");
}

// Without a group container there is no place to stage a copy, so the change is refused before it
// is sent.
TEST_P(StagingFailure, ThereIsNoGroupContainer) {
    ext->invalidate();
    bundle = platform::Bundle::fromPropertyLists(plistDict(""), groupEntitlement());
    ext = qelfiles::FileProviderExtension::create({domainId, domainId}, bundle,
                                                  platform::FileManager(bundle, dir.path()));
    // The premise: the constructor found no group in this bundle, even though the entitlement is
    // still there.
    ASSERT_FALSE(ext->group());
    auto calls = ChangeCalls::make();
    if (GetParam()) {
        create(TestItem("tmp", ItemIdentifier("p1"), "a"), contentsFile("x"), calls);
    } else {
        modify(renamed, Fields::contents, contentsFile("x"), calls);
    }
    // Counted before anything waits: the refusal is reported before the call returns.
    ASSERT_EQ(calls->count(), 1u);
    EXPECT_EQ(std::get<3>(calls->first()), cannotSynchronize);
    // Without a container the client has no socket to try; had the change been sent, a second
    // failed connection would show in the log.
    ext->client()->inspect([](std::int64_t, std::size_t waiting, bool) { EXPECT_EQ(waiting, 0u); });
    const auto messages = logs.messages("client");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "host not reachable"), 1)
        << "only the hello tried to connect";
    // The earlier extension used the real container, so this also shows that nothing was staged
    // there.
    EXPECT_FALSE(std::filesystem::exists(container / "Provider"));
}

// The parameter picks the operation, so each staging failure is tried for a creation and for a
// modification.
INSTANTIATE_TEST_SUITE_P(Operations, StagingFailure, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Create" : "Modify"; });

struct DeleteCase {
    const char* name;
    std::string reply;
    std::optional<platform::Error> error;
};

// Deletions stage nothing and return no item, so their cases need just a reply and the error it
// should give.
class Delete : public Changes, public ::testing::WithParamInterface<DeleteCase> {};

// The version and the recursive option do not appear in the request: the host is given just the
// domain and the item.
TEST_P(Delete, AlwaysAdvancesAndCountsNotFoundAsDeleted) {
    answerNext(GetParam().reply);
    auto calls = ErrorCalls::make();
    auto progress =
        ext->deleteItem(ItemIdentifier("f1"), {"r", "m"}, fp::DeleteItemOptions::recursive, {},
                        ErrorCalls::handler(calls));
    EXPECT_EQ(host->nextLine(), R"({"domain":"D","id":2,"item":"f1","op":"delete"})");
    EXPECT_EQ(std::get<0>(calls->first()), GetParam().error);
    // Reaches 1 for failures too, unlike creating and modifying, where a failed change leaves it
    // at 0, and unlike a move to the trash, which does not advance it at all.
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

// NotFound is the one failure that becomes a success, since the item is gone as requested. A code
// the extension does not know, here "gone", falls back to cannotSynchronize.
INSTANTIATE_TEST_SUITE_P(
    Replies, Delete,
    ::testing::Values(DeleteCase{"Ok", R"("ok":true)", std::nullopt},
                      DeleteCase{"NotFound", R"("ok":false,"error":"not_found")", std::nullopt},
                      DeleteCase{"ReadOnly", R"("ok":false,"error":"read_only")", noPermission},
                      DeleteCase{"Offline", R"("ok":false,"error":"offline")", serverUnreachable},
                      DeleteCase{"UnknownCode", R"("ok":false,"error":"gone")", cannotSynchronize}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
