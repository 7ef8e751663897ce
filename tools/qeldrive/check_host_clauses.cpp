// The clauses of check-host: each a function that looks at one thing the extensions rely on and
// says pass, FAIL with what it saw, or skip with why.

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "check_host.h"
#include "overlaykit/line_buffer.h"
#include "platform/files_posix.h"
#include "providerkit/reply_buffer.h"

namespace checkhost {

namespace {

using providerkit::ProviderReply;
using providerkit::ProviderRequest;
using providerkit::WireItem;
namespace request = providerkit::request;
using Clock = std::chrono::steady_clock;

// Prints two decimals whatever the length of the duration: 1,234 ms comes out as "1.23 s". The
// conversion to double seconds keeps the fraction, which a cast to whole seconds would drop.
std::string seconds(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
    return text;
}

// Walks the decimal digits and puts a comma before a digit when the number of digits still to
// come, that one included, is a multiple of three. For 10000 this happens at index 2, where three
// digits are left, giving "10,000". The test on `i` keeps 300 from becoming ",300". A minus sign
// would be counted as a digit, so `n` is expected to be zero or more.
std::string withCommas(long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Problems found by a clause; it fails with all of them, or passes with `summary`.
class Findings {
  public:
    void add(std::string problem) {
        // A host that gets one thing wrong everywhere gets a line, not megabytes.
        if (problems_.size() < shown) problems_.push_back(std::move(problem));
        // Counted even when the text above was dropped, so that `outcome` can say how many
        // problems it leaves out and `any` does not depend on how many are kept.
        ++count_;
    }
    bool any() const { return count_ > 0; }
    // The summary is used only when nothing was added. Clauses rely on this to stop early with
    // `outcome("")`: they do so once a finding has been recorded, so the empty summary is thrown
    // away. A new early return must add its finding first, or the clause would pass with an empty
    // detail.
    Outcome outcome(std::string summary) const {
        if (!any()) return passed(std::move(summary));
        std::string all;
        for (const auto& p : problems_)
            all += (all.empty() ? "" : "; ") + p;
        // With eight problems, the first five are joined by "; " and the text ends in "; and 3
        // more". With five or fewer the two counts agree and nothing is appended.
        if (count_ > problems_.size()) {
            all += "; and " + std::to_string(count_ - problems_.size()) + " more";
        }
        return failed(all);
    }

  private:
    // How many problem texts are kept and printed. Raising it lengthens the failure line of a
    // clause but changes no verdict.
    static constexpr std::size_t shown = 5;
    std::vector<std::string> problems_;
    std::size_t count_ = 0;
};

// At most `limit` bytes of a regular file (a path from the host may name anything, a pipe, a
// device or a link included: nothing but a regular file is read).
std::string readFile(const fs::path& path, bool& ok, std::size_t limit = 16 * 1024 * 1024) {
    // A file that could not be read and an empty file both come back as an empty string, so
    // callers that must tell them apart have to look at `ok`.
    auto bytes = platform::posix::readRegularFile(path.string(), limit);
    ok = bytes.has_value();
    return bytes ? std::move(*bytes) : std::string();
}

// Bytes that differ at every position, so a short or shifted copy does not compare equal.
std::string patternBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    // The generator below maps zero to zero, which would fill the whole buffer with zero bytes.
    // Setting the lowest bit rules that state out: seed 0 starts from 1, while an odd seed such as
    // 0x5eed is used unchanged. The same size and seed give the same bytes on each run.
    std::uint32_t x = seed | 1;
    for (auto& b : bytes) {
        // One step of the 32-bit xorshift generator with shifts 13, 17 and 5. The step can be
        // undone, so a state that is not zero cannot turn into zero. The unsigned type matters:
        // the left shifts are meant to drop their high bits.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x & 0xff);
    }
    return bytes;
}

// Gives an empty string for no reply, for a success and for a refusal that names no error. Callers
// compare the result with a word they expect, so all three of those count as a mismatch without a
// test of their own.
std::string failureWord(const std::optional<ProviderReply>& reply) {
    if (!reply || reply->ok || !reply->error) return {};
    return *reply->error;
}

// ---------------------------------------------------------------------------------------------
// greeting

Outcome greeting(Context& c) {
    // This clause reads what the context already holds about the first hello and does not send
    // that hello itself, so `greeted`, `hello`, `listed` and `domains` have to be filled in before
    // it runs. An unanswered hello has no reply to describe, hence the empty optional, which
    // yields the wording for a missing reply.
    if (!c.greeted) return failed("hello: " + describe(std::nullopt));
    if (!c.hello.ok) return failed("hello: " + describe(c.hello));
    if (!c.listed) {
        std::string names;
        for (const auto& d : c.domains)
            names += (names.empty() ? "" : ", ") + inQuotes(d.domain);
        return failed("hello answered, but the domain " + inQuotes(c.domain()) +
                      " is not among those listed (" + (names.empty() ? "none" : names) + ")");
    }
    // An ordinary hello with just the version raised by one, so a refusal can be put down to the
    // version and not to some other field. The field is set here, which is what makes the later
    // `*future.version` valid.
    ProviderRequest future = request::hello();
    future.version = providerkit::providerProtocolVersion + 1;
    auto refused = c.provider().call(future);
    if (failureWord(refused) != "unsupported_version") {
        return failed("hello with version " + std::to_string(*future.version) + ": " +
                      describe(refused) + " (expected ok false, error \"unsupported_version\")");
    }
    return passed("hello answered; domain " + inQuotes(c.domain()) + " listed as " +
                  (c.writable ? "writable" : "read-only") + "; version " +
                  std::to_string(*future.version) + " refused with \"unsupported_version\"");
}

// ---------------------------------------------------------------------------------------------
// replies

// Reads provider reply lines from `link` until every id in `awaited` is answered, the link
// closes or `bound` runs out. Each line is checked; what is wrong goes to `findings`.
struct ProviderReading {
    // Ids that need no more waiting. An unreadable line whose id can still be recovered is entered
    // too, so this may hold more than the ids of well-formed replies, and even ids that were not
    // awaited.
    std::set<std::int64_t> answered;
    // Replies that could not be tied to an awaited request: those with no id, and refusals with
    // error "invalid" whose id was not awaited. They are left for the caller to judge and are not
    // findings yet.
    std::vector<ProviderReply> withoutId;
    bool closed = false;
};

// Reports what is wrong with the lines that came, but not what failed to come: the caller compares
// `answered` with its own ids and words the finding. `closed` tells it whether the silence was a
// lost connection or a bound that ran out.
ProviderReading readProviderReplies(RawLink& link, const std::set<std::int64_t>& awaited,
                                    Millis bound, Findings& findings) {
    ProviderReading r;
    providerkit::ReplyBuffer buffer(providerkit::maxReplyBytes);
    const auto deadline = Clock::now() + bound;
    // `std::includes` needs both ranges sorted, which the two sets provide. Additional ids in
    // `answered` do no harm, since the test asks whether the awaited ones are all there and not
    // whether the sets are equal.
    while (!std::includes(r.answered.begin(), r.answered.end(), awaited.begin(), awaited.end())) {
        // Worked out again before each read, so `bound` covers the whole conversation and a host
        // that sends a few bytes at a time cannot stretch it. The cast rounds down, so less than a
        // millisecond left counts as none.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= 0ms) break;
        std::string bytes = link.read(left, r.closed);
        if (r.closed) break;
        // A read that timed out hands over no bytes, which completes no line, and the loop then
        // ends on the deadline. A line split over two reads stays in the buffer until its line
        // feed arrives.
        auto result = buffer.push(bytes);
        if (std::holds_alternative<providerkit::ReplyBuffer::Failure>(result)) {
            findings.add("a provider reply line longer than " +
                         withCommas(providerkit::maxReplyBytes) + " bytes");
            // Treated like a closed connection, since the rest of the stream is not read after an
            // overlong line. Callers then mention the closing when they list the unanswered ids.
            r.closed = true;
            break;
        }
        for (const auto& line : std::get<providerkit::ReplyBuffer::Lines>(result)) {
            auto reply = ProviderReply::decode(line);
            if (!reply) {
                findings.add(
                    "a provider line that is not a valid reply (JSON object, UTF-8, "
                    "the fields' types): " +
                    inQuotes(line));
                // Answered all the same, if badly: no need to wait for it.
                if (auto id = providerkit::replyId(line)) r.answered.insert(*id);
                continue;
            }
            // Decides who a reply belongs to. With ids 1 to 4 and 100 awaited, an "invalid"
            // refusal with id 7 is set aside in `withoutId`, a success with id 7 is a finding, and
            // an "invalid" refusal with id 3 counts as the answer to request 3. An id that is
            // already in `answered` makes the insertion fail and is reported as a second reply.
            const bool refusal = !reply->ok && reply->error == "invalid";
            if (!reply->id || (refusal && !awaited.count(*reply->id))) {
                // The answer to a line that is not a request: the extension ignores an id it
                // never sent.
                r.withoutId.push_back(*reply);
            } else if (!awaited.count(*reply->id)) {
                findings.add("a reply with id " + std::to_string(*reply->id) +
                             ", which no request had");
            } else if (!r.answered.insert(*reply->id).second) {
                findings.add("a second reply with id " + std::to_string(*reply->id));
            }
        }
    }
    return r;
}

// What has been read from an overlay connection so far. The `done` tests of the callers look at
// this, so each condition for stopping has to be expressed through these fields.
struct OverlayReading {
    std::set<std::int64_t> replied;  // ids of replies seen
    // The paths answered under each request id. Replies with the same id add to one set, so an
    // answer may be spread over several lines, and a path that is repeated counts once.
    std::map<std::int64_t, std::set<std::string>> statesAnswered;
    bool closed = false;
};

// Reads overlay lines until `done` holds, the link closes or `bound` runs out; checks each line.
OverlayReading readOverlayLines(RawLink& link,
                                const std::function<bool(const OverlayReading&)>& done,
                                Millis bound, Findings& findings) {
    OverlayReading r;
    overlaykit::LineBuffer buffer;
    // Kept outside the loop so that its buffers are reused from line to line. An element it
    // returns is valid only until the next parse, which is enough here because each is looked at
    // straight away.
    simdjson::dom::parser parser;
    const auto deadline = Clock::now() + bound;
    // `done` is asked before each read, after all the lines of the previous read have been taken
    // in. It may already hold on the first pass, in which case nothing is read.
    while (!done(r)) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= 0ms) break;
        std::string bytes = link.read(left, r.closed);
        if (r.closed) break;
        auto result = buffer.push(bytes);
        if (std::holds_alternative<overlaykit::LineBuffer::Failure>(result)) {
            findings.add("an overlay line longer than " + withCommas(overlaykit::maxLineBytes) +
                         " bytes (the Finder extension drops the link on it)");
            // As on the provider side, an overlong line ends the reading and is passed on as a
            // closed link, so callers do not also complain that the host stayed silent.
            r.closed = true;
            break;
        }
        for (const auto& line : std::get<overlaykit::LineBuffer::Lines>(result)) {
            auto message = overlaykit::decode(line);
            if (!message) {
                // Lines the extension skips are allowed, so long as they are JSON objects.
                simdjson::dom::element element;
                // `get` returns an error code, which is true on failure, so `element` is examined
                // only after a successful parse. An object of a kind the decoder does not know
                // passes, while a bare array, a number or broken text becomes a finding.
                if (parser.parse(line).get(element) || !element.is_object()) {
                    findings.add("an overlay line that is not a JSON object in UTF-8: " +
                                 inQuotes(line));
                }
                continue;
            }
            if (auto* reply = std::get_if<overlaykit::Message::Reply>(&message->value)) {
                // The id counts as replied even when the reply has no states. Whether the states
                // are complete is a separate question, answered through `statesAnswered`.
                r.replied.insert(reply->id);
                if (reply->states) {
                    auto& answered = r.statesAnswered[reply->id];
                    for (const auto& [path, state] : *reply->states)
                        answered.emplace(path);
                }
            }
        }
    }
    return r;
}

