/*
 * Translates between lines of JSON and the typed provider and overlay messages. A request line is
 * parsed with the thread's own parser, then a reader walks the object's members once and fills the
 * request, and a line that fails there can still yield its id. Going out, nested lists and objects
 * are encoded first and spliced into the outer object as raw JSON, with fixed keys written in
 * ascending byte order. An encoding failure inside a provider item or domain is passed up as an
 * invalid value, so that the outer writer fails and a plain failure reply replaces the line.
 * Overlay states for events and split replies are packed into lines under a size limit.
 */
#include "qelhost/wire.h"

#include <simdjson.h>

#include "wirejson/reader.h"
#include "wirejson/writer.h"

namespace qelhost {

using simdjson::dom::element;
using wirejson::read;

namespace {

// One parser per thread: each connection reads on its own queue.
simdjson::dom::parser& parser() {
    // Parsed elements point into this parser's storage, so the next parse on the same thread
    // invalidates them. Decoding has to be done with them before it returns.
    thread_local simdjson::dom::parser p;
    return p;
}

// The id of an object line, when it has an integer one: a line that is not a request still
// gets its failure reply under that id.
std::optional<std::int64_t> idOf(simdjson::dom::object o) {
    element v;
    // simdjson's get returns an error code that is zero on success, so a true condition here means
    // the key is missing.
    if (o.at_key("id").get(v)) return std::nullopt;
    std::int64_t id = 0;
    if (!read(v, id)) return std::nullopt;
    return id;
}

// Fills `out` member by member and returns false at the first value of the wrong type, leaving
// `out` partly filled. Unknown keys are skipped, and known keys that are absent leave their fields
// as they were.
bool readProvider(simdjson::dom::object o, providerkit::ProviderRequest& out) {
    bool hasId = false, hasOp = false;
    for (auto [key, value] : o) {
        bool good = true;
        if (key == "id") {
            hasId = true;
            good = read(value, out.id);
        } else if (key == "op") {
            hasOp = true;
            good = read(value, out.op);
        } else if (key == "version") {
            good = read(value, out.version);
        } else if (key == "domain") {
            good = read(value, out.domain);
        } else if (key == "item") {
            good = read(value, out.item);
        } else if (key == "container") {
            good = read(value, out.container);
        } else if (key == "page") {
            good = read(value, out.page);
        } else if (key == "limit") {
            good = read(value, out.limit);
        } else if (key == "anchor") {
            good = read(value, out.anchor);
        } else if (key == "revision") {
            good = read(value, out.revision);
        } else if (key == "parent") {
            good = read(value, out.parent);
        } else if (key == "name") {
            good = read(value, out.name);
        } else if (key == "kind") {
            good = read(value, out.kind);
        } else if (key == "contents") {
            good = read(value, out.contents);
        } else if (key == "ids") {
            good = read(value, out.ids);
        } else if (key == "action") {
            good = read(value, out.action);
        }
        if (!good) return false;
    }
    // A badly typed id or op has already returned above, so both flags set means both were read.
    // No other key is required here, not even one that a particular op depends on.
    return hasId && hasOp;
}

// Follows the same rules as readProvider with the overlay's smaller set of keys.
bool readOverlay(simdjson::dom::object o, overlaykit::Request& out) {
    bool hasId = false, hasOp = false;
    for (auto [key, value] : o) {
        bool good = true;
        if (key == "id") {
            hasId = true;
            good = read(value, out.id);
        } else if (key == "op") {
            hasOp = true;
            good = read(value, out.op);
        } else if (key == "version") {
            good = read(value, out.version);
        } else if (key == "paths") {
            good = read(value, out.paths);
        } else if (key == "action") {
            good = read(value, out.action);
        }
        if (!good) return false;
    }
    return hasId && hasOp;
}

// Has three outcomes: a request; only badId, for an object the reader refused; or neither, for
// text that is not a JSON object or a refused object without an integer id. For example, {"id":7}
// lacks an op, so it gives badId 7, while [7] gives nothing.
template <class Request, class Reader>
Decoded<Request> decodeWith(std::string_view line, Reader reader) {
    Decoded<Request> result;
    element root;
    if (parser().parse(line.data(), line.size()).get(root)) return result;
    simdjson::dom::object o;
    if (root.get_object().get(o)) return result;
    Request request;
    if (reader(o, request)) {
        // Only a fully accepted request is moved out; one the reader gave up on is dropped with
        // its partial fields.
        result.request = std::move(request);
    } else {
        result.badId = idOf(o);
    }
    return result;
}

std::string itemList(const std::vector<providerkit::WireItem>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += wireItemJson(items[i]);
    }
    out.push_back(']');
    return out;
}

std::string domainList(const std::vector<providerkit::DomainInfo>& domains) {
    std::string out = "[";
    for (std::size_t i = 0; i < domains.size(); ++i) {
        if (i) out.push_back(',');
        wirejson::ObjectWriter w;
        w.field("domain", domains[i].domain).field("writable", domains[i].writable);
        out += std::move(w).finish().value_or("\xff");
    }
    out.push_back(']');
    return out;
}

std::string stateObject(const StateList& states) {
    wirejson::ObjectWriter w;
    for (const auto& [path, state] : states) {
        if (state) {
            w.field(path, overlaykit::rawValue(*state));
        } else {
            w.null(path);
        }
    }
    // Unlike items and domains, states that cannot be encoded become an empty object, so the rest
    // of the reply still goes out.
    return std::move(w).finish().value_or("{}");
}

// One `"path":state` member of a states object; empty when the path cannot be written.
std::string stateMember(const std::string& path,
                        const std::optional<overlaykit::PathState>& state) {
    wirejson::ObjectWriter w;
    if (state) {
        w.field(path, overlaykit::rawValue(*state));
    } else {
        w.null(path);
    }
    auto object = std::move(w).finish();
    if (!object || object->size() < 2) return {};
    // Strips the outer braces, so that {"/a":"x"} becomes "/a":"x", ready to be joined with other
    // members by commas.
    return object->substr(1, object->size() - 2);
}

// Spreads `states` over as many lines as it takes to keep each within the extension's line limit
// (line feed not counted): a longer line makes it drop the connection. `make` writes one line
// around an encoded states object. With `always`, an empty list still gives one line.
template <class Make>
std::vector<std::string> splitStates(const StateList& states, Make make, bool always) {
    const std::size_t limit = overlaykit::maxLineBytes;
    // The one taken off is the line feed, which the limit does not count. Adding the bytes between
    // the braces to this gives the length of a finished line.
    const std::size_t overhead = make("{}").size() - 1;  // the line with an empty object
    std::vector<std::string> lines;
    std::string object = "{";
    auto flush = [&] {
        object.push_back('}');
        lines.push_back(make(object));
        object = "{";
    };
    for (const auto& [path, state] : states) {
        const std::string member = stateMember(path, state);
        // A member no line can hold is left out: that path has no state, as an unknown one.
        if (member.empty() || overhead + member.size() > limit) continue;
        const bool first = object.size() == 1;
        // Counts the members so far without the opening brace, then a comma, then the new member.
        // With overhead 30, limit 100 and 40 bytes held, a member of 29 makes exactly 100 and
        // stays, while one of 30 makes 101 and starts a new line.
        if (!first && overhead + (object.size() - 1) + 1 + member.size() > limit) flush();
        // The size is tested again because flush may just have emptied the object; `first` was
        // taken before that and would put a comma straight after the brace.
        if (object.size() > 1) object.push_back(',');
        object += member;
    }
    // Writes the last, partly filled line. With `always`, a list whose members were all left out
    // also ends here and gives one line with an empty object.
    if (object.size() > 1 || (always && lines.empty())) flush();
    return lines;
}

std::string labelObject(const LabelList& labels) {
    wirejson::ObjectWriter w;
    for (const auto& [key, text] : labels)
        w.field(key, text);
    return std::move(w).finish().value_or("{}");
}

std::string failedLine(std::optional<std::int64_t> id) {
    wirejson::ObjectWriter w;
    w.field("error", providerkit::rawValue(providerkit::ProviderFailure::failed));
    w.optional("id", id);
    w.field("ok", false);
    // Dereferenced unchecked because the line holds only a fixed error value, an integer and a
    // boolean, with no text from a request or an item that could fail to encode.
    return *std::move(w).finishLine();
}

}  // namespace

