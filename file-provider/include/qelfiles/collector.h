#pragma once

// Gathers the framework's materialized set page by page, as wire identifiers in delivery order,
// and hands the whole list on once the enumeration ends; an enumeration that fails hands on its
// error instead, since what was gathered before it is not the set.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/function.h"

namespace qelfiles {

// Driven by one enumeration at a time, so its fields are not locked. While a run lasts, the
// collector holds the enumerator and the enumerator holds the collector as its observer; the run
// ends by letting go of the enumerator.
class Collector final : public platform::fileprovider::EnumerationObserver,
                        public std::enable_shared_from_this<Collector> {
  public:
    using Done = platform::UniqueFunction<void(platform::Result<std::vector<std::string>> ids)>;

    static std::shared_ptr<Collector> create(Done done);

    // Reads `enumerator` from an empty page.
    void run(std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator);

    void didEnumerateItems(platform::fileprovider::Items items) override;
    // A next page is read from the same enumerator; otherwise the run ends. So does a next page
    // equal to the one just asked for: it would be answered the same way for ever.
    void finishEnumeratingUpToPage(std::optional<platform::fileprovider::Page> nextPage) override;
    // Ends the run with the error; what was gathered so far goes no further.
    void finishEnumeratingWithError(platform::Error error) override;

    const std::vector<std::string>& ids() const { return ids_; }

  private:
    struct Ask {
        std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator;
        platform::fileprovider::Page page;
    };

    explicit Collector(Done done) : done_(std::move(done)) {}
    // Asks for `next`; when called from inside an answer, only after that ask has returned.
    void ask(Ask next);
    // Hands on the gathered set, or `error` in its place.
    void end(std::optional<platform::Error> error = std::nullopt);

    std::vector<std::string> ids_;
    Done done_;
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator_;

    // An enumerator may answer a page before its call returns, or later on another thread; the
    // page asked for from inside an answer waits here for the ask under way to return, so pages
    // never nest on the stack.
    std::mutex askMutex_;
    bool asking_ = false;
    std::optional<Ask> pending_;
    platform::fileprovider::Page lastAsked_;
};

}  // namespace qelfiles
