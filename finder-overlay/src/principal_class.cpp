// The bundle's entry point: the principal class, exposed under the plain name its Info.plist
// gives, made when Finder loads the extension, with the platform's defaults.

#include "platform/runtime.h"
#include "qelfinder/finder_sync.h"

namespace {

std::shared_ptr<platform::Object> init() {
    return qelfinder::FinderSync::create();
}

}  // namespace

PLATFORM_EXPORT_CLASS const platform::Class FinderSync = {"FinderSync", init, nullptr};
