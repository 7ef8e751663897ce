#pragma once

// A Finder Sync controller that also keeps every call the extension made, in order, for tests and
// benchmarks of the Finder side.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/finder/finder_sync.h"
#include "platform/url.h"

namespace testsupport {

class RecordingFinder : public platform::finder::FinderSyncController {
  public:
    struct Registration {
        std::string identifier;
        std::string label;
        std::shared_ptr<const platform::appkit::Image> image;
    };
    // The whole URL as the extension passed it, so that a directory hint or a URL rebuilt from
    // its path shows.
    struct Assignment {
        platform::URL url;
        std::string identifier;
        bool operator==(const Assignment&) const = default;
    };

    void setDirectoryURLs(std::set<platform::URL> urls) override {
        FinderSyncController::setDirectoryURLs(urls);
        std::lock_guard lock(mutex_);
        ++directorySets_;
    }
    void setBadgeImage(std::shared_ptr<const platform::appkit::Image> image, std::string label,
                       std::string identifier) override {
        FinderSyncController::setBadgeImage(image, label, identifier);
        std::lock_guard lock(mutex_);
        registrations_.push_back({std::move(identifier), std::move(label), std::move(image)});
    }
    void setBadgeIdentifier(std::string identifier, const platform::URL& url) override {
        FinderSyncController::setBadgeIdentifier(identifier, url);
        std::lock_guard lock(mutex_);
        assignments_.push_back({url, std::move(identifier)});
    }

    std::vector<Registration> registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    std::vector<Assignment> assignments() const {
        std::lock_guard lock(mutex_);
        return assignments_;
    }
    int directorySets() const {
        std::lock_guard lock(mutex_);
        return directorySets_;
    }
    void clearRecords() {
        std::lock_guard lock(mutex_);
        registrations_.clear();
        assignments_.clear();
        directorySets_ = 0;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::vector<Assignment> assignments_;
    int directorySets_ = 0;
};

}  // namespace testsupport
