// The extension against a host that misbehaves on purpose: thousands of framework calls in flight
// at once while the host closes, truncates, splits, delays, duplicates and re-addresses its
// answers, sends garbage and oversized lines, stays silent and restarts. Every completion and
// every observer is answered exactly once, with what the host said or the error of a lost reply;
// no staged upload and no descriptor is left behind; once the host behaves, calls succeed again.
//
// QELDRIVE_CHAOS_SEED=<n> runs every case with that seed instead of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "chaos_host.h"
#include "descriptors.h"
#include "extension_fixture.h"
#include "platform/fileprovider/errors.h"
#include "platform/fileprovider/manager.h"
#include "qelfiles/provider_error.h"

namespace {

using namespace testsupport;
using fp::ItemIdentifier;
using providerkit::ProviderFailure;
using providerkit::ProviderReply;
using std::chrono::milliseconds;

constexpr milliseconds bound{10000};

platform::Error mapped(ProviderFailure failure) {
    return qelfiles::providerError(ProviderReply::failure(failure));
}
// What a caller sees when its reply never came: the link dropped it.
const platform::Error lost = mapped(ProviderFailure::disconnected);

std::string show(const std::optional<platform::Error>& e) {
    if (!e) return "no error";
    return e->domain + " " + std::to_string(e->code);
}

// The string value of `key` in a request line. The extension writes compact JSON whose strings
// here (identifiers, names, paths) need no escapes, so the quotes delimit them.
std::string field(const std::string& line, const std::string& key) {
    const std::string open = "\"" + key + "\":\"";
    auto at = line.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    return line.substr(at, line.find('"', at) - at);
}
std::string firstId(const std::string& line) {
    const std::string open = R"("ids":[")";
    auto at = line.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    return line.substr(at, line.find('"', at) - at);
}
bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

const char* const uploadBytes = "the contents of an upload";

// The kinds of call, one per request.
enum class Op { item, fetch, create, modify, remove, action, list, changes, anchor, materialized };
constexpr Op allOps[] = {Op::item,   Op::fetch, Op::create,  Op::modify, Op::remove,
                         Op::action, Op::list,  Op::changes, Op::anchor, Op::materialized};
constexpr std::size_t opCount = std::size(allOps);

const char* name(Op op) {
    switch (op) {
        case Op::item:
            return "item";
        case Op::fetch:
            return "fetch";
        case Op::create:
            return "create";
        case Op::modify:
            return "modify";
        case Op::remove:
            return "delete";
        case Op::action:
            return "action";
        case Op::list:
            return "list";
        case Op::changes:
            return "changes";
        case Op::anchor:
            return "anchor";
        case Op::materialized:
            return "materialized";
    }
    return "?";
}

// Call k's kind, and whether the host is to refuse it (every third round of kinds). The item,
// container, name or anchor the call sends says which, so the host needs no other bookkeeping.
Op opOf(std::size_t k) {
    return allOps[k % opCount];
}
bool refused(std::size_t k) {
    return (k / opCount) % 3 == 2;
}
std::string subject(std::size_t k) {
    return (refused(k) ? "no-" : "ok-") + std::to_string(k);
}
// The calls made once the host behaves are numbered from here, so no subject of theirs is one
// of a burst's; a multiple of three rounds, so none of them is refused.
constexpr std::size_t calmFirst = 3 * opCount * 1000;

// The staged copy each create and modify request the host read carried, by call number.
std::map<std::size_t, std::vector<std::string>> stagedByCall(
    const std::vector<std::vector<std::string>>& requests) {
    std::map<std::size_t, std::vector<std::string>> out;
    for (const auto& lines : requests) {
        for (const auto& line : lines) {
            const std::string op = field(line, "op");
            const std::string contents = field(line, "contents");
            if ((op != "create" && op != "modify") || contents.empty()) continue;
            const std::string s = op == "create" ? field(line, "name") : field(line, "item");
            const std::size_t k = std::stoul(s.substr(3));
            out[k].push_back(std::filesystem::path(contents).filename().string());
        }
    }
    return out;
}