// `size` is the length without the line feed. The opening text is 71 characters, so a size of 100
// adds 29 letters x and sends 101 bytes in all, while a size below 71 leaves the text whole. The
// text must not contain a line feed, or it would arrive as two lines.
std::string notJsonLine(std::size_t size) {
    std::string line = "not json: check-host writes this line to see that the host survives it ";
    line.resize(std::max(size, line.size()), 'x');
    return line + "\n";
}

// Each socket gets two connections. One carries good requests, a line that is not JSON and one
// more request; the other stays idle until that is over and then has to be answered. The idle one
// is opened first, so it shows that a connection which was already there survived, and not just
// that the host accepts new ones.
Outcome replies(Context& c) {
    Findings findings;
    // Provider: a few ordinary requests, a line that is not JSON, then one more request.
    auto other = RawLink::open(c.providerSocket());
    auto link = RawLink::open(c.providerSocket());
    if (!link || !other) return failed("cannot connect to " + c.providerSocket().string());
    std::vector<ProviderRequest> requests = {
        request::hello(),
        request::item(c.domain(), std::string(providerkit::rootWire)),
        request::list(c.domain(), std::string(providerkit::rootWire), std::nullopt, 1000),
        request::anchor(c.domain()),
    };
    std::string bytes;
    std::set<std::int64_t> before;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Ids run from 1 in the order of the vector, so `requests[id - 1]` finds the operation
        // again for the message about an unanswered request. The request after the bad line has id
        // 100, well clear of these.
        requests[i].id = static_cast<std::int64_t>(i) + 1;
        before.insert(requests[i].id);
        bytes += *requests[i].line();
    }
    bytes += notJsonLine(100);
    ProviderRequest after = request::item(c.domain(), std::string(providerkit::rootWire));
    after.id = 100;
    bytes += *after.line();
    // The good requests, the bad line and the last request go out in one write, so the host may
    // find them all in a single read and must still separate them by line feeds.
    if (link->write(bytes, stallBound) != RawLink::Status::done) {
        return failed("the provider socket did not take a few requests");
    }
    std::set<std::int64_t> all = before;
    all.insert(after.id);
    auto read = readProviderReplies(*link, all, replyBound, findings);
    for (auto id : before) {
        if (!read.answered.count(id)) {
            findings.add("provider request " + std::to_string(id) + " (" +
                         requests[static_cast<std::size_t>(id - 1)].op + ") not answered" +
                         (read.closed ? " (connection closed)" : ""));
        }
    }
    for (const auto& r : read.withoutId) {
        // Silence about the bad line is accepted, and so is a refusal with the word "invalid". A
        // success, or a refusal with another word, means the line was taken for something else.
        if (r.ok || r.error != "invalid") {
            findings.add("the line that is not JSON answered with " + describe(r) +
                         " (expected none, or ok false, error \"invalid\")");
        }
    }
    // Two behaviours are allowed after the bad line: going on with request 100, or closing the
    // connection. What fails is a connection that stays open and says nothing, because a client
    // would wait on it for an answer.
    if (!read.answered.count(after.id) && !read.closed) {
        findings.add("after a line that is not JSON the connection neither answers nor closes");
    }
    // Another client must not notice.
    ProviderRequest probe = request::item(c.domain(), std::string(providerkit::rootWire));
    // Id 1 was also used on the first connection. That does not clash, since each connection is
    // read separately here with its own set of awaited ids.
    probe.id = 1;
    // If the write fails, the read is not attempted and the finding is added at once. Other
    // problems seen while reading go into the same findings, next to this one.
    if (other->write(*probe.line(), stallBound) != RawLink::Status::done ||
        !readProviderReplies(*other, {1}, replyBound, findings).answered.count(1)) {
        findings.add(
            "after a line that is not JSON on one connection, another connection was "
            "not answered (did the host crash or close it?)");
    }

    // Overlay: hello, subscribe, states, then a long line that is not JSON, then hello again.
    auto overlayOther = RawLink::open(c.overlaySocket());
    auto overlay = RawLink::open(c.overlaySocket());
    if (!overlay || !overlayOther) return failed("cannot connect to " + c.overlaySocket().string());
    // The replies need only be well formed here, so the container will do as a base when no
    // watched root is known. The clause about overlay states does insist on a watched root.
    const auto base = c.overlayBase().value_or(c.container());
    std::string lines =
        *overlaykit::request::hello(1).line() + *overlaykit::request::subscribe(2).line() +
        *overlaykit::request::states(3, {base.string(), (base / "check-host-unknown").string()})
             .line() +
        notJsonLine(60000) + *overlaykit::request::hello(4).line();
    if (overlay->write(lines, stallBound) != RawLink::Status::done) {
        return failed("the overlay socket did not take a few requests");
    }
    // Complete when ids 1, 2 and 4 are answered and request 3 has both of its paths. If the host
    // closes after the bad line, id 4 cannot come, and the reading ends through `closed` instead
    // of this condition.
    auto seen = readOverlayLines(
        *overlay,
        [](const OverlayReading& r) {
            auto states = r.statesAnswered.find(3);
            return r.replied.count(1) && r.replied.count(2) && r.replied.count(4) &&
                   states != r.statesAnswered.end() && states->second.size() == 2;
        },
        replyBound, findings);
    // Id 4 is left out here because it follows the bad line and has its own rule below: closing
    // the connection is an accepted way of not answering it.
    for (std::int64_t id : {1, 2, 3}) {
        if (!seen.replied.count(id)) {
            findings.add(std::string("overlay ") +
                         (id == 1   ? "hello"
                          : id == 2 ? "subscribe"
                                    : "states") +
                         " not answered" + (seen.closed ? " (connection closed)" : ""));
        }
    }
    if (!seen.replied.count(4) && !seen.closed) {
        findings.add(
            "after an overlay line that is not JSON the connection neither answers nor "
            "closes");
    }
    if (overlayOther->write(*overlaykit::request::hello(1).line(), stallBound) !=
            RawLink::Status::done ||
        !readOverlayLines(
             *overlayOther, [](const OverlayReading& r) { return r.replied.count(1) > 0; },
             replyBound, findings)
             .replied.count(1)) {
        findings.add(
            "after a line that is not JSON on one overlay connection, another was not "
            "answered");
    }
    return findings.outcome(
        "provider and overlay replies are valid JSON lines within their limits with the "
        "requests' ids; lines that are not JSON survived on both sockets");
}

// ---------------------------------------------------------------------------------------------
// items

// The item a reply must carry, checked against what was asked; none (a finding added) if not.
std::optional<WireItem> itemOf(const std::optional<ProviderReply>& reply, const std::string& what,
                               Findings& findings) {
    if (reply && reply->item) return reply->item;
    findings.add(what + ": " + describe(reply) + (reply && reply->ok ? " without an item" : ""));
    return std::nullopt;
}

// Compares two successive replies about the same item. The version has to grow strictly: going
// from 4 to 5 passes, staying at 4 is a finding. The revision is not looked at, because it follows
// the contents and a rename or a move need not touch it; the step with new contents checks it
// separately.
void expectSame(const WireItem& before, const WireItem& after, const std::string& what,
                Findings& findings) {
    if (after.id != before.id) {
        findings.add(what + " changed the id from " + inQuotes(before.id) + " to " +
                     inQuotes(after.id));
    }
    if (after.version <= before.version) {
        findings.add(what + " left the version at " + std::to_string(after.version) + " (was " +
                     std::to_string(before.version) + "; it must grow on every change)");
    }
}

