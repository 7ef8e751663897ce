// The bundle's entry point: the principal class, exposed under the plain name its Info.plist
// gives, made by the framework once per domain with the platform's defaults.

#include "platform/fileprovider/domain.h"
#include "platform/runtime.h"
#include "qelfiles/extension.h"

namespace {

std::shared_ptr<platform::Object> initWithDomain(
    const platform::fileprovider::FileProviderDomain& domain) {
    return qelfiles::FileProviderExtension::create(domain);
}

}  // namespace

PLATFORM_EXPORT_CLASS const platform::Class FileProviderExtension = {"FileProviderExtension",
                                                                     nullptr, initWithDomain};