// What the host answers: refusals with a code per kind, everything else with what the call
// needs. Staged uploads stay where they are, accepted or not: which of them the extension
// removed is checked once it is gone.
class ProviderScript {
  public:
    explicit ProviderScript(std::filesystem::path fetched) : fetched_(std::move(fetched)) {}

    // Until opened, the host answers nothing and reads nothing more: every call of a burst is
    // made before any answer can arrive.
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    Script script() {
        Script s;
        s.answer = [this](const std::string& line) { return answer(line); };
        // Nobody ever waits for an id this large.
        s.readdress = [](const std::string& line, std::uint64_t random) {
            const auto comma = line.find(',');
            return "{\"id\":" + std::to_string(1'000'000'000'000 + random % 1'000'000) +
                   line.substr(comma);
        };
        return s;
    }

  private:
    std::vector<std::string> answer(const std::string& line) {
        {
            std::unique_lock lock(mutex_);
            opened_.wait_for(lock, bound, [&] { return open_; });
        }
        const std::string head = "{\"id\":" + std::to_string(requestId(line)) + ",";
        const std::string op = field(line, "op");
        auto reply = [&](const std::string& body) { return std::vector<std::string>{head + body}; };
        auto refusal = [&](const char* code) {
            return reply(std::string(R"("ok":false,"error":")") + code + "\"}");
        };
        if (op == "hello") return reply(R"("ok":true,"domains":[{"domain":"D","writable":true}]})");
        if (op == "anchor") return reply(R"("ok":true,"anchor":"A"})");
        if (op == "materialized") return reply(R"("ok":true})");
        if (op == "item" || op == "fetch") {
            const std::string id = field(line, "item");
            if (startsWith(id, "no-")) return refusal("not_found");
            std::string body = R"("ok":true,"item":)" + itemJson(id);
            if (op == "fetch") body += R"(,"path":")" + fetched_.string() + "\"";
            return reply(body + "}");
        }
        if (op == "create" || op == "modify") {
            const std::string id = op == "create" ? field(line, "name") : field(line, "item");
            if (startsWith(id, "no-")) return refusal("read_only");
            // A file the extension already removed: its call has failed, so nobody reads this.
            std::error_code ec;
            if (!std::filesystem::exists(field(line, "contents"), ec)) return refusal("not_found");
            return reply(R"("ok":true,"item":)" + itemJson(id) + "}");
        }
        if (op == "delete") {
            if (startsWith(field(line, "item"), "no-")) return refusal("read_only");
            return reply(R"("ok":true})");
        }
        if (op == "action") {
            if (startsWith(firstId(line), "no-")) return refusal("signed_out");
            return reply(R"("ok":true})");
        }
        if (op == "list") {
            const std::string c = field(line, "container");
            if (startsWith(c, "no-")) return refusal("not_found");
            return reply(R"("ok":true,"items":[)" + itemJson(c + "-a") + "," + itemJson(c + "-b") +
                         R"(],"next":"after-)" + c + "\"}");
        }
        if (op == "changes") {
            const std::string a = field(line, "anchor");
            if (startsWith(a, "no-")) return reply(R"("ok":true,"expired":true})");
            return reply(R"("ok":true,"updated":[)" + itemJson(a + "-u") + R"(],"deleted":[")" + a +
                         R"(-d"],"anchor":"after-)" + a + R"(","more":true})");
        }
        return refusal("invalid");
    }

    const std::filesystem::path fetched_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// What one call was answered with: how often, and the first answer.
struct Outcome {
    int calls = 0;
    bool success = false;
    std::string detail;  // on success: what the answer carried, in a form the test predicts
    std::optional<platform::Error> error;
};

class Ledger {
  public:
    explicit Ledger(std::size_t size) : outcomes_(size) {}

    void record(std::size_t k, bool success, std::string detail,
                std::optional<platform::Error> error) {
        {
            std::lock_guard lock(mutex_);
            Outcome& o = outcomes_[k];
            if (o.calls++ == 0) {
                o.success = success;
                o.detail = std::move(detail);
                o.error = std::move(error);
                ++answered_;
            }
        }
        changed_.notify_all();
    }