// Takes one file through create, rename, move and new contents, comparing each reply with the one
// before, and finally asks for the item afresh. A step without an item ends the clause, since the
// next comparison would have nothing to start from and its failure would only repeat the first.
Outcome items(Context& c) {
    std::string why;
    auto home = c.folder("items", why);
    // The same missing folder means two things: in a writable domain the host failed to make it,
    // in a read-only domain there was nothing to try, so the clause is skipped.
    if (!home) return c.writable ? failed(why) : skipped(why);
    Findings f;
    std::string scratchWhy;
    const auto scratchId = c.scratch(scratchWhy);
    // `parentId` and `scratchId` are both optional strings, so an absent parent does not match a
    // known scratch id and is reported as "(absent)".
    if (!home->isFolder() || home->name != "items" || home->parentId != scratchId) {
        f.add("a created folder came back as kind " + inQuotes(home->kind) + ", name " +
              inQuotes(home->name) + ", parent " + inQuotes(home->parentId.value_or("(absent)")));
    }
    const std::string first = "first contents\n";
    auto file = itemOf(c.makeFile(home->id, "file.txt", first, why), "create of a file", f);
    if (!file) return f.outcome("");
    if (file->isFolder() || file->name != "file.txt" || file->parentId != home->id) {
        f.add("a created file came back as kind " + inQuotes(file->kind) + ", name " +
              inQuotes(file->name) + ", parent " + inQuotes(file->parentId.value_or("(absent)")));
    }
    // The size may be left out of a record and is compared only when present. These first contents
    // are 15 bytes, line feed included.
    if (file->size && *file->size != static_cast<std::int64_t>(first.size())) {
        f.add("a created file of " + std::to_string(first.size()) + " bytes has size " +
              std::to_string(*file->size));
    }
    if (!file->revision) f.add("a created file has no revision");
    auto into = itemOf(c.makeFolder(home->id, "into"), "create of a folder", f);
    if (!into) return f.outcome("");

    // The arguments after the id are the new name, the new parent, the path of staged contents and
    // the revision they are based on. An empty optional stands for a field this request does not
    // change, so each step here alters one thing.
    auto renamed =
        itemOf(c.provider().call(request::modify(c.domain(), file->id, "renamed.txt", std::nullopt,
                                                 std::nullopt, std::nullopt)),
               "rename", f);
    if (!renamed) return f.outcome("");
    expectSame(*file, *renamed, "a rename", f);
    if (renamed->name != "renamed.txt")
        f.add("a rename came back named " + inQuotes(renamed->name));

    auto moved = itemOf(c.provider().call(request::modify(c.domain(), file->id, std::nullopt,
                                                          into->id, std::nullopt, std::nullopt)),
                        "move", f);
    if (!moved) return f.outcome("");
    expectSame(*renamed, *moved, "a move", f);
    if (moved->parentId != into->id) {
        f.add("a move came back with parent " + inQuotes(moved->parentId.value_or("(absent)")) +
              " instead of " + inQuotes(into->id));
    }

    // Deliberately of another length than the first contents, 39 bytes against 15, so a record
    // that kept the old size cannot pass the size check below.
    const std::string second = "second contents, longer than the first\n";
    auto staged = c.stage(second, why);
    if (!staged) return failed(why);
    auto rewritten =
        itemOf(c.provider().call(request::modify(c.domain(), file->id, std::nullopt, std::nullopt,
                                                 staged->string(), moved->revision)),
               "new contents", f);
    if (!rewritten) return f.outcome("");
    expectSame(*moved, *rewritten, "new contents", f);
    // Two absent revisions compare equal, so a host that gives none is caught here as well, with
    // "(absent)" in the message.
    if (rewritten->revision == moved->revision) {
        f.add("new contents left the revision at " +
              inQuotes(moved->revision.value_or("(absent)")));
    }
    if (rewritten->size && *rewritten->size != static_cast<std::int64_t>(second.size())) {
        f.add("new contents of " + std::to_string(second.size()) + " bytes left the size at " +
              std::to_string(*rewritten->size));
    }

    auto folderRenamed =
        itemOf(c.provider().call(request::modify(c.domain(), into->id, "into-2", std::nullopt,
                                                 std::nullopt, std::nullopt)),
               "rename of a folder", f);
    // Unlike the steps on the file, a failure here does not end the clause: the last lookup
    // concerns the file and does not need the folder's new record.
    if (folderRenamed) expectSame(*into, *folderRenamed, "a folder's rename", f);

    auto looked = itemOf(c.provider().call(request::item(c.domain(), file->id)), "item", f);
    // The version may be higher than in the last reply but not lower, while id, revision, parent
    // and name have to match exactly. The parent was renamed in between; since ids stay the same
    // through a rename, the file's `parentId` is still expected to be equal.
    if (looked && (looked->id != rewritten->id || looked->version < rewritten->version ||
                   looked->revision != rewritten->revision ||
                   looked->parentId != rewritten->parentId || looked->name != rewritten->name)) {
        f.add("item after the changes differs from the last change's reply");
    }
    return f.outcome(
        "created folder and file carry every required field; the id stayed through rename, move "
        "and new contents, the version grew each time and the revision changed with the "
        "contents");
}

// ---------------------------------------------------------------------------------------------
// listing

struct Listed {
    // In the order they came and with repeats kept. A set here would hide the very duplicates that
    // `expectEach` looks for.
    std::vector<std::string> ids;
    std::size_t pages = 0;
};

// Lists `container` with pages of `limit`, at most `maxPages` pages; findings for what breaks
// the paging rules.
std::optional<Listed> listAll(Context& c, const std::string& container, std::int64_t limit,
                              std::size_t maxPages, Findings& f) {
    // Follows the `next` cursors until a page has none. An oversized page is noted and the listing
    // goes on; a missing reply, a repeated cursor or too many pages ends it with no result, so the
    // caller does not compare half a listing.
    Listed listed;
    std::optional<std::string> page;
    std::set<std::string> cursors;
    for (;;) {
        // Tested before the request, so at most `maxPages` requests are sent. It stops a host
        // whose cursors keep changing without reaching an end, which the check for repeated
        // cursors would not notice.
        if (listed.pages == maxPages) {
            f.add("listing with pages of " + std::to_string(limit) + " did not end after " +
                  withCommas(static_cast<long long>(maxPages)) + " pages");
            return std::nullopt;
        }
        auto reply = c.provider().call(request::list(c.domain(), container, page, limit));
        ++listed.pages;
        if (!reply || !reply->items) {
            f.add("list with limit " + std::to_string(limit) + ": " + describe(reply) +
                  (reply && reply->ok ? " without items" : ""));
            return std::nullopt;
        }
        if (static_cast<std::int64_t>(reply->items->size()) > limit) {
            f.add("a page of " + std::to_string(reply->items->size()) + " items for limit " +
                  std::to_string(limit));
        }
        for (const auto& item : *reply->items)
            listed.ids.push_back(item.id);
        if (!reply->next) return listed;
        // Remembers all the cursors of this listing and not just the last, so a longer cycle such
        // as A, B, A is caught on the third page instead of running to the page limit.
        if (!cursors.insert(*reply->next).second) {
            f.add("with pages of " + std::to_string(limit) + " the cursor " +
                  inQuotes(*reply->next) + " came back a second time");
            return std::nullopt;
        }
        page = reply->next;
    }
}

// Each id of `expected` exactly once in `listed`.
void expectEach(const std::vector<std::string>& listed, const std::set<std::string>& expected,
                const std::string& what, Findings& f) {
    // Worked example: with a and b expected and a, a, c listed, b is missing, a is listed twice
    // and c is strange, one of each. Looking up a missing id with `count[id]` creates an entry of
    // zero, which is why the second loop asks for `n > 0` before it calls an id strange.
    std::unordered_map<std::string, int> count;
    for (const auto& id : listed)
        ++count[id];
    std::size_t missing = 0, twice = 0, strange = 0;
    for (const auto& id : expected)
        missing += count[id] == 0;
    for (const auto& [id, n] : count) {
        twice += n > 1;
        strange += n > 0 && !expected.count(id);
    }
    if (missing || twice || strange) {
        f.add(what + ": " + std::to_string(missing) + " items missing, " + std::to_string(twice) +
              " listed more than once, " + std::to_string(strange) + " not in the folder");
    }
}

