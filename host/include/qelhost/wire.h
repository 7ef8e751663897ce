#pragma once

// The host's direction of both links: it reads the requests the extensions write and writes the
// replies and events they read. The records are the links' own (ProviderKit, OverlayKit); only the
// direction is new here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlaykit/messages.h"
#include "providerkit/messages.h"

namespace qelhost {

// Longest request line the host reads on the provider socket, line feed not counted: the provider
// client never sends a longer one.
inline constexpr std::int64_t maxRequestLineBytes = 65535;
// The same on the overlay socket: a `states` request carries up to 256 paths of up to 1024 bytes
// each, and each byte may be escaped to six, which is far beyond the provider's limit.
inline constexpr std::int64_t maxOverlayRequestLineBytes = 8388608;

// A request line as the host reads it: either the request, or the id of a line that carried one
// but is not a request (it gets a failure reply), or neither (the line is skipped).
template <class Request>
struct Decoded {
    std::optional<Request> request;
    std::optional<std::int64_t> badId;
};

// Provider link. Keys follow the request table exactly; unknown keys are ignored; a wrong JSON
// type, a missing `id` or `op`, or a value that is not an object makes the line no request.
Decoded<providerkit::ProviderRequest> decodeProviderRequest(std::string_view line);
// One reply line, keys in ascending order, ending in a line feed. Strings that are not valid
// UTF-8 cannot be written; the reply is then the "failed" failure for the same id.
std::string providerReplyLine(const providerkit::ProviderReply& reply);
std::string wireItemJson(const providerkit::WireItem& item);

// Overlay link. `id` and `op` are required; `version`, `paths` and `action` are optional.
Decoded<overlaykit::Request> decodeOverlayRequest(std::string_view line);

// Path → state, in path order; an absent state is written as null.
using StateList = std::map<std::string, std::optional<overlaykit::PathState>>;
using LabelList = std::map<std::string, std::string>;

struct OverlayReply {
    std::int64_t id = 0;
    bool ok = false;
    std::optional<std::vector<std::string>> roots;
    std::optional<bool> enabled;
    std::optional<LabelList> labels;
    std::optional<StateList> states;
};
std::string overlayReplyLine(const OverlayReply& reply);
std::string rootsEventLine(const std::vector<std::string>& roots, bool enabled);
std::string labelsEventLine(const LabelList& labels);
// `changed` events and the `states` reply each become as many lines as it takes to keep every
// line within overlaykit::maxLineBytes, line feed not counted; the extension takes them one by
// one. A path that cannot be written (not valid UTF-8), or whose member no line can hold, is left
// out: the extension sees no state for it.
std::vector<std::string> changedEventLines(const StateList& states);
std::vector<std::string> statesReplyLines(std::int64_t id, const StateList& states);
std::string resetEventLine();

}  // namespace qelhost