Decoded<providerkit::ProviderRequest> decodeProviderRequest(std::string_view line) {
    return decodeWith<providerkit::ProviderRequest>(line, readProvider);
}

Decoded<overlaykit::Request> decodeOverlayRequest(std::string_view line) {
    return decodeWith<overlaykit::Request>(line, readOverlay);
}

std::string wireItemJson(const providerkit::WireItem& item) {
    wirejson::ObjectWriter w;
    w.field("id", item.id);
    w.field("kind", item.kind);
    w.optional("modifiedMs", item.modifiedMs);
    w.field("name", item.name);
    w.optional("parentId", item.parentId);
    w.field("pinned", item.pinned);
    w.optional("revision", item.revision);
    w.optional("size", item.size);
    w.optional("uploadError", item.uploadError);
    w.field("uploaded", item.uploaded);
    w.field("version", item.version);
    // An unencodable item leaves an invalid value behind, which fails the whole reply.
    return std::move(w).finish().value_or("\xff");
}

std::string providerReplyLine(const providerkit::ProviderReply& r) {
    wirejson::ObjectWriter w;
    w.optional("anchor", r.anchor);
    if (r.deleted) w.field("deleted", *r.deleted);
    if (r.domains) w.raw("domains", domainList(*r.domains));
    w.optional("error", r.error);
    w.optional("expired", r.expired);
    w.optional("id", r.id);
    if (r.item) w.raw("item", wireItemJson(*r.item));
    if (r.items) w.raw("items", itemList(*r.items));
    w.optional("more", r.more);
    w.optional("next", r.next);
    w.field("ok", r.ok);
    w.optional("path", r.path);
    if (r.updated) w.raw("updated", itemList(*r.updated));
    // One bad name in an item or domain ends up here: the whole reply is replaced by a failure
    // under the same id, so the requester still gets an answer.
    if (auto line = std::move(w).finishLine()) return *line;
    return failedLine(r.id);
}