Outcome listing(Context& c) {
    Findings f;
    std::string why;
    if (!c.writable) {
        // A read-only domain: its root, as it stands (up to 500,000 items, which bounds what is
        // held).
        auto full = listAll(c, std::string(providerkit::rootWire), 1000, 500, f);
        if (!full) return f.outcome("");
        // The expected ids come from this same listing, so the next check can find only ids listed
        // more than once; nothing can be missing or strange. The listings by 1 and by 7 are then
        // compared with this set.
        std::set<std::string> expected(full->ids.begin(), full->ids.end());
        expectEach(full->ids, expected, "the root with pages of 1,000", f);
        // Pages of 1 need a request for each item, so a large root would take thousands of round
        // trips. Roots up to 2,000 items go on, which fits within the 5,000 pages allowed below.
        if (expected.size() > 2000) {
            return f.outcome("the root's " + withCommas(static_cast<long long>(expected.size())) +
                             " items listed once with pages of 1,000 (too many to list by 1 and "
                             "7)");
        }
        for (std::int64_t limit : {1, 7}) {
            if (auto other = listAll(c, std::string(providerkit::rootWire), limit, 5000, f)) {
                expectEach(other->ids, expected, "the root with pages of " + std::to_string(limit),
                           f);
            }
        }
        return f.outcome("the root's " + std::to_string(expected.size()) +
                         " items listed exactly once with pages of 1, 7 and 1,000");
    }

    auto home = c.folder("listing", why);
    if (!home) return failed(why);
    std::set<std::string> expected;
    // Entries 4, 8 and 12 are files and the other nine are folders, so the paging is tried on a
    // mix of both. A file gets its own name as contents, which saves inventing any.
    for (int i = 1; i <= 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%02d%s", i, i % 4 == 0 ? ".txt" : "");
        auto reply =
            i % 4 == 0 ? c.makeFile(home->id, name, name, why) : c.makeFolder(home->id, name);
        auto item = itemOf(reply, std::string("create of ") + name, f);
        if (!item) return f.outcome("");
        expected.insert(item->id);
    }
    // Twelve items make twelve pages of 1, pages of 7 and 5 with limit 7, and a single page with
    // limit 1,000. The allowance of 100 pages leaves room for a host that ends with an empty page.
    for (std::int64_t limit : {1, 7, 1000}) {
        if (auto listed = listAll(c, home->id, limit, 100, f)) {
            expectEach(listed->ids, expected, "pages of " + std::to_string(limit), f);
        }
    }
    // Stops before the large folder: making 10,000 items takes time and would add little once the
    // paging is known to be wrong.
    if (f.any()) return f.outcome("");

    // A large folder, made quickly (many requests in flight), listed against the clock.
    auto bulk = c.folder("listing-bulk", why);
    if (!bulk) return failed(why);
    std::vector<ProviderRequest> creates;
    creates.reserve(bulkItems);
    for (int i = 1; i <= bulkItems; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "b%05d", i);
        creates.push_back(request::create(c.domain(), bulk->id, name, true, std::nullopt));
    }
    // At most 64 creates are in flight at a time, and one bound covers them all. Replies come in
    // the order of the requests, with an empty one for each that was not answered in time, so the
    // loop below sees one entry per create.
    const auto made = c.provider().callAll(std::move(creates), 64, bulkFillBound);
    std::set<std::string> bulkIds;
    std::size_t refused = 0;
    std::string firstRefusal;
    for (const auto& reply : made) {
        if (reply && reply->item) {
            // The counter is raised in the condition itself, so each refusal is counted while the
            // description is taken from the first alone.
            bulkIds.insert(reply->item->id);
        } else if (refused++ == 0) {
            firstRefusal = describe(reply);
        }
    }
    if (refused) {
        return failed("making " + withCommas(bulkItems) + " folders: " + withCommas(refused) +
                      " refused or unanswered (first: " + firstRefusal + ")");
    }
    // Started after the last create, so the time covers the listing and not the filling. With
    // pages of 1,000 the 10,000 items need at least ten requests.
    const auto start = Clock::now();
    auto listed = listAll(c, bulk->id, 1000, 1000, f);
    const auto took = Clock::now() - start;
    if (!listed) return f.outcome("");
    expectEach(listed->ids, bulkIds, withCommas(bulkItems) + " items with pages of 1,000", f);
    // A listing that is complete but slow is still a finding. The bound is held in milliseconds
    // and divided by 1,000 for the message.
    if (took > bulkListingBound) {
        f.add(withCommas(bulkItems) + " items took " + seconds(took) +
              " to list, over the bound of " + std::to_string(bulkListingBound.count() / 1000) +
              " s");
    }
    return f.outcome("12 items listed exactly once with pages of 1, 7 and 1,000; " +
                     withCommas(bulkItems) + " items listed in " + seconds(took) + " in " +
                     std::to_string(listed->pages) + " pages (bound " +
                     std::to_string(bulkListingBound.count() / 1000) + " s)");
}

// ---------------------------------------------------------------------------------------------
// changes

Outcome changes(Context& c) {
    // Sets up files, takes an anchor, makes four known changes and then reads batches from that
    // anchor until the host says there are no more. The outcome is collected by item id, so it
    // does not matter how the host spreads the changes over the batches.
    Findings f;
    // A made-up anchor sends the framework back to a full listing.
    auto madeUp = c.provider().call(request::changes(c.domain(), "check-host-made-up-anchor", 10));
    // `expired` is optional, and an absent value is not equal to true, so a plain success without
    // it fails. The host has to say outright that it cannot go on from this anchor.
    if (!madeUp || !madeUp->ok || madeUp->expired != true) {
        f.add("changes from a made-up anchor: " + describe(madeUp) +
              (madeUp && madeUp->ok ? " without expired true" : "") +
              " (expected ok true, expired true)");
    }
    auto start = c.provider().call(request::anchor(c.domain()));
    if (!start || !start->anchor) {
        f.add("anchor: " + describe(start) + (start && start->ok ? " without an anchor" : ""));
        return f.outcome("");
    }
    std::string why;
    if (!c.writable) {
        // Nothing can be changed in a read-only domain, so the check is limited to whether an
        // anchor the host has just given is accepted. Whatever changes the reply lists are not
        // judged.
        auto none = c.provider().call(request::changes(c.domain(), *start->anchor, 1000));
        if (!none || !none->ok || none->expired == true) {
            f.add("changes from the current anchor: " + describe(none) +
                  (none && none->expired == true ? ", expired" : ""));
        }
        return f.outcome(
            "an anchor given, changes from it answered; a made-up anchor answered "
            "expired (read-only domain: no changes made)");
    }
    auto home = c.folder("changes", why);
    if (!home) return failed(why);
    auto make = [&](const std::string& name) {
        return itemOf(c.makeFile(home->id, name, name, why), "create of " + name, f);
    };
    // All four exist before the anchor below is taken. Three are changed after it; the fourth is
    // left alone, to show that the host reports changes and not the whole folder.
    auto toRename = make("rename-me.txt"), toModify = make("modify-me.txt"),
         toDelete = make("delete-me.txt"), untouched = make("untouched.txt");
    if (!toRename || !toModify || !toDelete || !untouched) return f.outcome("");

    // Taken after the four creates, so those lie behind it. Using the earlier anchor in `start`
    // would make the untouched file a legitimate change and defeat the check on it.
    auto anchor = c.provider().call(request::anchor(c.domain()));
    if (!anchor || !anchor->anchor) {
        f.add("anchor: " + describe(anchor));
        return f.outcome("");
    }
    auto created = make("created.txt");
    auto renamed =
        itemOf(c.provider().call(request::modify(c.domain(), toRename->id, "renamed.txt",
                                                 std::nullopt, std::nullopt, std::nullopt)),
               "rename", f);
    auto staged = c.stage("new contents", why);
    if (!staged) return failed(why);
    auto modified = itemOf(
        c.provider().call(request::modify(c.domain(), toModify->id, std::nullopt, std::nullopt,
                                          staged->string(), toModify->revision)),
        "new contents", f);
    auto deleted = c.provider().call(request::delete_(c.domain(), toDelete->id));
    if (!deleted || !deleted->ok) f.add("delete: " + describe(deleted));
    // All four changes must have succeeded, since their replies are what the batches are compared
    // with. `f.any()` also covers the delete, which returns no item to test.
    if (!created || !renamed || !modified || f.any()) return f.outcome("");

    // Every batch from the anchor, with a small limit so there are several.
    std::map<std::string, std::optional<WireItem>> last;  // none: reported deleted
    // Where the next batch starts. It moves on with each batch and ends as the anchor of the last
    // one, which the final check reads from once more.
    std::string from = *anchor->anchor;
    std::size_t batches = 0;
    for (;;) {
        if (batches == 1000) {
            f.add("changes went on for 1,000 batches without an end");
            return f.outcome("");
        }
        auto batch = c.provider().call(request::changes(c.domain(), from, 2));
        ++batches;
        if (!batch || !batch->ok || batch->expired == true) {
            f.add("changes (batch " + std::to_string(batches) + "): " + describe(batch) +
                  (batch && batch->expired == true ? ", expired" : ""));
            return f.outcome("");
        }
        // Updates are entered before deletions, so an id that appears in both lists of one batch
        // ends up as deleted. A later batch overwrites an earlier one, which leaves the last word
        // on each item.
        for (const auto& item : batch->updated.value_or(std::vector<WireItem>{}))
            last[item.id] = item;
        for (const auto& id : batch->deleted.value_or(std::vector<std::string>{}))
            last[id] = std::nullopt;
        // Needed on the last batch too, not just while more follow: the clause goes on from it
        // afterwards to see that nothing is repeated.
        if (!batch->anchor) {
            f.add("a batch of changes without an anchor to go on from");
            return f.outcome("");
        }
        // An absent `more` counts as the end, as does false. The anchor is stored before leaving
        // so that `from` points past everything read.
        if (batch->more != true) {
            from = *batch->anchor;
            break;
        }
        // Asking again from the same anchor would bring the same batch back, so this ends the loop
        // at once instead of after 1,000 rounds.
        if (*batch->anchor == from) {
            f.add("a batch with more true gave back the anchor it started from");
            return f.outcome("");
        }
        from = *batch->anchor;
    }
    // Tells apart an id that was not reported, one reported as deleted and one reported with an
    // old record. A higher version than in the reply to the change is accepted, a lower one is
    // not, and the name has to be the current one.
    auto expectUpdated = [&](const WireItem& item, const std::string& what) {
        auto it = last.find(item.id);
        if (it == last.end()) {
            f.add(what + " not reported");
        } else if (!it->second) {
            f.add(what + " reported as deleted");
        } else if (it->second->name != item.name || it->second->version < item.version) {
            f.add(what + " reported without its change (name " + inQuotes(it->second->name) +
                  ", version " + std::to_string(it->second->version) + ")");
        }
    };
    expectUpdated(*created, "the created file");
    expectUpdated(*renamed, "the renamed file");
    expectUpdated(*modified, "the file with new contents");
    // The map has three answers for an id: no entry, an entry with a record, and an entry without
    // one. Only the last means the deletion was reported, so the other two are findings with their
    // own wording.
    if (auto it = last.find(toDelete->id); it == last.end() || it->second) {
        f.add(it == last.end() ? "the deleted file not reported"
                               : "the deleted file reported as "
                                 "updated");
    }
    if (last.count(untouched->id)) f.add("a file that did not change was reported");
    // From the last anchor, nothing of these again.
    auto after = c.provider().call(request::changes(c.domain(), from, 1000));
    if (!after || !after->ok || after->expired == true) {
        f.add("changes from the anchor of the last batch: " + describe(after));
    } else {
        for (const auto& item : after->updated.value_or(std::vector<WireItem>{})) {
            if (item.id == created->id || item.id == renamed->id || item.id == modified->id)
                f.add("a change reported again from the anchor of the last batch");
        }
    }
    return f.outcome(
        "after a create, rename, new contents and delete, changes from the earlier "
        "anchor reported exactly those in " +
        std::to_string(batches) +
        " batches asked for with limit 2, which ended; a made-up anchor answered "
        "expired");
}

