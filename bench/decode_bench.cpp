// Reply decoding and line splitting, each against the least work the same bytes need: a bare
// simdjson DOM parse for decoding, one append-and-scan pass for splitting.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "providerkit/messages.h"
#include "providerkit/reply_buffer.h"
#include "ratio_reporter.h"

namespace {

using providerkit::ProviderReply;
using providerkit::ReplyBuffer;

// Names as a drive holds them: mostly ASCII, some accented or CJK, now and then a quote to escape.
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

// One WireItem object with every field a host fills in for a listing.
void appendItem(std::string& out, std::uint64_t i) {
    const bool folder = i % 10 == 0;
    out += "{\"id\":\"";
    out += padded(folder ? "d" : "f", i, 7);
    out += "\",\"parentId\":\"";
    out += i < 50 ? std::string("root") : padded("d", i / 50 * 10, 7);
    out += "\",\"name\":\"";
    out += nameStems[i % std::size(nameStems)];
    out += std::to_string(i);
    if (!folder) out += extensions[i % std::size(extensions)];
    out += "\",\"kind\":\"";
    out += folder ? "folder" : "file";
    out += "\"";
    if (!folder) {
        out += ",\"size\":";
        out += std::to_string((i * 2654435761u) % 50'000'000);
        out += ",\"revision\":\"";
        out += padded("r-", (i * 40503u) % 1'000'000'000, 10);
        out += "\"";
    }
    out += ",\"version\":";
    out += std::to_string(i % 97 + 1);
    out += ",\"modifiedMs\":";
    out += std::to_string(1'700'000'000'000 + i * 7919);
    out += ",\"pinned\":";
    out += i % 13 == 0 ? "true" : "false";
    out += ",\"uploaded\":";
    out += i % 17 == 0 ? "false" : "true";
    out += "}";
}

// The line as ReplyBuffer hands it over: room for the parser's padding behind the bytes.
std::string asReceived(const std::string& json) {
    std::string line;
    line.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    line.assign(json);
    return line;
}

const std::string& listReply() {
    static const std::string line = [] {
        std::string out = "{\"id\":42,\"ok\":true,\"items\":[";
        for (std::uint64_t i = 0; i < 1000; ++i) {
            if (i) out += ',';
            appendItem(out, 1000 + i);
        }
        out += "],\"next\":\"c-0000002000\"}";
        return asReceived(out);
    }();
    return line;
}

// A change batch filling nearly the whole reply limit: about five sixths updated items, the rest
// deleted identifiers.
const std::string& changesReply() {
    static const std::string line = [] {
        constexpr std::size_t target = 8'380'000;
        static_assert(target < providerkit::maxReplyBytes);
        const std::string tail = "],\"anchor\":\"a-00000000000123456789\",\"more\":true}";
        std::string out = "{\"id\":43,\"ok\":true,\"updated\":[";
        std::uint64_t i = 0;
        while (out.size() < target / 6 * 5) {
            if (i) out += ',';
            appendItem(out, i++);
        }
        out += "],\"deleted\":[";
        bool first = true;
        while (out.size() + 16 + tail.size() < target) {
            if (!first) out += ',';
            first = false;
            out += '"';
            out += padded("f", 5'000'000 + i++, 7);
            out += '"';
        }
        out += tail;
        return asReceived(out);
    }();
    return line;
}

void decode(benchmark::State& state, const std::string& line) {
    // The decoder keeps its parser between calls; size it before timing, as a running client has.
    if (!ProviderReply::decode(line)) {
        state.SkipWithError("reply does not decode");
        return;
    }
    for (auto _ : state) {
        auto reply = ProviderReply::decode(line);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void bareParse(benchmark::State& state, const std::string& line) {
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

void BM_DecodeList(benchmark::State& state) {
    decode(state, listReply());
}
void BM_BareParseList(benchmark::State& state) {
    bareParse(state, listReply());
}
void BM_DecodeChanges(benchmark::State& state) {
    decode(state, changesReply());
}
void BM_BareParseChanges(benchmark::State& state) {
    bareParse(state, changesReply());
}

constexpr std::size_t chunkBytes = 65536;

// The large reply arriving as the client reads it, 64 KiB at a time.
void BM_SplitChanges(benchmark::State& state) {
    std::string stream = changesReply();
    stream += '\n';
    for (auto _ : state) {
        ReplyBuffer buffer;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            auto result = buffer.push(std::string_view(stream).substr(at, chunkBytes));
            auto* cut = std::get_if<ReplyBuffer::Lines>(&result);
            if (!cut) {
                state.SkipWithError("line refused");
                return;
            }
            lines += cut->size();
            benchmark::DoNotOptimize(cut->data());
        }
        if (lines != 1) {
            state.SkipWithError("expected one line");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

// Each byte copied once and searched once for the line feed; the line is handed over by move.
void BM_AppendScanChanges(benchmark::State& state) {
    std::string stream = changesReply();
    stream += '\n';
    for (auto _ : state) {
        std::string pending;
        std::string line;
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            const std::string_view chunk = std::string_view(stream).substr(at, chunkBytes);
            const std::size_t before = pending.size();
            pending.append(chunk);
            if (const void* feed = std::memchr(chunk.data(), '\n', chunk.size())) {
                pending.resize(before + static_cast<std::size_t>(static_cast<const char*>(feed) -
                                                                 chunk.data()));
                line = std::move(pending);
                pending.clear();
            }
        }
        benchmark::DoNotOptimize(line.data());
        if (line.size() + 1 != stream.size()) {
            state.SkipWithError("expected one line");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

BENCHMARK(BM_DecodeList)->Name("decode/list1000")->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareParseList)
    ->Name("bareParse/list1000")
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeChanges)
    ->Name("decode/changes8MiB")
    ->MinTime(1.5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParseChanges)
    ->Name("bareParse/changes8MiB")
    ->MinTime(1.5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitChanges)
    ->Name("replyBuffer/changes8MiB")
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendScanChanges)
    ->Name("appendScan/changes8MiB")
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::printf("list reply: %zu bytes; changes reply: %zu bytes\n", listReply().size(),
                changesReply().size());
    return bench::runWithRatios(argc, argv,
                                {
                                    {"decode/list1000", "bareParse/list1000"},
                                    {"decode/changes8MiB", "bareParse/changes8MiB"},
                                    {"replyBuffer/changes8MiB", "appendScan/changes8MiB"},
                                });
}
