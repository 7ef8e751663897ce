#pragma once

// Reply lines as a host sends them, for the benchmarks: a 1000-item listing and a change batch
// filling nearly the whole reply limit. Each is handed over as the client's line splitter does,
// with room for the parser's padding behind the bytes.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "providerkit/messages.h"

namespace samples {

// Names as a drive holds them: mostly ASCII, some accented or CJK, now and then a quote to escape.
inline constexpr std::string_view nameStems[] = {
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
inline constexpr std::string_view extensions[] = {".pdf", ".jpg",  ".docx",
                                                  ".txt", ".heic", ".xlsx"};

inline std::string padded(std::string_view prefix, std::uint64_t n, int width) {
    std::string digits = std::to_string(n);
    std::string out(prefix);
    if (digits.size() < static_cast<std::size_t>(width)) {
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return out + digits;
}

// One WireItem object with every field a host fills in for a listing; every tenth a folder,
// some pinned, some waiting for upload and a few stuck.
inline void appendItem(std::string& out, std::uint64_t i) {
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
    if (i % 170 == 0) out += ",\"uploadError\":\"quota\"";
    out += "}";
}

// The line as ReplyBuffer hands it over: room for the parser's padding behind the bytes.
inline std::string asReceived(const std::string& json) {
    std::string line;
    line.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    line.assign(json);
    return line;
}

inline const std::string& listReply() {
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
inline const std::string& changesReply() {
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

// The baseline: a bare simdjson DOM parse of `line` with a reused parser.
inline void bareParse(benchmark::State& state, const std::string& line) {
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

}  // namespace samples