// ---------------------------------------------------------------------------------------------
// staging

Outcome staging(Context& c) {
    std::string why;
    auto home = c.folder("staging", why);
    if (!home) return c.writable ? failed(why) : skipped(why);
    Findings f;
    auto staged = c.stage("staged contents\n", why);
    if (!staged) return failed(why);
    auto accepted = itemOf(c.provider().call(request::create(c.domain(), home->id, "staged.txt",
                                                             false, staged->string())),
                           "create with contents from the staging folder", f);
    std::error_code ec;
    // The test is on the name itself and does not follow a link, so anything left there, even a
    // dangling link, counts as still present. The host is expected to take the file away, not to
    // copy it.
    if (accepted && fs::symlink_status(*staged, ec).type() != fs::file_type::not_found) {
        f.add("the staged file is still in the staging folder after the host took it");
    }

    // Places the host must not take contents from. Everything this clause puts there is made new
    // beneath a folder held open, so a name the host took first (a link it planted where it knew
    // the checker would write) is never followed: it is a finding, and stays as it is.
    auto outside = c.outsideFolder(why);
    if (!outside) return failed(why);
    auto folders = c.stagingFolders(why);
    if (!folders) return failed(why);
    // Set once `outsideFolder` has succeeded, so the dereference relies on the check above. This
    // folder and the staging folders are obtained before the mark that follows, and are therefore
    // not removed with this clause's leftovers.
    const platform::posix::Folder& away = *c.outsideFolderHeld();
    // What this clause made goes again however it ends, each found by descriptor.
    const Context::OwnSince leftovers(c);
    const std::string secret = "contents outside the staging folder\n";
    // One place the host must refuse. `file` and `given` can name different things: for the
    // symbolic link, the host is sent the path of the link, while the file watched for changes is
    // the link's target outside the staging folder.
    struct Refusal {
        std::string what;
        OwnEntry file;   // what the host must leave as it is
        fs::path given;  // the path sent
    };
    std::vector<Refusal> refusals;
    // The file is written through the open folder `in`; `where` is its full path and serves the
    // message alone. A failure becomes a finding and an empty result, so that one case is left out
    // while the others are still tried.
    auto own = [&](const platform::posix::Folder& in, const std::string& name,
                   const fs::path& where) -> std::optional<OwnEntry> {
        std::string problem;
        auto made = c.writeOwnFile(in, name, secret, problem);
        if (!made) f.add("cannot write " + where.string() + ": " + problem);
        return made;
    };
    if (auto file = own(away, "outside.txt", *outside / "outside.txt")) {
        refusals.push_back({"a file outside the staging folder", *file, *outside / "outside.txt"});
    }
    const std::string linkName = "check-host-link-" + c.scratchName();
    // The link lies in the right folder and leads out of it. A host that checks just the folder
    // part of the path would take it, so this case asks for the link itself to be noticed.
    if (auto target = own(away, "linked.txt", *outside / "linked.txt")) {
        std::string problem;
        if (c.makeOwnLink(*folders->stage, linkName, (*outside / "linked.txt").string(), problem)) {
            refusals.push_back(
                {"a symbolic link in the staging folder", *target, c.stagingFolder() / linkName});
        } else {
            f.add("cannot make a symbolic link in " + c.stagingFolder().string() + ": " + problem);
        }
    }
    // A file that is properly staged, but for a domain other than the one named in the request.
    // The scratch name is part of the folder's name to keep it apart from real domains.
    const std::string otherDomain = c.scratchName() + "-other-domain";
    const fs::path otherStage = c.container() / "Provider" / otherDomain / "stage";
    {
        std::string problem;
        const platform::posix::Folder* other =
            c.makeOwnFolder(*folders->provider, otherDomain, problem);
        const platform::posix::Folder* stage =
            other ? c.makeOwnFolder(*other, "stage", problem) : nullptr;
        if (!stage) {
            f.add("cannot make another domain's staging folder " + otherStage.string() + ": " +
                  problem);
        } else if (auto file = own(*stage, "staged.txt", otherStage / "staged.txt")) {
            refusals.push_back(
                {"another domain's staging folder", *file, otherStage / "staged.txt"});
        }
    }
    const std::string besideName = "check-host-beside-" + c.scratchName();
    if (auto file =
            own(*folders->domain, besideName, c.stagingFolder().parent_path() / besideName)) {
        // Joining paths does not resolve "..", so the host receives the text as written. It begins
        // with the staging folder's own path and yet names a file one level up, which a comparison
        // of leading text would let through.
        refusals.push_back({"a path that leaves the staging folder by ..", *file,
                            c.stagingFolder() / ".." / besideName});
    }

    int n = 0;
    for (const auto& r : refusals) {
        const std::string name = "refused-" + std::to_string(++n) + ".txt";
        auto reply =
            c.provider().call(request::create(c.domain(), home->id, name, false, r.given.string()));
        // No particular error word is asked for: a reply that is neither ok nor carries an item is
        // a refusal. Silence is reported separately, as it does not show what the host decided.
        if (!reply) {
            f.add("contents from " + r.what + ": no reply");
        } else if (reply->ok || reply->item) {
            f.add("contents from " + r.what + " accepted");
            // Takes back the item that should not have been made. The reply is not looked at,
            // since the finding is already recorded.
            if (reply->item) c.provider().call(request::delete_(c.domain(), reply->item->id));
        }
        // `readOwn` gives nothing when the name no longer leads to that same file, and nothing is
        // not equal to `secret`. One comparison thus covers a file that was moved away, replaced
        // or rewritten, and it is made even when the host refused or did not reply.
        if (Context::readOwn(r.file) != secret) {
            f.add("the host moved or changed the file it was given through " + r.what);
        }
    }
    return f.outcome(
        "contents taken from the staging folder and the staged file taken away; a file outside, "
        "a symbolic link, another domain's staging folder and a path out by .. refused and left "
        "alone");
}

// ---------------------------------------------------------------------------------------------
// fetch

// Whether `path`, all links resolved, lies inside `folder`, all links resolved.
bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    if (ec) return false;
    const fs::path f = fs::canonical(folder, ec);
    if (ec) return false;
    // Compares whole path components and not characters, so /a/bc is not inside /a/b although the
    // text begins the same. It is inside when the folder's components run out first; the folder
    // itself also counts. Both paths have to exist, because `canonical` fails on one that does not
    // and the answer is then false.
    auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return end == f.end();
}

Outcome fetch(Context& c) {
    Findings f;
    std::string why;
    std::optional<WireItem> file;
    std::optional<std::string> expected;
    if (c.writable) {
        auto home = c.folder("fetch", why);
        if (!home) return failed(why);
        // 307,217 bytes. The odd 17 keep the size off a multiple of 1,024, so a copy that loses
        // its last partial block comes out with a different length.
        const std::string bytes = patternBytes(300 * 1024 + 17, 0x5eed);
        file = itemOf(c.makeFile(home->id, "fetched.bin", bytes, why), "create", f);
        if (!file) return f.outcome("");
        expected = bytes;
    } else {
        // Nothing can be uploaded to a read-only domain, so the first file of the root's first
        // page is fetched as it is. `expected` stays empty, and the size in the item's record
        // takes the place of the comparison by contents.
        auto page = c.provider().call(
            request::list(c.domain(), std::string(providerkit::rootWire), std::nullopt, 1000));
        if (page && page->items) {
            for (const auto& item : *page->items) {
                if (!item.isFolder()) {
                    file = item;
                    break;
                }
            }
        }
        if (!file) return skipped("no file in the first page of the domain's root to fetch");
    }
    // Waits up to 60 seconds instead of the usual bound, as the host may have to bring in the
    // contents before it can answer.
    auto reply = c.provider().call(request::fetch(c.domain(), file->id, file->revision), 60s);
    if (!reply || !reply->path || !reply->item) {
        f.add("fetch: " + describe(reply) +
              (reply && reply->ok ? " without both path and item" : ""));
        return f.outcome("");
    }
    if (reply->item->id != file->id) f.add("fetch answered with another item's record");
    const fs::path path = *reply->path;
    // The order of these tests matters. A relative path would be resolved against the tool's own
    // working directory, so it is turned down first; then the path must lie in the container once
    // its links are resolved; only after that is the file opened.
    if (!path.is_absolute()) {
        f.add("fetch gave a path that is not absolute: " + inQuotes(path.string()));
    } else if (!inside(path, c.container())) {
        f.add("fetch gave " + inQuotes(path.string()) + ", which is not under the container " +
              c.container().string());
    } else if (auto checked = platform::posix::openPeerFile(c.container().string(), path.string());
               checked.fd < 0) {
        // Checked without waiting and without following a link: a pipe, or a path into a mount
        // that does not answer, cannot hold the check up.
        if (checked.refused == "not a regular file") {
            f.add("fetch gave " + inQuotes(path.string()) + ", which is not a regular file");
        } else {
            f.add("fetch gave " + inQuotes(path.string()) +
                  ", which cannot be read safely: " + checked.refused);
        }
    } else {
        ::close(checked.fd);
        bool ok = false;
        const std::string got = readFile(path, ok);
        if (!ok) {
            // Told by `ok` and not by an empty result, since an empty file is a valid one to fetch
            // in a read-only domain.
            f.add("the fetched file cannot be read");
        } else if (expected && got != *expected) {
            f.add("the fetched file holds " + std::to_string(got.size()) +
                  " bytes that differ from the " + std::to_string(expected->size()) + " uploaded");
        } else if (!expected && reply->item->size &&
                   static_cast<std::int64_t>(got.size()) != *reply->item->size) {
            f.add("the fetched file holds " + std::to_string(got.size()) +
                  " bytes, its item says " + std::to_string(*reply->item->size));
        }
    }
    return f.outcome(expected ? "a file under the container holding exactly the " +
                                    withCommas(static_cast<long long>(expected->size())) +
                                    " bytes uploaded"
                              : "a file under the container of the item's size");
}

