#include "qelfiles/collector.h"

#include "qelfiles/item.h"

namespace qelfiles {

using platform::fileprovider::FileProviderEnumerator;
using platform::fileprovider::Page;

std::shared_ptr<Collector> Collector::create(Done done) {
    return std::shared_ptr<Collector>(new Collector(std::move(done)));
}

void Collector::run(std::shared_ptr<FileProviderEnumerator> enumerator) {
    enumerator_ = enumerator;
    // Called through a local reference: an enumerator that answers before it returns may end the
    // run, and with it this collector's hold on the enumerator, inside the call.
    enumerator->enumerateItems(shared_from_this(), Page{});
}

void Collector::didEnumerateItems(platform::fileprovider::Items items) {
    // No reserve for the page: growing to exactly each page's end copies the whole list on every
    // page, which with small pages is quadratic.
    for (const auto& item : items) {
        ids_.push_back(wire(item->itemIdentifier()));
    }
}

void Collector::finishEnumeratingUpToPage(std::optional<Page> nextPage) {
    if (nextPage && enumerator_) {
        std::shared_ptr<FileProviderEnumerator> enumerator = enumerator_;
        enumerator->enumerateItems(shared_from_this(), *nextPage);
        return;
    }
    end();
}

void Collector::finishEnumeratingWithError(platform::Error) {
    end();
}

void Collector::end() {
    // Letting go of the enumerator may let go of the last reference to this collector.
    std::shared_ptr<Collector> keep = shared_from_this();
    if (std::shared_ptr<FileProviderEnumerator> enumerator = std::move(enumerator_)) {
        enumerator->invalidate();
    }
    if (done_) {
        Done done = std::move(done_);
        done(std::move(ids_));
    }
}

}  // namespace qelfiles