    bool waitFor(std::size_t k, milliseconds wait = bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return outcomes_[k].calls > 0; });
    }
    bool waitAll(milliseconds wait = bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return answered_ == outcomes_.size(); });
    }
    std::size_t answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    std::size_t answered(std::size_t from, std::size_t to) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(outcomes_.begin() + from, outcomes_.begin() + to,
                          [](const Outcome& o) { return o.calls > 0; }));
    }
    std::vector<Outcome> outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
    std::size_t answered_ = 0;
};

std::string ids(const fp::Items& items) {
    std::string out;
    for (const auto& item : items)
        out += item->itemIdentifier().rawValue() + ";";
    return out;
}

class ListRecorder final : public fp::EnumerationObserver {
  public:
    ListRecorder(Ledger& ledger, std::size_t k) : ledger_(ledger), k_(k) {}
    void didEnumerateItems(fp::Items items) override { items_ += ids(items); }
    void finishEnumeratingUpToPage(std::optional<fp::Page> next) override {
        ledger_.record(k_, true, items_ + "next=" + (next ? next->rawValue : "none"), std::nullopt);
    }
    void finishEnumeratingWithError(platform::Error e) override {
        ledger_.record(k_, false, items_, std::move(e));
    }

  private:
    Ledger& ledger_;
    const std::size_t k_;
    std::string items_;  // the client's queue only
};

class ChangeRecorder final : public fp::ChangeObserver {
  public:
    ChangeRecorder(Ledger& ledger, std::size_t k) : ledger_(ledger), k_(k) {}
    void didUpdateItems(fp::Items items) override { seen_ += "updated=" + ids(items); }
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> deleted) override {
        seen_ += "deleted=";
        for (const auto& id : deleted)
            seen_ += id.rawValue() + ";";
    }
    void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool more) override {
        ledger_.record(k_, true, seen_ + "anchor=" + anchor.rawValue + (more ? " more" : ""),
                       std::nullopt);
    }
    void finishEnumeratingWithError(platform::Error e) override {
        ledger_.record(k_, false, seen_, std::move(e));
    }

  private:
    Ledger& ledger_;
    const std::size_t k_;
    std::string seen_;  // the client's queue only
};

// What call k may be answered with besides `lost`: the success it predicts, or the error the
// host's refusal maps to.
struct Expected {
    bool success;
    std::string detail;
    std::optional<platform::Error> error;
};

Expected expected(std::size_t k, const std::string& fetched) {
    const std::string s = subject(k);
    const bool no = refused(k);
    switch (opOf(k)) {
        case Op::item:
            if (no) return {false, "", mapped(ProviderFailure::notFound)};
            return {true, s, {}};
        case Op::fetch:
            if (no) return {false, "", mapped(ProviderFailure::notFound)};
            return {true, fetched + "|" + s, {}};
        case Op::create:
        case Op::modify:
        case Op::remove:
            if (no) return {false, "", mapped(ProviderFailure::readOnly)};
            return {true, opOf(k) == Op::remove ? "" : s, {}};
        case Op::action:
            if (no) return {false, "", mapped(ProviderFailure::signedOut)};
            return {true, "", {}};
        case Op::list:
            if (no) return {false, "", mapped(ProviderFailure::notFound)};
            return {true, s + "-a;" + s + "-b;next=after-" + s, {}};
        case Op::changes:
            if (no) {
                return {false, "",
                        fp::fileProviderError(fp::FileProviderErrorCode::syncAnchorExpired)};
            }
            return {
                true, "updated=" + s + "-u;deleted=" + s + "-d;anchor=after-" + s + " more", {}};
        case Op::anchor:
            return {true, "A", {}};
        case Op::materialized:
            return {true, "", {}};
    }
    return {};
}