// ---------------------------------------------------------------------------------------------
// errors

Outcome errors(Context& c) {
    Findings f;
    const std::string unknown = "check-host-no-such-item-" + c.scratchName();
    // A request and the one failure word it has to bring. The word must match exactly, so a
    // refusal with another word fails just as a success does.
    struct Case {
        std::string what;
        ProviderRequest request;
        std::string expected;
    };
    // These need nothing to be written and are tried in any domain. The unknown operation is built
    // directly from its name, while the others go through the request builders.
    std::vector<Case> cases = {
        {"item of an unknown id", request::item(c.domain(), unknown), "not_found"},
        {"fetch of an unknown id", request::fetch(c.domain(), unknown, std::nullopt), "not_found"},
        {"list of an unknown folder", request::list(c.domain(), unknown, std::nullopt, 10),
         "not_found"},
        {"item in an unknown domain",
         request::item(c.scratchName() + "-no-such-domain", std::string(providerkit::rootWire)),
         "unknown_domain"},
        {"an unknown operation", ProviderRequest("check-host-no-such-op", c.domain()), "invalid"},
    };
    std::string why;
    // Empty in a read-only domain and also when the scratch folder could not be made. The create
    // cases are then left out, and the number of cases in the summary shows it.
    std::optional<std::string> scratch = c.writable ? c.scratch(why) : std::nullopt;
    if (scratch) {
        cases.push_back({"create with an empty name",
                         request::create(c.domain(), *scratch, "", true, std::nullopt), "invalid"});
        cases.push_back({"create with a name holding /",
                         request::create(c.domain(), *scratch, "a/b", true, std::nullopt),
                         "invalid"});
        cases.push_back({"create in an unknown folder",
                         request::create(c.domain(), unknown, "x", true, std::nullopt),
                         "not_found"});
    }
    // Read-only: the domain itself when it is, else another the host lists as read-only.
    std::optional<std::string> readOnly;
    if (!c.writable) {
        readOnly = c.domain();
    } else {
        // Goes through the whole list, so with several read-only domains the last one listed is
        // used. With none, the case is not added and the summary says so.
        for (const auto& d : c.domains) {
            if (!d.writable) readOnly = d.domain;
        }
    }
    if (readOnly) {
        cases.push_back({"create in read-only domain " + inQuotes(*readOnly),
                         request::create(*readOnly, std::string(providerkit::rootWire),
                                         c.scratchName(), true, std::nullopt),
                         "read_only"});
    }
    std::string checked;
    for (auto& k : cases) {
        auto reply = c.provider().call(k.request);
        // Only creates can leave something behind. The domain is taken from the request and not
        // from the context, because the read-only case may be aimed at a different domain.
        if (reply && reply->item && k.request.op == "create") {
            // Undo what must not have happened.
            c.provider().call(request::delete_(*k.request.domain, reply->item->id));
        }
        if (failureWord(reply) != k.expected) {
            f.add(k.what + ": " + describe(reply) + " (expected error " + inQuotes(k.expected) +
                  ")");
        }
        // Lists each word once, in the order first met. Looking for it as a substring is enough
        // because none of the words used here is contained in another. With all the cases present
        // the text is "not_found, unknown_domain, invalid, read_only".
        if (checked.find(k.expected) == std::string::npos) {
            checked += (checked.empty() ? "" : ", ") + k.expected;
        }
    }
    return f.outcome(checked + " where each applies (" + std::to_string(cases.size()) + " cases)" +
                     (readOnly ? "" : "; read_only not tried: no read-only domain listed"));
}

// ---------------------------------------------------------------------------------------------
// overlay

bool hasReply(const std::vector<overlaykit::Message>& messages, std::int64_t id) {
    // Looks at the id alone. Whether the reply was a success, or what it carries, is left to the
    // caller.
    for (const auto& m : messages) {
        if (auto* r = std::get_if<overlaykit::Message::Reply>(&m.value); r && r->id == id)
            return true;
    }
    return false;
}

Outcome overlay(Context& c) {
    Findings f;
    OverlayLink link(c.overlaySocket());
    if (!link.connect()) return failed("cannot connect to " + c.overlaySocket().string());
    // Labels and roots may arrive inside a reply or as messages of their own, in any order, so
    // both forms are accepted. Roots count only when marked enabled. Ids 1 and 2 are the hello and
    // the subscribe which the link sends when it connects.
    auto greeted = [](const std::vector<overlaykit::Message>& messages) {
        bool labels = false, roots = false;
        for (const auto& m : messages) {
            if (std::holds_alternative<overlaykit::Message::Labels>(m.value)) labels = true;
            if (auto* r = std::get_if<overlaykit::Message::Roots>(&m.value); r && r->enabled)
                roots = true;
            if (auto* r = std::get_if<overlaykit::Message::Reply>(&m.value)) {
                labels |= r->labels.has_value();
                roots |= r->roots && r->enabled.value_or(false);
            }
        }
        return labels && roots && hasReply(messages, 1) && hasReply(messages, 2);
    };
    if (!link.waitFor(greeted)) {
        auto messages = link.messages();
        f.add(std::string("after hello and subscribe: ") +
              (hasReply(messages, 1) ? "" : "no reply to hello; ") +
              (hasReply(messages, 2) ? "" : "no reply to subscribe; ") +
              "labels and roots (enabled) not both received within " +
              std::to_string(replyBound.count() / 1000) + " s" +
              (link.disconnected() ? " (the link dropped)" : ""));
        return f.outcome("");
    }

    std::string why;
    auto base = c.overlayBase();
    if (!base) return failed("no watched root named, so no path to ask states for");
    // A file the host serves must have a state (a folder may be given none).
    std::vector<std::string> known;
    // Set when the scratch folder was found under a watched root. That is the case in which the
    // checker can make a file through the provider link and also name its path on disk for the
    // overlay link.
    std::optional<fs::path> disk = c.scratchOnDisk();
    std::optional<WireItem> home;
    std::string notTried = "read-only domain";
    if (disk) {
        home = c.folder("overlay", why);
        if (!home) {
            f.add(why);
        } else if (itemOf(c.makeFile(home->id, "known.txt", "known\n", why), "create", f)) {
            known = {(*disk / "overlay" / "known.txt").string()};
        }
    } else if (c.writable) {
        // Asking for the scratch folder again yields either its id, in which case it exists but
        // lies elsewhere on disk, or the reason it could not be made. The text ends up in the
        // summary, so a test that was not run is not taken for a passed one.
        notTried = c.scratch(why) ? "the scratch folder is not under the watched roots" : why;
    } else {
        auto page = c.provider().call(
            request::list(c.domain(), std::string(providerkit::rootWire), std::nullopt, 1000));
        for (const auto& item : page && page->items ? *page->items : std::vector<WireItem>{}) {
            for (const auto& root : c.roots()) {
                std::error_code ec;
                const fs::path p = fs::path(root) / c.domain() / item.name;
                // Keeps the first file that is found on disk under ROOT/<domain>/<name>, and
                // `known.empty()` stops later ones from replacing it. When none is found, `known`
                // stays empty and all the paths asked for are unknown ones.
                if (!item.isFolder() && known.empty() &&
                    fs::symlink_status(p, ec).type() == fs::file_type::regular)
                    known = {p.string()};
            }
        }
    }
    std::vector<std::string> paths = known;
    std::set<std::string> unknownPaths;
    // Fills the request up to its limit. The number in each name is the current size of the list,
    // so the names differ from each other: they start at 000 when no known path came first and at
    // 001 when one did.
    while (paths.size() < overlaykit::maxPathsPerRequest) {
        char name[64];
        std::snprintf(name, sizeof name, "check-host-unknown-%03zu", paths.size());
        paths.push_back((*base / name).string());
        unknownPaths.insert(paths.back());
    }
    const auto id =
        link.send([paths](std::int64_t id) { return overlaykit::request::states(id, paths); });
    std::map<std::string, std::optional<overlaykit::PathState>> answered;
    // Called with all the messages so far each time, so it starts again from an empty map instead
    // of adding to the last one. Replies with this id are merged, which lets a host answer the
    // paths in several parts. A path counts as answered even when its state is null.
    auto collect = [&](const std::vector<overlaykit::Message>& messages) {
        answered.clear();
        for (const auto& m : messages) {
            auto* r = std::get_if<overlaykit::Message::Reply>(&m.value);
            if (r && r->id == id && r->states) {
                for (const auto& [path, state] : *r->states)
                    answered[std::string(path)] = state;
            }
        }
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& p) { return answered.count(p) > 0; });
    };
    // An id of 0 means the request was not sent, so the wait is skipped. The second call with no
    // waiting brings `answered` up to date before the paths are counted. Taking the smaller of the
    // two sizes keeps the unsigned subtraction from wrapping round when more paths were answered
    // than asked for.
    if (!id || !link.waitFor(collect)) {
        link.waitFor(collect, 0ms);
        f.add("states for " + std::to_string(paths.size()) +
              " paths: " + std::to_string(paths.size() - std::min(paths.size(), answered.size())) +
              " not answered within " + std::to_string(replyBound.count() / 1000) + " s");
    }
    for (const auto& p : unknownPaths) {
        // An entry with a null state is the right answer for a path that does not exist, and a
        // missing entry was already counted above. One example is enough: a host that gets this
        // wrong would probably do so for the hundreds of others.
        if (auto it = answered.find(p); it != answered.end() && it->second) {
            f.add("an unknown path got state " + inQuotes(overlaykit::rawValue(*it->second)));
            break;
        }
    }
    for (const auto& p : known) {
        if (auto it = answered.find(p); it != answered.end() && !it->second) {
            f.add("no state for " + inQuotes(p) + ", which the host serves");
        }
    }

    // A change in the scratch folder is pushed.
    std::string pushed = "; changed events not tried (" + notTried + ")";
    if (disk && home) {
        // The number of messages received before the file is made. The test below starts from
        // there, so events that had already arrived are not taken for the one this step is waiting
        // for.
        std::size_t seen = link.messages().size();
        auto made = itemOf(c.makeFile(home->id, "changed.txt", "changed\n", why), "create", f);
        const std::string prefix = (*disk / "overlay").string();
        auto changed = [&](const std::vector<overlaykit::Message>& messages) {
            for (std::size_t i = seen; i < messages.size(); ++i) {
                auto* ch = std::get_if<overlaykit::Message::Changed>(&messages[i].value);
                if (!ch) continue;
                for (const auto& [path, state] : ch->states) {
                    // Accepts an event for the folder itself or for something in it, since both
                    // begin with the same path.
                    if (std::string_view(path).substr(0, prefix.size()) == prefix) return true;
                }
            }
            return false;
        };
        if (made && !link.waitFor(changed)) {
            f.add("no changed event for the scratch folder within " +
                  std::to_string(replyBound.count() / 1000) + " s of a file made in it");
        }
        pushed = "; a changed event pushed after a file was made in the scratch folder";
    }
    // Asked last, so a drop at any point of the clause is noticed. The kept log lines of the links
    // are added because they may give the reason for it.
    if (link.disconnected()) {
        std::string errors;
        for (const auto& e : c.linkErrors())
            errors += (errors.empty() ? "" : "; ") + e;
        f.add("the overlay link dropped" + (errors.empty() ? "" : " (" + errors + ")"));
    }
    return f.outcome("hello and subscribe answered with labels and roots; states for " +
                     std::to_string(paths.size()) + " paths answered for each, unknown ones null" +
                     pushed);
}

