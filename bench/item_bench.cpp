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

namespace {

using providerkit::ProviderReply;

constexpr std::string_view nameStems[] = {
    "Quarterly report",
    "IMG_",
    "R\xc3\xa9sum\xc3\xa9",
    "meeting notes",
    "\xe5\x86\x99\xe7\x9c\x9f",
    "Budget \\\"final\\\"",
    "invoice-2023-",
    "Vacation plans",
    "draft v",
};
constexpr std::string_view extensions[] = {".pdf", ".jpg", ".docx", ".txt", ".heic", ".xlsx"};

std::string padded(std::string_view prefix, std::uint64_t n, int width) {
    std::string digits = std::to_string(n);
    std::string out(prefix);
    if (digits.size() < static_cast<std::size_t>(width)) {
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return out + digits;
}

// One item with every field a host fills in for a listing; every tenth a folder, some pinned,
// some waiting for upload and a few stuck.
void appendItem(std::string& out, std::uint64_t i) {
    const bool folder = i % 10 == 0;
    out += "{\"id\":\"" + padded(folder ? "d" : "f", i, 7) + "\",\"parentId\":\"";
    out += i < 50 ? std::string("root") : padded("d", i / 50 * 10, 7);
    out += "\",\"name\":\"";
    out += nameStems[i % std::size(nameStems)];
    out += std::to_string(i);
    if (!folder) out += extensions[i % std::size(extensions)];
    out += "\",\"kind\":\"";
    out += folder ? "folder" : "file";
    out += "\"";
    if (!folder) {
        out += ",\"size\":" + std::to_string((i * 2654435761u) % 50'000'000);
        out += ",\"revision\":\"" + padded("r-", (i * 40503u) % 1'000'000'000, 10) + "\"";
    }
    out += ",\"version\":" + std::to_string(i % 97 + 1);
    out += ",\"modifiedMs\":" + std::to_string(1'700'000'000'000 + i * 7919);
    out += ",\"pinned\":";
    out += i % 13 == 0 ? "true" : "false";
    out += ",\"uploaded\":";
    out += i % 17 == 0 ? "false" : "true";
    if (i % 170 == 0) out += ",\"uploadError\":\"quota\"";
    out += "}";
}

// As the client's line splitter hands it over: room for the parser's padding behind the bytes.
const std::string& listReply() {
    static const std::string line = [] {
        std::string out = "{\"id\":42,\"ok\":true,\"items\":[";
        for (std::uint64_t i = 0; i < 1000; ++i) {
            if (i) out += ',';
            appendItem(out, 1000 + i);
        }
        out += "],\"next\":\"c-0000002000\"}";
        std::string padded;
        padded.reserve(out.size() + simdjson::SIMDJSON_PADDING);
        padded.assign(out);
        return padded;
    }();
    return line;
}

// What the enumerator does with a listing reply.
void BM_ItemsFromList(benchmark::State& state) {
    const std::string& line = listReply();
    if (!ProviderReply::decode(line)) {
        state.SkipWithError("reply does not decode");
        return;
    }
    for (auto _ : state) {
        auto reply = ProviderReply::decode(line);
        std::vector<std::shared_ptr<const qelfiles::Item>> items;
        items.reserve(reply->items->size());
        for (providerkit::WireItem& w : *reply->items) {
            items.push_back(std::make_shared<const qelfiles::Item>(std::move(w), true));
        }
        benchmark::DoNotOptimize(items.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_DecodeList(benchmark::State& state) {
    const std::string& line = listReply();
    for (auto _ : state) {
        auto reply = ProviderReply::decode(line);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_BareParseList(benchmark::State& state) {
    const std::string& line = listReply();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(line.data(), line.size(), false).get(root)) {
        state.SkipWithError("reply does not parse");
        return;
    }
    for (auto _ : state) {
        auto parsed = parser.parse(line.data(), line.size(), false);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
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
    return bench::runWithRatios(argc, argv,
                                {
                                    {"items/list1000", "bareParse/list1000"},
                                    {"items/list1000", "decode/list1000"},
                                });
}
