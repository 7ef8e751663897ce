// One `list` page of the reference host's store on its own (no socket), from the middle of a
// folder of 1,000, 10,000 and 100,000 files, and the same in the working set: a page of 1,000
// items should cost the same whatever the folder's size. Baseline: the folder of 1,000.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "fake_host.h"
#include "platform/log.h"
#include "providerkit/messages.h"
#include "qelhost/store.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace preq = providerkit::request;

constexpr std::int64_t pageSize = 1000;

class DiscardingSink : public platform::LogSink {
  public:
    void write(const platform::LogEntry&) override {}
};

// A drive whose one domain holds `files` empty files, read by a store, and the cursor of the page
// that starts halfway through, in the folder and in the working set.
struct Drive {
    testsupport::TempDir dir;
    std::unique_ptr<qelhost::Store> store;
    std::string folderMiddle, workingSetMiddle;

    explicit Drive(std::size_t files) {
        const fs::path domain = dir.path() / "drive" / "D";
        fs::create_directories(domain);
        for (std::size_t i = 0; i < files; ++i)
            std::ofstream(domain / ("file-" + std::to_string(i)));
        qelhost::StoreConfig config;
        config.container = dir.path() / "container";
        config.drive = dir.path() / "drive";
        config.domains = {{"D", true}};
        store = qelhost::Store::open(config);
        if (!store) return;
        folderMiddle = middle(std::string(providerkit::rootWire), files);
        workingSetMiddle = middle(std::string(providerkit::workingSetWire), files);
    }

    // The host's own cursor after half of the container's items.
    std::string middle(const std::string& container, std::size_t files) {
        std::optional<std::string> page;
        for (std::size_t listed = 0; listed < files / 2;) {
            const auto reply = store->handle(preq::list("D", container, page, pageSize));
            if (!reply.items || !reply.next) break;
            listed += reply.items->size();
            page = reply.next;
        }
        return page.value_or("");
    }

    static Drive& of(std::size_t files) {
        static std::map<std::size_t, std::unique_ptr<Drive>> drives;
        auto& d = drives[files];
        if (!d) d = std::make_unique<Drive>(files);
        return *d;
    }
};

void BM_ListPage(benchmark::State& state, std::size_t files, bool workingSet) {
    Drive& drive = Drive::of(files);
    if (!drive.store) {
        state.SkipWithError("the store did not open");
        return;
    }
    const std::string container(workingSet ? providerkit::workingSetWire : providerkit::rootWire);
    const std::string& page = workingSet ? drive.workingSetMiddle : drive.folderMiddle;
    const auto request =
        preq::list("D", container, page.empty() ? std::nullopt : std::optional(page), pageSize);
    for (auto _ : state) {
        auto reply = drive.store->handle(request);
        if (!reply.items || reply.items->size() != std::size_t(pageSize)) {
            state.SkipWithError("a page did not come whole");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

const bool registered = [] {
    for (const bool workingSet : {false, true}) {
        for (const std::size_t files : {1000u, 10000u, 100000u}) {
            const std::string name = std::string(workingSet ? "workingSet" : "folder") + "/page/" +
                                     std::to_string(files);
            benchmark::RegisterBenchmark(name.c_str(), BM_ListPage, files, workingSet)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    platform::setLogSink(std::make_shared<DiscardingSink>());
    return bench::runWithRatios(argc, argv,
                                {
                                    {"folder/page/10000", "folder/page/1000"},
                                    {"folder/page/100000", "folder/page/1000"},
                                    {"workingSet/page/10000", "workingSet/page/1000"},
                                    {"workingSet/page/100000", "workingSet/page/1000"},
                                });
}