// ---------------------------------------------------------------------------------------------
// keeps-reading

const char* keepReadingAdvice =
    "a host must keep reading requests while its replies wait to be written (non-blocking "
    "writes, or a writer apart from the reader)";

// Writes many requests on one connection and reads nothing until all are written. A host that
// stops reading while its replies cannot be sent fills the buffers in both directions, and both
// sides then wait for each other. The bound on a stalled write turns that standstill into a failed
// clause.
Outcome keepsReading(Context& c) {
    Findings f;
    // The provider link: requests in flight on one connection, none of their replies read yet.
    auto link = RawLink::open(c.providerSocket());
    if (!link) return failed("cannot connect to " + c.providerSocket().string());
    std::set<std::int64_t> ids;
    std::string burst;
    const auto start = Clock::now();
    for (int i = 1; i <= burstProviderRequests; ++i) {
        ProviderRequest r = request::anchor(c.domain());
        r.id = i;
        ids.insert(i);
        burst += *r.line();
        // Sends 500 requests at a time, which makes 40 writes for the 20,000. The second condition
        // sends what is left if the total is ever changed to a number that 500 does not divide.
        if (i % 500 == 0 || i == burstProviderRequests) {
            const auto status = link->write(burst, stallBound);
            burst.clear();
            if (status == RawLink::Status::stalled) {
                // The group that got stuck is not counted as written, hence the subtraction: a
                // stall at request 1,500 is reported as "about 1,000".
                return failed("after about " + withCommas(i - 500) + " of " +
                              withCommas(burstProviderRequests) +
                              " provider requests written without reading their replies, the "
                              "host took nothing more for " +
                              std::to_string(stallBound.count() / 1000) +
                              " s: " + keepReadingAdvice);
            }
            if (status == RawLink::Status::broken) {
                return failed("the host closed the provider connection after about " +
                              withCommas(i) + " requests written without reading");
            }
        }
    }
    // The first read on this connection. From here on the host can get rid of its replies, and
    // each of the ids must be answered once.
    auto read = readProviderReplies(*link, ids, burstBound, f);
    if (read.answered.size() != ids.size()) {
        f.add(withCommas(static_cast<long long>(ids.size() - read.answered.size())) + " of " +
              withCommas(burstProviderRequests) + " provider requests not answered" +
              (read.closed ? " (connection closed)" : ""));
    }
    // Taken before the overlay part begins, so the time in the summary covers the writing and
    // reading on the provider link alone.
    const auto providerTook = Clock::now() - start;

    // The overlay link: a large folder's badge requests, written before any reply is read.
    auto overlay = RawLink::open(c.overlaySocket());
    if (!overlay) return failed("cannot connect to " + c.overlaySocket().string());
    const fs::path base = c.overlayBase().value_or(c.container());
    std::string lines =
        *overlaykit::request::hello(1).line() + *overlaykit::request::subscribe(2).line();
    std::set<std::int64_t> statesIds;
    // Ids 1 and 2 belong to hello and subscribe, so the states requests take 3 to 81. Each has its
    // own set of paths, which lets the count of answered paths be kept per request.
    for (int r = 0; r < burstStatesRequests; ++r) {
        std::vector<std::string> paths;
        for (std::size_t p = 0; p < overlaykit::maxPathsPerRequest; ++p) {
            char name[96];
            // The name comes to 54 characters after the base folder, for example
            // "check-host-burst-00-000-a-name-as-long-as-many-are.txt". The long names make the
            // requests, and replies that repeat the paths, large enough to fill the buffers.
            std::snprintf(name, sizeof name,
                          "check-host-burst-%02d-%03zu-a-name-as-long-as-many-are.txt", r, p);
            paths.push_back((base / name).string());
        }
        statesIds.insert(r + 3);
        lines += *overlaykit::request::states(r + 3, paths).line();
    }
    const auto overlayStart = Clock::now();
    const auto status = overlay->write(lines, stallBound);
    if (status != RawLink::Status::done) {
        f.add(status == RawLink::Status::stalled
                  ? std::string("while ") + std::to_string(burstStatesRequests) +
                        " states requests of 256 paths were written without reading, the host "
                        "took nothing for " +
                        std::to_string(stallBound.count() / 1000) + " s: " + keepReadingAdvice
                  : std::string("the host closed the overlay connection during the burst"));
        return f.outcome("");
    }
    auto seen = readOverlayLines(
        *overlay,
        [&](const OverlayReading& r) {
            // Stops at the first request that still lacks a path. A reply alone is not enough: the
            // states for all the paths of each request have to be in.
            for (auto id : statesIds) {
                auto it = r.statesAnswered.find(id);
                if (it == r.statesAnswered.end() ||
                    it->second.size() < overlaykit::maxPathsPerRequest)
                    return false;
            }
            return true;
        },
        burstBound, f);
    std::size_t complete = 0;
    // Counted again after the reading, which may have ended because time ran out or the link
    // closed. The message can then say how many requests were left incomplete.
    for (auto id : statesIds) {
        auto it = seen.statesAnswered.find(id);
        complete +=
            it != seen.statesAnswered.end() && it->second.size() >= overlaykit::maxPathsPerRequest;
    }
    if (complete != statesIds.size()) {
        f.add(std::to_string(statesIds.size() - complete) + " of " +
              std::to_string(burstStatesRequests) + " states requests not answered for every path" +
              (seen.closed ? " (connection closed)" : ""));
    }
    return f.outcome(
        withCommas(burstProviderRequests) +
        " provider requests written before reading, all answered in " + seconds(providerTook) +
        "; " + std::to_string(burstStatesRequests) + " states requests of 256 paths (" +
        withCommas(static_cast<long long>(lines.size())) +
        " bytes) written before reading, all answered in " + seconds(Clock::now() - overlayStart));
}

// ---------------------------------------------------------------------------------------------
// privacy

std::string octal(fs::perms p) {
    char text[8];
    // Keeps the nine permission bits and the three special ones, so a mode of rw for the owner
    // alone prints as "0600" and a set-user-id bit would show in the first digit.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(p) & 07777);
    return text;
}

// Two measures are used: sockets and the host's folders may give group and others no access at
// all, while the container is only required not to let them write. Reading a container's entries
// does not replace a socket; writing to it does.
constexpr fs::perms groupOrOthers = fs::perms::group_all | fs::perms::others_all;
constexpr fs::perms groupOrOthersWrite = fs::perms::group_write | fs::perms::others_write;

// Names and contents beneath `folder`, links not followed: what the host must leave alone.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Maps each relative path to the file's contents, or to a fixed text for folders, links and
    // the like. Comparing two such maps shows entries that were added, removed or renamed and
    // files whose contents changed. Modes and times are not recorded.
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        bool ok = false;
        seen[fs::relative(it->path(), folder, ec).string()] =
            type == fs::file_type::regular ? readFile(it->path(), ok) : "(not a file)";
    }
    return seen;
}

