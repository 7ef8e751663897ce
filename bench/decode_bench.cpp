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
#include "sample_replies.h"

namespace {

using providerkit::ProviderReply;
using providerkit::ReplyBuffer;

using samples::bareParse;
using samples::changesReply;
using samples::listReply;

// Times the decoder on one complete reply. The reply object lives inside the loop, so each
// iteration pays for building it and for destroying it.
void decode(benchmark::State& state, const std::string& line) {
    // The decoder keeps its parser between calls; size it before timing, as a running client has.
    if (!ProviderReply::decode(line)) {
        state.SkipWithError("reply does not decode");
        return;
    }
    for (auto _ : state) {
        // Failure is not checked here, because the same bytes already decoded before timing began.
        auto reply = ProviderReply::decode(line);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

// The sample is an argument, so it is obtained before the timed loop starts and its cost stays out
// of the result.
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
    // The line feed is the stream's last byte, so the line can complete only on the final push;
    // until then the buffer has to hold everything it was given.
    stream += '\n';
    for (auto _ : state) {
        // A new buffer for each iteration puts the growth of its storage inside the timing, as the
        // baseline does with its own fresh strings.
        ReplyBuffer buffer;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
            // substr shortens the last piece to what is left, so the stream need not be a multiple
            // of chunkBytes.
            auto result = buffer.push(std::string_view(stream).substr(at, chunkBytes));
            auto* cut = std::get_if<ReplyBuffer::Lines>(&result);
            if (!cut) {
                state.SkipWithError("line refused");
                return;
            }
            lines += cut->size();
            benchmark::DoNotOptimize(cut->data());
        }
        // The count is summed over all pushes, so a line cut too early or never completed stops
        // the benchmark instead of yielding a figure.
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
            // Where this chunk will begin inside `pending`; it turns an offset in the chunk into
            // one in the whole. With 65536 bytes held and the feed at chunk offset 10, the line is
            // cut to 65546 bytes.
            const std::size_t before = pending.size();
            pending.append(chunk);
            // Searching the chunk and not `pending` keeps earlier bytes from being scanned again
            // with every append.
            if (const void* feed = std::memchr(chunk.data(), '\n', chunk.size())) {
                // This drops the feed and whatever follows it in the chunk, which is enough only
                // because the feed ends the stream.
                pending.resize(before + static_cast<std::size_t>(static_cast<const char*>(feed) -
                                                                 chunk.data()));
                line = std::move(pending);
                // A moved-from string has unspecified contents, so it is emptied before it could
                // be appended to again.
                pending.clear();
            }
        }
        benchmark::DoNotOptimize(line.data());
        // Had no feed been found, `line` would still be empty and fail this check too.
        if (line.size() + 1 != stream.size()) {
            state.SkipWithError("expected one line");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

// The names registered from here on are repeated in main's pairs, so a rename has to be made in
// both places.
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
    // In each pair the measured code comes first and its baseline second, both working on the same
    // sample reply.
    return bench::runWithRatios(argc, argv,
                                {
                                    {"decode/list1000", "bareParse/list1000"},
                                    {"decode/changes8MiB", "bareParse/changes8MiB"},
                                    {"replyBuffer/changes8MiB", "appendScan/changes8MiB"},
                                });
}
