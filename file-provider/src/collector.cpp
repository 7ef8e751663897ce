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
    ask({std::move(enumerator), Page{}});
}

void Collector::ask(Ask next) {
    {
        std::lock_guard lock(askMutex_);
        pending_ = std::move(next);
        if (asking_) return;
        asking_ = true;
    }
    // An enumerator that answers before it returns may end the run, and with it the enumerator's
    // hold on this collector, inside the call.
    std::shared_ptr<Collector> keep = shared_from_this();
    for (;;) {
        Ask current;
        {
            std::lock_guard lock(askMutex_);
            if (!pending_) {
                asking_ = false;
                return;
            }
            current = std::move(*pending_);
            pending_.reset();
            lastAsked_ = current.page;
        }
        current.enumerator->enumerateItems(keep, current.page);
    }
}
void Collector::didEnumerateItems(platform::fileprovider::Items items) {
    // No reserve for the page: growing to exactly each page's end copies the whole list on every
    // page, which with small pages is quadratic.
    for (const auto& item : items) {
        ids_.push_back(wire(item->itemIdentifier()));
    }
}

void Collector::finishEnumeratingUpToPage(std::optional<Page> nextPage) {
    bool moved = true;
    if (nextPage) {
        std::lock_guard lock(askMutex_);
        moved = *nextPage != lastAsked_;
    }
    if (nextPage && moved && enumerator_) {
        ask({enumerator_, std::move(*nextPage)});
        return;
    }
    end();
}

void Collector::finishEnumeratingWithError(platform::Error error) {
    end(std::move(error));
}

void Collector::end(std::optional<platform::Error> error) {
    // Letting go of the enumerator may let go of the last reference to this collector.
    std::shared_ptr<Collector> keep = shared_from_this();
    if (std::shared_ptr<FileProviderEnumerator> enumerator = std::move(enumerator_)) {
        enumerator->invalidate();
    }
    if (done_) {
        Done done = std::move(done_);
        if (error) {
            ids_.clear();
            done(std::move(*error));
        } else {
            done(std::move(ids_));
        }
    }
}

}  // namespace qelfiles