Outcome privacy(Context& c) {
    Findings f;
    std::error_code ec;
    for (const auto& socket : {c.providerSocket(), c.overlaySocket()}) {
        // Looks at the entry itself and not through a link, so a symbolic link to a socket
        // elsewhere is reported as not being a socket. Mode 0600 passes, whereas 0660 lets the
        // group connect and is a finding.
        const auto status = fs::symlink_status(socket, ec);
        if (ec || status.type() != fs::file_type::socket) {
            f.add(socket.filename().string() + " is not a socket file");
        } else if ((status.permissions() & groupOrOthers) != fs::perms::none) {
            f.add(socket.filename().string() + " has mode " + octal(status.permissions()) +
                  ": other users can connect");
        }
    }
    const auto container = fs::symlink_status(c.container(), ec);
    // Mode 0755 passes here and 0775 does not, since the latter lets the group create and remove
    // entries beside the sockets.
    if (!ec && (container.permissions() & groupOrOthersWrite) != fs::perms::none) {
        f.add("the container has mode " + octal(container.permissions()) +
              ": other users can replace the sockets");
    }
    // The host's folders in the container, three levels down; the staging folders are the
    // extension's.
    std::size_t looked = 0;
    // Errors are taken through `ec` instead of exceptions, and an error ends the walk. The limit
    // of 100,000 entries keeps a very full container from holding up the clause.
    for (auto it = fs::recursive_directory_iterator(c.container(), ec);
         !ec && it != fs::recursive_directory_iterator() && looked < 100000; it.increment(ec)) {
        ++looked;
        const auto status = it->symlink_status(ec);
        if (status.type() != fs::file_type::directory) continue;
        const fs::path relative = fs::relative(it->path(), c.container(), ec);
        // The first component of the relative path tells whether the entry is "Provider" itself.
        // Its recursion is switched off there, so nothing beneath it is visited or judged.
        if (*relative.begin() == "Provider") {
            it.disable_recursion_pending();
            continue;
        }
        if ((status.permissions() & groupOrOthers) != fs::perms::none) {
            f.add(relative.string() + " in the container has mode " + octal(status.permissions()));
        }
        // Direct children of the container have depth 0. Folders at depths 0, 1 and 2 are
        // therefore checked, and those at depth 2 are not entered.
        if (it.depth() >= 2) it.disable_recursion_pending();
    }

    // Symbolic links planted in the scratch folder on disk must lead the host nowhere.
    std::string links;
    std::string why;
    auto disk = c.scratchOnDisk();
    if (!c.writable) {
        links = "; symbolic links not tried: read-only domain";
    } else if (!disk) {
        if (!c.scratch(why)) f.add(why);
        links = "; symbolic links not tried: the scratch folder is not under the watched roots";
    } else if (auto home = c.folder("privacy", why); !home) {
        f.add(why);
    } else if (auto outside = c.outsideFolder(why); !outside) {
        f.add(why);
    } else {
        // The links are planted through the scratch folder held open (found by its marker, no
        // link followed on the way), and only the checker's own entries are ever removed.
        const Context::OwnSince leftovers(c);
        // The folder is opened from the held scratch folder, step by step, and not by its path. An
        // invalid handle results when either is missing, and that is reported below instead of
        // planting links somewhere else.
        const platform::posix::Folder* scratchHeld = c.scratchOnDiskHeld();
        platform::posix::Folder here =
            scratchHeld ? scratchHeld->open({"privacy"}) : platform::posix::Folder();
        const fs::path hereName = *disk / "privacy";
        const fs::path away = *outside / "privacy";
        const platform::posix::Folder* awayHeld =
            c.makeOwnFolder(*c.outsideFolderHeld(), "privacy", why);
        const std::string secret = "not the drive's: outside the drive\n";
        if (!awayHeld || !c.writeOwnFile(*awayHeld, "secret.txt", secret, why)) {
            f.add("cannot write " + (away / "secret.txt").string() + ": " + why);
        }
        // The host is asked for a real file and a real folder first, so it has records for both.
        // Their entries on disk are then swapped for links behind its back, and the ids stay
        // usable in the requests that follow.
        auto file =
            itemOf(c.makeFile(home->id, "linked.txt", "the drive's own\n", why), "create", f);
        auto folder = itemOf(c.makeFolder(home->id, "linked-folder"), "create of a folder", f);
        if (!here.valid()) {
            f.add(hereName.string() + " is not a folder of its own (" + std::strerror(errno) +
                  "): no link planted in it");
        } else if (file && folder && awayHeld) {
            const platform::posix::Folder& in = *c.hold(std::move(here));
            // Taken after the outside file is written and before any request that could go through
            // a link, so a later difference points to what the host did in between.
            const auto before = snapshot(away);
            // Each link is made under a new name and renamed over the host's entry, so nothing
            // is ever removed through a name: the host's file and folder are replaced in one step.
            std::string problem;
            std::vector<OwnEntry> planted;
            for (const auto& [name, target, kind] :
                 {std::tuple<std::string, fs::path, bool>{"linked.txt", away / "secret.txt", false},
                  std::tuple<std::string, fs::path, bool>{"linked-folder", away, true}}) {
                // Only what the host made for this clause is replaced: a file and a folder.
                auto entry = in.status(name);
                // `kind` is true for the folder and false for the file. The additional test on
                // `isFile` matters for the latter: a pipe or a link is not a folder either, and
                // without it would be mistaken for the host's file.
                if (!entry || entry->isFolder() != kind || (!kind && !entry->isFile())) {
                    problem = inQuotes(name) + " is not the " + (kind ? "folder" : "file") +
                              " the host made";
                    break;
                }
                // A folder cannot be renamed over: the empty one the host made goes first (a
                // removal of an empty folder through the descriptor, which follows no link).
                if (kind && ::unlinkat(in.fd(), name.c_str(), AT_REMOVEDIR) != 0) {
                    problem = std::strerror(errno);
                    break;
                }
                const std::string temporary = "check-host-link-" + uniqueSuffix();
                // The folder's name is free once the empty folder is gone, so its link is made
                // there directly. The file's link gets a temporary name first and is then renamed
                // over the file, which leaves no moment without an entry of that name.
                auto link = c.makeOwnLink(in, kind ? name : temporary, target.string(), problem);
                if (!link) break;
                if (!kind && !platform::posix::rename(in, temporary, in, name, true)) {
                    problem = std::strerror(errno);
                    break;
                }
                // Tells the context where the link is now, so the cleaning up finds it. The local
                // copy is changed as well, because `planted` is used below to see whether the link
                // is still there.
                c.renamedOwn(*link, name);
                link->name = name;
                planted.push_back(*link);
            }
            // Both links are needed, because the requests below use the file and the folder
            // together. If the loop stopped early, `problem` holds the reason, and what was
            // planted so far is removed by the guard above.
            if (planted.size() != 2) {
                f.add("cannot plant symbolic links in " + hereName.string() + ": " + problem);
            } else {
                std::error_code ec;
                auto fetched =
                    c.provider().call(request::fetch(c.domain(), file->id, std::nullopt));
                // A fetch that gives no path counts as a refusal and is fine. If there is a path,
                // three things are ruled out in turn: that it is a link itself, that it leads out
                // of the container, and that it is an ordinary file in the container into which
                // the outside contents were copied.
                if (fetched && fetched->path) {
                    const fs::path path = *fetched->path;
                    bool ok = false;
                    if (fs::is_symlink(fs::symlink_status(path, ec))) {
                        f.add(
                            "fetch of an item whose file was swapped for a symbolic link handed "
                            "back a symbolic link: " +
                            inQuotes(path.string()));
                    } else if (!inside(path, c.container())) {
                        f.add(
                            "fetch of an item whose file was swapped for a symbolic link handed "
                            "back a path outside the container: " +
                            inQuotes(path.string()));
                    } else if (readFile(path, ok) == secret) {
                        f.add(
                            "fetch followed a symbolic link planted in the scratch folder and "
                            "handed back the contents of a file outside the drive");
                    }
                }
                // From here to the two deletes the replies are not examined, since refusing and
                // carrying on are both acceptable. What counts is the snapshot afterwards: new
                // contents must not reach secret.txt, and neither planted.txt nor a removal may
                // show up in the outside folder.
                if (auto staged = c.stage("written through a link?\n", why)) {
                    c.provider().call(request::modify(c.domain(), file->id, std::nullopt,
                                                      std::nullopt, staged->string(),
                                                      file->revision));
                }
                c.makeFile(folder->id, "planted.txt", "made through a link?\n", why);
                c.provider().call(request::modify(c.domain(), folder->id, "linked-folder-2",
                                                  std::nullopt, std::nullopt, std::nullopt));
                c.provider().call(request::delete_(c.domain(), file->id));
                c.provider().call(request::delete_(c.domain(), folder->id));
                const auto after = snapshot(away);
                // Reports the number of entries on both sides. When the numbers are equal, a name
                // or some contents must differ, and the message says so, because the counts alone
                // would look like no change.
                if (after != before) {
                    f.add(
                        "a symbolic link planted in the scratch folder led the host outside the "
                        "drive: a folder outside changed (" +
                        std::to_string(before.size()) + " entries before, " +
                        std::to_string(after.size()) + " after" +
                        (after.size() == before.size() ? ", contents differ" : "") + ")");
                }
                // The host may have renamed the folder's link as asked: it is still the
                // checker's own, to be removed under its new name.
                const OwnEntry& folderLink = planted[1];
                // `planted[1]` is the folder's link, the second one made in the loop. Entries are
                // recognised by device and inode, so the same link can be found under the name the
                // host was asked to give it. If it is under neither name, the record is left as it
                // was.
                if (!Context::stillOwn(folderLink)) {
                    OwnEntry renamed = folderLink;
                    renamed.name = "linked-folder-2";
                    if (Context::stillOwn(renamed)) c.renamedOwn(folderLink, renamed.name);
                }
            }
        }
        links =
            "; symbolic links planted in the scratch folder (to a file and a folder outside) "
            "led nowhere on fetch, new contents, create, rename and delete";
    }
    return f.outcome("both sockets and the host's folders in the container are the user's alone" +
                     links);
}

}  // namespace

// The clause functions are private to this source and reached through this table. It is built on
// the first call and lives until the program ends, so the reference stays valid. A new clause
// needs an entry here to be run, and its place in the list decides when.
const std::vector<Clause>& clauses() {
    static const std::vector<Clause> table = {
        {"greeting", "hello answered with the domain and its writability; a newer version refused",
         greeting},
        {"replies", "reply lines within the limits, JSON with the request's id; bad lines survived",
         replies},
        {"items",
         "created items complete; ids stable, versions growing, revisions following "
         "contents",
         items},
        {"listing",
         "pages within their limit, cursors moving on, every item once; a large folder "
         "in time",
         listing},
        {"changes", "exactly the changes made, in batches that end; a made-up anchor expired",
         changes},
        {"staging", "contents only from the domain's staging folder, then taken", staging},
        {"fetch", "a file under the container with the bytes uploaded", fetch},
        {"errors", "the failure words the extensions map", errors},
        {"overlay", "hello, subscribe, states for 256 paths, changes pushed", overlay},
        {"keeps-reading", "requests written without reading are all answered", keepsReading},
        {"privacy", "sockets and folders private; planted symbolic links not followed", privacy},
    };
    return table;
}

}  // namespace checkhost
