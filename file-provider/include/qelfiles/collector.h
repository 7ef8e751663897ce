#pragma once

// Gathers the framework's materialized set page by page, as wire identifiers in delivery order,
// and hands the whole list on once the enumeration ends, however it ends.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/enumeration.h"
#include "platform/function.h"

namespace qelfiles {

// Driven by one enumeration at a time, so its fields are not locked. While a run lasts, the
// collector holds the enumerator and the enumerator holds the collector as its observer; the run
// ends by letting go of the enumerator.
class Collector final : public platform::fileprovider::EnumerationObserver,
                        public std::enable_shared_from_this<Collector> {
  public:
    using Done = platform::UniqueFunction<void(std::vector<std::string> ids)>;

    static std::shared_ptr<Collector> create(Done done);

    // Reads `enumerator` from an empty page.
    void run(std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator);

    void didEnumerateItems(platform::fileprovider::Items items) override;
    // A next page is read from the same enumerator; otherwise the run ends.
    void finishEnumeratingUpToPage(std::optional<platform::fileprovider::Page> nextPage) override;
    // Ends the run with what was gathered so far; the error goes no further.
    void finishEnumeratingWithError(platform::Error error) override;

    const std::vector<std::string>& ids() const { return ids_; }

  private:
    explicit Collector(Done done) : done_(std::move(done)) {}
    void end();

    std::vector<std::string> ids_;
    Done done_;
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator_;
};

}  // namespace qelfiles