// Adds the staged copies the host keeps: those of the create and modify calls the host answered
// with an item, that is, those that succeeded and, when given, those that failed with `gone`
// (the item came after the extension had gone). Outcome 0 is call `first`.
void addAccepted(std::set<std::string>& accepted, const std::vector<Outcome>& outcomes,
                 std::size_t first, const std::map<std::size_t, std::vector<std::string>>& copies,
                 const std::string& context,
                 const std::optional<platform::Error>& gone = std::nullopt) {
    for (std::size_t slot = 0; slot < outcomes.size(); ++slot) {
        const std::size_t k = first + slot;
        const Outcome& o = outcomes[slot];
        const bool answeredWithItem = o.success || (gone && o.error == gone);
        if ((opOf(k) != Op::create && opOf(k) != Op::modify) || !answeredWithItem) continue;
        // The host answered it, so it read its request: one, sent once.
        const auto it = copies.find(k);
        if (it == copies.end() || it->second.size() != 1) {
            ADD_FAILURE() << name(opOf(k)) << " " << subject(k) << " succeeded with "
                          << (it == copies.end() ? std::size_t{0} : it->second.size())
                          << " requests read; " << context;
            continue;
        }
        accepted.insert(it->second.front());
    }
}

std::uint64_t seedFor(std::uint64_t fallback) {
    if (const char* env = std::getenv("QELDRIVE_CHAOS_SEED")) {
        return std::strtoull(env, nullptr, 10);
    }
    return fallback;
}

struct ChaosCase {
    const char* name;
    std::uint64_t seed;
    Faults faults;
    std::size_t calls;
    std::size_t bursts;
};
void PrintTo(const ChaosCase& c, std::ostream* os) {
    *os << c.name << " (seed " << c.seed << ")";
}

Faults mixed() {
    Faults f;
    f.close = 0.01;
    f.truncate = 0.01;
    f.split = 0.1;
    f.delay = 0.1;
    f.duplicate = 0.05;
    f.garbage = 0.05;
    f.readdress = 0.05;
    f.oversized = 0.002;
    f.silence = 0.01;
    f.restart = 0.003;
    f.longestDelay = milliseconds(5);
    return f;
}
bool endsConnections(const Faults& f) {
    return f.close > 0 || f.truncate > 0 || f.oversized > 0 || f.restart > 0;
}

// Answers overtake each other and come in pieces, twice, behind garbage, but the link holds.
Faults reordering() {
    Faults f;
    f.split = 0.3;
    f.delay = 0.5;
    f.duplicate = 0.2;
    f.garbage = 0.1;
    f.readdress = 0.2;
    f.silence = 0.02;
    f.longestDelay = milliseconds(5);
    return f;
}
// The link keeps breaking.
Faults lossy() {
    Faults f;
    f.close = 0.02;
    f.truncate = 0.02;
    f.oversized = 0.005;
    f.restart = 0.03;
    f.split = 0.1;
    f.longestDelay = milliseconds(3);
    return f;
}

class ChaosFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = platform::Bundle::fromPropertyLists(groupInfo(), groupEntitlement());
        container_ = dir_.path() / appGroup;
        std::filesystem::create_directories(container_);
        fetched_ = dir_.path() / "cache" / "fetched";
        std::filesystem::create_directories(fetched_.parent_path());
        std::ofstream(fetched_) << "downloaded";
        std::filesystem::create_directories(dir_.path() / "framework");
        upload_ = dir_.path() / "framework" / "upload.bin";
        std::ofstream(upload_) << uploadBytes;
        manager_ =
            std::make_shared<fp::FileProviderManager>(fp::FileProviderDomain{domainId, domainId});
        fp::FileProviderManager::setManagerForDomain(domainId, manager_);
    }
    void TearDown() override { fp::FileProviderManager::setManagerForDomain(domainId, nullptr); }

    std::filesystem::path stagingDir() const {
        return container_ / "Provider" / domainId / "stage";
    }
    std::vector<std::string> staged() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(stagingDir(), ec))
            out.push_back(e.path().filename().string());
        return out;
    }

    // The staging directory holds exactly the copies of the calls the host accepted: a failed
    // call's copy is the extension's to remove, an accepted one's is the host's to keep. Then
    // the host takes what it accepted.
    void expectStagedExactly(const std::set<std::string>& accepted, const std::string& context) {
        std::set<std::string> left;
        for (auto& f : staged())
            left.insert(std::move(f));
        std::vector<std::string> removed, kept;
        std::set_difference(accepted.begin(), accepted.end(), left.begin(), left.end(),
                            std::back_inserter(removed));
        std::set_difference(left.begin(), left.end(), accepted.begin(), accepted.end(),
                            std::back_inserter(kept));
        EXPECT_TRUE(removed.empty()) << removed.size() << " copies of accepted uploads are gone, "
                                     << "first " << removed.front() << "; " << context;
        EXPECT_TRUE(kept.empty()) << kept.size() << " copies of failed uploads are left, first "
                                  << kept.front() << "; " << context;
        for (const auto& f : left)
            std::filesystem::remove(stagingDir() / f);
        EXPECT_EQ(staged(), std::vector<std::string>{}) << context;
    }

    // Makes call k of the extension; its answer goes to the ledger's place k - first.
    void issue(qelfiles::FileProviderExtension& ext, std::size_t k, Ledger& ledger,
               std::vector<std::shared_ptr<fp::FileProviderEnumerator>>& enumerators,
               std::size_t first = 0) {
        const std::string s = subject(k);
        const std::size_t slot = k - first;
        auto itemResult = [&ledger, slot](fp::ItemPointer item, std::optional<platform::Error> e) {
            ledger.record(slot, item != nullptr, item ? item->itemIdentifier().rawValue() : "", e);
        };
        auto errorResult = [&ledger, slot](std::optional<platform::Error> e) {
            ledger.record(slot, !e, "", e);
        };
        auto changeResult = [&ledger, slot](fp::ItemPointer item, fp::ItemFields, bool,
                                            std::optional<platform::Error> e) {
            ledger.record(slot, !e, item ? item->itemIdentifier().rawValue() : "", e);
        };
        const auto contents = platform::URL::fileURLWithPath(upload_.string());
        switch (opOf(k)) {
            case Op::item:
                ext.item(ItemIdentifier(s), {}, itemResult);
                break;
            case Op::fetch:
                ext.fetchContents(
                    ItemIdentifier(s), std::nullopt, {},
                    [&ledger, slot](std::optional<platform::URL> url, fp::ItemPointer item,
                                    std::optional<platform::Error> e) {
                        std::string detail;
                        if (url && item) {
                            detail = url->path() + "|" + item->itemIdentifier().rawValue();
                        }
                        ledger.record(slot, url && item, detail, e);
                    });
                break;
            case Op::create:
                ext.createItem(TestItem("template", ItemIdentifier::rootContainer(), s,
                                        platform::UTType::data()),
                               fp::ItemFields::contents, contents, {}, {}, changeResult);
                break;
            case Op::modify:
                ext.modifyItem(TestItem(s, ItemIdentifier::rootContainer(), s), fp::ItemVersion{},
                               fp::ItemFields::contents, contents, {}, {}, changeResult);
                break;
            case Op::remove:
                ext.deleteItem(ItemIdentifier(s), fp::ItemVersion{}, {}, {}, errorResult);
                break;
            case Op::action:
                ext.performAction(
                    providerkit::identifier(providerkit::FinderAction::keepDownloaded),
                    {ItemIdentifier(s)}, errorResult);
                break;
            case Op::list: {
                auto e = ext.enumerator(ItemIdentifier(s), {});
                ASSERT_TRUE(e);
                enumerators.push_back(e.value());
                e.value()->enumerateItems(std::make_shared<ListRecorder>(ledger, slot), fp::Page{});
                break;
            }
            case Op::changes: {
                auto e = ext.enumerator(ItemIdentifier::workingSet(), {});
                ASSERT_TRUE(e);
                enumerators.push_back(e.value());
                e.value()->enumerateChanges(std::make_shared<ChangeRecorder>(ledger, slot),
                                            fp::SyncAnchor{s});
                break;
            }
            case Op::anchor: {
                auto e = ext.enumerator(ItemIdentifier::workingSet(), {});
                ASSERT_TRUE(e);
                enumerators.push_back(e.value());
                e.value()->currentSyncAnchor([&ledger, slot](std::optional<fp::SyncAnchor> a) {
                    ledger.record(slot, a.has_value(), a ? a->rawValue : "",
                                  a ? std::nullopt : std::optional<platform::Error>(lost));
                });
                break;
            }
            case Op::materialized:
                ext.materializedItemsDidChange(
                    [&ledger, slot] { ledger.record(slot, true, "", {}); });
                break;
        }
    }

    TempDir dir_;
    platform::LogCapture logs_;  // the link logs every connection and every drop
    platform::Bundle bundle_;
    std::filesystem::path container_;
    std::filesystem::path fetched_;
    std::filesystem::path upload_;
    std::shared_ptr<fp::FileProviderManager> manager_;
};

