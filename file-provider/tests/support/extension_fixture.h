#pragma once

// An extension for domain "D" against an in-process host, with the group container in a
// temporary directory; the host answers hello at once and every other request with the next
// scripted answer, if there is one. Completion recorders wait with a bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_host.h"
#include "platform/fileprovider/item.h"
#include "platform/log.h"
#include "qelfiles/extension.h"
#include "replies.h"

namespace testsupport {

inline constexpr const char* appGroup = "group.com.quorvane.drive";
inline constexpr const char* domainId = "D";

inline std::string plistDict(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body +
           "</dict></plist>";
}
inline std::string groupInfo() {
    return plistDict("<key>QelDriveAppGroup</key><string>" + std::string(appGroup) + "</string>");
}
inline std::string groupEntitlement() {
    return plistDict("<key>com.apple.security.application-groups</key><array><string>" +
                     std::string(appGroup) + "</string></array>");
}

// A wire item's JSON with the required fields; `revision` is left out when empty.
inline std::string itemJson(const std::string& id, const std::string& kind = "file",
                            const std::string& revision = "") {
    std::string out = R"({"id":")" + id + R"(","parentId":"p1","name":"n-)" + id + R"(","kind":")" +
                      kind + R"(","version":3,"pinned":false,"uploaded":true)";
    if (!revision.empty()) out += R"(,"revision":")" + revision + "\"";
    return out + "}";
}

// The arguments of every call of a completion, in order.
template <class... T>
class Calls {
  public:
    using Args = std::tuple<T...>;

    static std::shared_ptr<Calls> make() { return std::make_shared<Calls>(); }

    static auto handler(const std::shared_ptr<Calls>& calls) {
        return [calls](T... args) {
            std::lock_guard lock(calls->mutex_);
            calls->got_.emplace_back(std::move(args)...);
            calls->changed_.notify_all();
        };
    }

    bool wait(std::size_t count = 1, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return got_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    // The first call's arguments; waits for it.
    Args first() {
        EXPECT_TRUE(wait()) << "completion not called";
        std::lock_guard lock(mutex_);
        return got_.empty() ? Args{} : got_.front();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Args> got_;
};

namespace fp = platform::fileprovider;
using ChangeCalls = Calls<fp::ItemPointer, fp::ItemFields, bool, std::optional<platform::Error>>;
using ErrorCalls = Calls<std::optional<platform::Error>>;

// A template or changed item as the framework hands it over.
class TestItem final : public fp::FileProviderItem {
  public:
    TestItem(std::string id, fp::ItemIdentifier parent, std::string filename,
             std::optional<platform::UTType> type = std::nullopt)
        : id_(std::move(id)),
          parent_(std::move(parent)),
          filename_(std::move(filename)),
          type_(type) {}

    fp::ItemIdentifier itemIdentifier() const override { return fp::ItemIdentifier(id_); }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return filename_; }
    std::optional<platform::UTType> contentType() const override { return type_; }

  private:
    std::string id_;
    fp::ItemIdentifier parent_;
    std::string filename_;
    std::optional<platform::UTType> type_;
};

class ExtensionFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = platform::Bundle::fromPropertyLists(groupInfo(), groupEntitlement());
        container = dir.path() / appGroup;
        std::filesystem::create_directories(container);
        host = std::make_unique<FakeHost>((container / "provider.sock").string());
        host->setResponder([this](const std::string& line) -> std::string {
            std::lock_guard lock(answersMutex);
            if (line.find(R"("op":"hello")") != std::string::npos) {
                if (holdHello) return "";
                return "{\"id\":" + std::to_string(requestId(line)) +
                       ",\"ok\":true,\"domains\":" + helloDomains + "}\n";
            }
            if (answers.empty()) return "";
            std::string body = std::move(answers.front());
            answers.pop_front();
            if (body.empty()) return "";
            return "{\"id\":" + std::to_string(requestId(line)) + "," + body + "}\n";
        });
    }

    // A link outlives its extension while work of its own is queued (a reply on its way). The
    // test waits for every link it started to be gone, so that no queue thread still reads a
    // reply while the process exits and its statics (the JSON parser's among them) go away.
    ~ExtensionFixture() override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const auto& client : clients) {
            while (!client.expired() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Starts the extension and takes its hello line.
    std::shared_ptr<qelfiles::FileProviderExtension> start() {
        auto ext = qelfiles::FileProviderExtension::create(
            {domainId, domainId}, bundle, platform::FileManager(bundle, dir.path()));
        clients.push_back(ext->client());
        EXPECT_EQ(host->nextLine(), R"({"id":1,"op":"hello","version":1})");
        return ext;
    }

    // What the hello reply lists as `domains` for extensions started from now on.
    void setHelloDomains(std::string domains) {
        std::lock_guard lock(answersMutex);
        helloDomains = std::move(domains);
    }

    // Whether extensions started from now on get no hello answer unless the test sends one.
    void setHoldHello(bool hold) {
        std::lock_guard lock(answersMutex);
        holdHello = hold;
    }

    // The next request (after the reply body, without its `{"id":N,` and `}`); "" sends nothing.
    void answerNext(std::string body) {
        std::lock_guard lock(answersMutex);
        answers.push_back(std::move(body));
    }

    // True when the extension sent nothing since the last line taken: a marker request made now
    // is the next line the host sees.
    bool nothingSent(const std::shared_ptr<qelfiles::FileProviderExtension>& ext) {
        return nothingSent(*ext->client());
    }
    bool nothingSent(qelfiles::Client& client) {
        answerNext("");
        client.call(providerkit::request::anchor("marker"), [](providerkit::ProviderReply) {});
        auto line = host->nextLine();
        return line && line->find(R"("domain":"marker")") != std::string::npos;
    }

    std::filesystem::path stagingDir() const { return container / "Provider" / domainId / "stage"; }

    // The names in the staging directory; none when it does not exist.
    std::vector<std::string> staged() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(stagingDir(), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A file of the framework's, outside the container.
    platform::URL contentsFile(const std::string& bytes, const std::string& name = "upload.bin") {
        std::filesystem::create_directories(dir.path() / "framework");
        const auto path = dir.path() / "framework" / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return platform::URL::fileURLWithPath(path.string());
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir dir;
    platform::LogCapture logs;
    platform::Bundle bundle;
    std::filesystem::path container;
    std::string helloDomains = "[]";
    bool holdHello = false;
    std::mutex answersMutex;
    std::deque<std::string> answers;
    std::vector<std::weak_ptr<qelfiles::Client>> clients;  // every link start() made
    // Last: it goes first, while what its responder reads still exists.
    std::unique_ptr<FakeHost> host;
};

}  // namespace testsupport
