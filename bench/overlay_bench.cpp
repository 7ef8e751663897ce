// The overlay link's reading side against a bare simdjson parse of the same bytes: decoding a
// `states` reply for a full request of 256 paths, and splitting a 64 KiB read of host lines.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "overlaykit/line_buffer.h"
#include "overlaykit/messages.h"
#include "ratio_reporter.h"
#include "sample_paths.h"

namespace {

using overlaykit::LineBuffer;

using samples::pathFor;

// Mostly synced, the rest spread over the other states, an unknown word and null.
std::string stateFor(std::uint64_t i) {
    // The entries carry their own JSON quotes so that null can stand bare. The index wraps at
    // twelve: paths 9 and 21 both get null, path 11 gets the unknown word.
    static constexpr std::string_view states[] = {
        "\"synced\"", "\"synced\"",   "\"synced\"",    "\"syncing\"", "\"waiting\"", "\"conflict\"",
        "\"error\"",  "\"excluded\"", "\"read_only\"", "null",        "\"synced\"",  "\"archived\"",
    };
    return std::string(states[i % std::size(states)]);
}

// Appends only the `states` member; the caller opens and closes the object around it. Paths go in
// unescaped, so `pathFor` must yield text that needs no JSON escaping. With first 7 and count 2 it
// writes path 7 as excluded and path 8 as read_only.
void appendStates(std::string& out, std::uint64_t first, std::uint64_t count) {
    out += "\"states\":{";
    for (std::uint64_t i = first; i < first + count; ++i) {
        if (i != first) out += ',';
        out += '"' + pathFor(i) + "\":" + stateFor(i);
    }
    out += '}';
}

const simdjson::padded_string& statesReply() {
    // Built once, on the first call, so both benchmarks of this reply read identical bytes. The
    // padded string gives simdjson the spare room it needs past the end of the text.
    static const simdjson::padded_string line = [] {
        std::string out = "{\"id\":42,\"ok\":true,";
        appendStates(out, 0, overlaykit::maxPathsPerRequest);
        out += '}';
        return simdjson::padded_string(out);
    }();
    return line;
}

// One 64 KiB read holding whole lines: small replies and `changed` events of a few paths, the
// mix a busy host pushes.
const simdjson::padded_string& lineChunk() {
    static const simdjson::padded_string chunk = [] {
        constexpr std::size_t size = 65536;
        std::string out;
        // No condition here: the size check further down is what ends the loop.
        for (std::uint64_t n = 0;; ++n) {
            std::string line;
            if (n % 4 == 0) {
                line = "{\"id\":" + std::to_string(1000 + n) + ",\"ok\":true,";
            } else {
                line = "{\"event\":\"changed\",";
            }
            // Each line holds one to five paths and starts seven further on, so no path appears
            // twice in the chunk. For n = 4 that is a reply with id 1004 and paths 28 to 32.
            appendStates(line, n * 7, 1 + n % 5);
            line += "}\n";
            // A line that would pass 64 KiB is left out whole, so the chunk ends in a newline and
            // may fall a little short of the full size.
            if (out.size() + line.size() > size) break;
            out += line;
        }
        return simdjson::padded_string(out);
    }();
    return chunk;
}

void BM_DecodeStates(benchmark::State& state) {
    const std::string_view line(statesReply().data(), statesReply().size());
    if (!overlaykit::decode(line)) {
        state.SkipWithError("reply does not decode");
        return;
    }
    for (auto _ : state) {
        auto message = overlaykit::decode(line);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_BareParseStates(benchmark::State& state) {
    // One parser serves all iterations, so its buffers are allocated by the trial parse below and
    // not in the measured loop.
    simdjson::dom::parser parser;
    const auto& line = statesReply();
    simdjson::dom::element root;
    if (parser.parse(line).get(root)) {
        state.SkipWithError("reply does not parse");
        return;
    }
    for (auto _ : state) {
        auto parsed = parser.parse(line);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_SplitChunk(benchmark::State& state) {
    const std::string_view chunk(lineChunk().data(), lineChunk().size());
    // Kept across iterations, as on a live link. Because the chunk ends in a newline, nothing
    // should carry over and each push starts from the same empty state.
    LineBuffer buffer;
    for (auto _ : state) {
        auto result = buffer.push(chunk);
        auto* lines = std::get_if<LineBuffer::Lines>(&result);
        // Pending bytes would be joined to the next push and change the work measured, so a
        // leftover stops the run just as a missing result does.
        if (!lines || lines->empty() || !buffer.pending().empty()) {
            state.SkipWithError("chunk not split into whole lines");
            return;
        }
        benchmark::DoNotOptimize(lines->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

// Every line of the chunk parsed as one document of a stream, each looked at once.
void BM_BareParseChunk(benchmark::State& state) {
    simdjson::dom::parser parser;
    const auto& chunk = lineChunk();
    for (auto _ : state) {
        simdjson::dom::document_stream docs;
        if (parser.parse_many(chunk).get(docs)) {
            state.SkipWithError("chunk does not parse");
            return;
        }
        std::size_t count = 0;
        // Documents are parsed as the iteration reaches them, so this walk does the real work, and
        // a malformed line shows up at its own `get`, not at `parse_many`.
        for (auto doc : docs) {
            simdjson::dom::element root;
            if (doc.get(root)) {
                state.SkipWithError("line does not parse");
                return;
            }
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}

BENCHMARK(BM_DecodeStates)->Name("decode/states256")->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareParseStates)
    ->Name("bareParse/states256")
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitChunk)
    ->Name("lineBuffer/chunk64KiB")
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareParseChunk)
    ->Name("bareParse/chunk64KiB")
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Asking for the sizes also builds both static inputs, before any benchmark starts its clock.
    std::printf("states reply: %zu bytes; line chunk: %zu bytes\n", statesReply().size(),
                lineChunk().size());
    return bench::runWithRatios(argc, argv,
                                {
                                    {"decode/states256", "bareParse/states256"},
                                    {"lineBuffer/chunk64KiB", "bareParse/chunk64KiB"},
                                });
}