class ProviderChaos : public ChaosFixture, public ::testing::WithParamInterface<ChaosCase> {};

TEST_P(ProviderChaos, EveryCallIsAnsweredOnceAndNothingIsLeftBehind) {
    const ChaosCase& c = GetParam();
    const std::uint64_t seed = seedFor(c.seed);
    const std::size_t before = openDescriptors();
    // Declared before the extension: a link let go of early (a failed assertion) still answers
    // its callers as it goes.
    Ledger ledger(c.calls);
    Ledger probes(5);
    Ledger calm(2 * opCount);
    std::string stats;
    ChaosStats counts;
    std::vector<std::vector<std::string>> requests;
    std::size_t recovered = 0;
    {
        ProviderScript script(fetched_);
        ChaosHost host((container_ / "provider.sock").string(), seed, c.faults, script.script());
        auto ext = qelfiles::FileProviderExtension::create(
            {domainId, domainId}, bundle_, platform::FileManager(bundle_, dir_.path()));
        std::weak_ptr<qelfiles::Client> client = ext->client();
        std::vector<std::shared_ptr<fp::FileProviderEnumerator>> enumerators;

        // Each burst is made in full before the host may answer any of it; the faults go on
        // until it has run its course: the host has nothing left to write, and every call is
        // answered but those whose requests the host keeps silent about. A silenced request on
        // a connection that ended since was answered as lost, so the silenced count bounds the
        // calls still waiting; without faults that end connections it is their number.
        const bool connectionsEnd = endsConnections(c.faults);
        const std::size_t burst = (c.calls + c.bursts - 1) / c.bursts;
        for (std::size_t from = 0; from < c.calls; from += burst) {
            const std::size_t to = std::min(c.calls, from + burst);
            script.hold();
            const std::uint64_t silencedBefore = host.stats().silenced;
            for (std::size_t k = from; k < to; ++k)
                issue(*ext, k, ledger, enumerators);
            EXPECT_EQ(ledger.answered(from, to), 0u) << host.describe();
            script.open();
            auto settled = [&] {
                const std::size_t waiting = (to - from) - ledger.answered(from, to);
                const std::uint64_t silenced = host.stats().silenced - silencedBefore;
                return connectionsEnd ? waiting <= silenced : waiting == silenced;
            };
            const auto settle = std::chrono::steady_clock::now() + 2 * bound;
            bool done = false;
            while (!done && std::chrono::steady_clock::now() < settle) {
                done = host.waitQuiet(milliseconds(100)) && settled();
                if (!done) std::this_thread::sleep_for(milliseconds(2));
            }
            if (!done) {
                ADD_FAILURE() << "burst from call " << from
                              << " did not settle: " << ledger.answered(from, to) << " of "
                              << to - from << " answered; " << host.describe();
            }
        }
        EXPECT_GT(host.stats().faults(), 0u) << host.describe();
        host.setFaults(Faults{});
        ASSERT_TRUE(host.waitQuiet()) << host.describe();

        // A call made now may still meet the connection the host just closed, and fail with it;
        // the link connects again on the next call, which then succeeds, and so do all the calls
        // after it, of every kind.
        for (; recovered < 5; ++recovered) {
            ext->item(
                ItemIdentifier("ok-probe"), {},
                [&probes, k = recovered](fp::ItemPointer item, std::optional<platform::Error> e) {
                    probes.record(k, item != nullptr, "", e);
                });
            ASSERT_TRUE(probes.waitFor(recovered)) << host.describe();
            if (probes.outcomes()[recovered].success) break;
        }
        ASSERT_LT(recovered, 5u) << "no call succeeded once the host behaved; " << host.describe();
        for (std::size_t k = calmFirst; k < calmFirst + 2 * opCount; ++k)
            issue(*ext, k, calm, enumerators, calmFirst);
        ASSERT_TRUE(calm.waitAll()) << host.describe();

        // Requests the host never answers (silence) wait until the framework is done with the
        // extension: invalidating it answers them.
        ext->invalidate();
        ASSERT_TRUE(ledger.waitAll())
            << ledger.answered() << " of " << c.calls << " calls answered; " << host.describe();
        ASSERT_TRUE(host.waitQuiet()) << host.describe();
        stats = host.describe();
        counts = host.stats();
        requests = host.requestsByConnection();
        // Whatever broke, the link wrote whole request lines, and their ids only ever grew:
        // none was reused on a new connection.
        std::int64_t lastId = 0;
        for (const auto& lines : requests) {
            for (const auto& line : lines) {
                ASSERT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}')
                    << line << "; " << stats;
                EXPECT_GT(requestId(line), lastId) << line << "; " << stats;
                lastId = requestId(line);
            }
        }
        enumerators.clear();
        ext.reset();
        // The link's queue lets go of the client once its last work has run.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!client.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_TRUE(client.expired()) << host.describe();
    }

    const std::string context = "seed=" + std::to_string(seed) + " " + c.name + ": " + stats;
    std::cout << "[ chaos    ] " << c.name << " calls=" << c.calls << " in " << c.bursts
              << " bursts; " << stats << std::endl;
    ::testing::Test::RecordProperty("chaos", stats);

    // Checked once the extension is gone, so a second answer, however late, is counted.
    const auto probeOutcomes = probes.outcomes();
    for (std::size_t k = 0; k <= recovered; ++k)
        EXPECT_EQ(probeOutcomes[k].calls, 1) << "probe " << k << "; " << context;
    const auto calmOutcomes = calm.outcomes();
    for (std::size_t slot = 0; slot < calmOutcomes.size(); ++slot) {
        const std::size_t k = calmFirst + slot;
        EXPECT_EQ(calmOutcomes[slot].calls, 1) << name(opOf(k)) << "; " << context;
        EXPECT_TRUE(calmOutcomes[slot].success)
            << name(opOf(k)) << ": " << show(calmOutcomes[slot].error) << "; " << context;
        EXPECT_EQ(calmOutcomes[slot].detail, expected(k, fetched_.string()).detail)
            << name(opOf(k)) << "; " << context;
    }

    std::size_t succeeded = 0, refusedAsExpected = 0, lostCalls = 0;
    const auto outcomes = ledger.outcomes();
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const Outcome& o = outcomes[k];
        const Expected e = expected(k, fetched_.string());
        const std::string call = std::string(name(opOf(k))) + " " + subject(k) + " (call " +
                                 std::to_string(k) + "); " + context;
        EXPECT_EQ(o.calls, 1) << call;
        if (o.success) {
            EXPECT_TRUE(e.success) << "succeeded though refused: " << call;
            EXPECT_EQ(o.detail, e.detail) << call;
            ++succeeded;
        } else if (o.error == lost) {
            ++lostCalls;
        } else {
            EXPECT_EQ(show(o.error), show(e.error)) << call;
            ++refusedAsExpected;
        }
    }
    // While every connection holds, a call is lost only with the link's end: one the host kept
    // silent about.
    if (!endsConnections(c.faults)) {
        EXPECT_LE(lostCalls, counts.silenced) << context;
    }
    std::cout << "[ chaos    ] " << c.name << " answered once=" << outcomes.size()
              << " succeeded=" << succeeded << " refused=" << refusedAsExpected
              << " lost=" << lostCalls << " probes until success=" << recovered + 1 << std::endl;

    const auto copies = stagedByCall(requests);
    std::set<std::string> accepted;
    addAccepted(accepted, outcomes, 0, copies, context);
    addAccepted(accepted, calmOutcomes, calmFirst, copies, context);
    const std::size_t left = staged().size();
    expectStagedExactly(accepted, context);
    descriptorsBackTo(before);  // queue threads let go of theirs a moment after their owners
    const std::size_t after = openDescriptors();
    EXPECT_EQ(after, before) << context;
    std::cout << "[ chaos    ] " << c.name << " staged files left=" << left
              << " (accepted=" << accepted.size() << ") descriptors before=" << before
              << " after=" << after << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProviderChaos,
                         ::testing::Values(ChaosCase{"mixed", 1, mixed(), 1200, 8},
                                           ChaosCase{"reordering", 2, reordering(), 2500, 1},
                                           ChaosCase{"lossy", 3, lossy(), 1000, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The framework lets go of the extension while a burst is under way: it invalidates it first, as
// it should, or simply releases it (and every enumerator). Either way every call is answered
// exactly once: by the host, by the link's drop, or by the extension being gone.
struct EndCase {
    const char* name;
    bool invalidate;
    std::uint64_t seed;
};
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name << " (seed " << c.seed << ")";
}

class ProviderChaosEnd : public ChaosFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProviderChaosEnd, EveryCallIsAnsweredOnceWhenTheExtensionGoesMidBurst) {
    const EndCase& c = GetParam();
    const std::uint64_t seed = seedFor(c.seed);
    const std::size_t calls = 600;
    const std::size_t before = openDescriptors();
    Ledger ledger(calls);
    std::string stats;
    std::vector<std::vector<std::string>> requests;
    {
        ProviderScript script(fetched_);
        ChaosHost host((container_ / "provider.sock").string(), seed, reordering(),
                       script.script());
        auto ext = qelfiles::FileProviderExtension::create(
            {domainId, domainId}, bundle_, platform::FileManager(bundle_, dir_.path()));
        std::weak_ptr<qelfiles::Client> client = ext->client();
        std::vector<std::shared_ptr<fp::FileProviderEnumerator>> enumerators;
        for (std::size_t k = 0; k < calls; ++k)
            issue(*ext, k, ledger, enumerators);
        script.open();
        // Mid-burst: the host is at it, or a fault has already ended the connection.
        const auto started = std::chrono::steady_clock::now() + bound;
        while (host.stats().requests < 20 && ledger.answered() < calls / 2 &&
               std::chrono::steady_clock::now() < started)
            std::this_thread::sleep_for(milliseconds(1));
        if (c.invalidate) ext->invalidate();
        enumerators.clear();
        ext.reset();
        ASSERT_TRUE(ledger.waitAll())
            << ledger.answered() << " of " << calls << " calls answered; " << host.describe();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!client.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_TRUE(client.expired()) << host.describe();
        ASSERT_TRUE(host.waitQuiet()) << host.describe();
        stats = host.describe();
        requests = host.requestsByConnection();
    }
    const std::string context = "seed=" + std::to_string(seed) + " " + c.name + ": " + stats;
    std::cout << "[ chaos    ] " << c.name << " calls=" << calls << "; " << stats << std::endl;