std::string overlayReplyLine(const OverlayReply& r) {
    wirejson::ObjectWriter w;
    w.optional("enabled", r.enabled);
    w.field("id", r.id);
    if (r.labels) w.raw("labels", labelObject(*r.labels));
    w.field("ok", r.ok);
    if (r.roots) w.field("roots", *r.roots);
    if (r.states) w.raw("states", stateObject(*r.states));
    if (auto line = std::move(w).finishLine()) return *line;
    // The fallback carries only the id and a false ok, leaving out the labels, roots and states
    // whose text could have made the first attempt fail.
    wirejson::ObjectWriter fallback;
    fallback.field("id", r.id).field("ok", false);
    return *std::move(fallback).finishLine();
}

// Returns an empty string, not a line, when the roots cannot be encoded.
std::string rootsEventLine(const std::vector<std::string>& roots, bool enabled) {
    return std::move(wirejson::ObjectWriter()
                         .field("enabled", enabled)
                         .field("event", "roots")
                         .field("roots", roots))
        .finishLine()
        .value_or("");
}

// Labels that cannot be encoded turn into an empty object inside labelObject, so the event is
// still written, with no labels in it.
std::string labelsEventLine(const LabelList& labels) {
    return std::move(
               wirejson::ObjectWriter().field("event", "labels").raw("labels", labelObject(labels)))
        .finishLine()
        .value_or("");
}

// Gives no lines when there is nothing to report, whether the list was empty or no member could be
// put on a line.
std::vector<std::string> changedEventLines(const StateList& states) {
    return splitStates(
        states,
        [](std::string_view object) {
            return std::move(
                       wirejson::ObjectWriter().field("event", "changed").raw("states", object))
                .finishLine()
                .value_or("");
        },
        false);
}

// A long answer becomes several complete replies with the same id, each holding part of the
// states. There is at least one even when no state fits, so a request for a single overlong path
// is still answered, with empty states.
std::vector<std::string> statesReplyLines(std::int64_t id, const StateList& states) {
    return splitStates(
        states,
        [id](std::string_view object) {
            return std::move(wirejson::ObjectWriter()
                                 .field("id", id)
                                 .field("ok", true)
                                 .raw("states", object))
                .finishLine()
                .value_or("");
        },
        true);
}

std::string resetEventLine() {
    wirejson::ObjectWriter w;
    w.field("event", "reset");
    return *std::move(w).finishLine();
}

}  // namespace qelhost
