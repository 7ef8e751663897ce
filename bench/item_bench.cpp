// A 1000-item `list` reply turned into the framework's items (decode, then each item's traits),
// against a bare simdjson DOM parse of the same bytes.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providerkit/messages.h"
#include "qelfiles/item.h"
#include "ratio_reporter.h"
#include "sample_replies.h"

namespace {

using providerkit::ProviderReply;

using samples::listReply;

// What the enumerator does with a listing reply.
void BM_ItemsFromList(benchmark::State& state) {
    const std::string& line = listReply();
    // A trial decode outside the timed loop: the loop dereferences `reply` without a check,
    // relying on the same bytes decoding the same way each time.
    if (!ProviderReply::decode(line)) {
        state.SkipWithError("reply does not decode");
        return;
    }
    for (auto _ : state) {
        auto reply = ProviderReply::decode(line);
        std::vector<std::shared_ptr<const qelfiles::Item>> items;
        // Sized up front from the decoded count, so the vector does not regrow inside the measured
        // time.
        items.reserve(reply->items->size());
        for (providerkit::WireItem& w : *reply->items) {
            // The wire item is moved from, not copied, which leaves the reply spent; hence a fresh
            // decode in every iteration.
            items.push_back(std::make_shared<const qelfiles::Item>(std::move(w), true));
        }
        benchmark::DoNotOptimize(items.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

// Decoding alone, on the same bytes as the full path, so that the ratio between the two shows what
// building the items adds.
void BM_DecodeList(benchmark::State& state) {
    const std::string& line = listReply();
    for (auto _ : state) {
        auto reply = ProviderReply::decode(line);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_BareParseList(benchmark::State& state) {
    samples::bareParse(state, listReply());
}

BENCHMARK(BM_ItemsFromList)->Name("items/list1000")->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeList)->Name("decode/list1000")->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareParseList)
    ->Name("bareParse/list1000")
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::printf("list reply: %zu bytes\n", listReply().size());
    // In each pair the first is measured against the second. The names repeat those given at
    // registration, so a rename has to be made in both places.
    return bench::runWithRatios(argc, argv,
                                {
                                    {"items/list1000", "bareParse/list1000"},
                                    {"items/list1000", "decode/list1000"},
                                });
}