    // A reply that reaches a caller whose extension or enumerator is gone fails it as a reply
    // without what the caller needs.
    const platform::Error gone = mapped(ProviderFailure::failed);
    const auto outcomes = ledger.outcomes();
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const Outcome& o = outcomes[k];
        const Expected e = expected(k, fetched_.string());
        const std::string call = std::string(name(opOf(k))) + " " + subject(k) + " (call " +
                                 std::to_string(k) + "); " + context;
        EXPECT_EQ(o.calls, 1) << call;
        if (o.success) {
            EXPECT_TRUE(e.success) << "succeeded though refused: " << call;
            EXPECT_EQ(o.detail, e.detail) << call;
        } else if (o.error != lost && o.error != gone) {
            EXPECT_EQ(show(o.error), show(e.error)) << call;
        }
    }
    // A reply that came after the extension had gone failed its call; its copy is still the
    // host's when the reply carried the item, and removed otherwise.
    std::set<std::string> accepted;
    addAccepted(accepted, outcomes, 0, stagedByCall(requests), context, gone);
    const std::size_t left = staged().size();
    expectStagedExactly(accepted, context);
    descriptorsBackTo(before);  // queue threads let go of theirs a moment after their owners
    const std::size_t after = openDescriptors();
    EXPECT_EQ(after, before) << context;
    std::cout << "[ chaos    ] " << c.name << " staged files left=" << left
              << " (accepted=" << accepted.size() << ") descriptors before=" << before
              << " after=" << after << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Ends, ProviderChaosEnd,
                         ::testing::Values(EndCase{"invalidated", true, 4},
                                           EndCase{"released", false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
