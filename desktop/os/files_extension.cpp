/*
 * Starts the file-provider extension in this process and shuts it down again. Opening loads the
 * principal class, registers a manager for the domain, then creates the instance and looks up its
 * interfaces. The destructor undoes this in reverse and also cleans up after an opening that
 * failed halfway.
 */
#include "files_extension.h"

#include <chrono>
#include <filesystem>

#include "frontend.h"
#include "platform/dispatch.h"

namespace qeldrive {

namespace fp = platform::fileprovider;

std::unique_ptr<FilesExtension> FilesExtension::open(const std::string& domain,
                                                     std::string& error) {
    const platform::Class* cls = loadExtension("QelDriveFiles", error);
    if (!cls) return nullptr;
    if (!cls->initWithDomain) {
        error = std::string("the principal class ") + cls->name + " has no initWithDomain";
        return nullptr;
    }
    std::unique_ptr<FilesExtension> made(new FilesExtension);
    const fp::FileProviderDomain fpDomain{domain, domain};
    made->domainId_ = domain;
    // The extension asks for its manager while it runs, so the manager is there before it is.
    made->manager_ = std::make_shared<fp::FileProviderManager>(fpDomain);
    fp::FileProviderManager::setManagerForDomain(domain, made->manager_);
    made->instance_ = cls->initWithDomain(fpDomain);
    made->extension_ = dynamic_cast<fp::ReplicatedExtension*>(made->instance_.get());
    made->actions_ = dynamic_cast<fp::CustomAction*>(made->instance_.get());
    // Returning here destroys the half-made object, which unregisters the manager; invalidate is
    // skipped because extension_ is null.
    if (!made->extension_) {
        error = std::string("the principal class ") + cls->name +
                " is no replicated file-provider extension";
        return nullptr;
    }
    return made;
}

platform::UTType fileTypeFor(const std::string& name) {
    // Just the last extension counts: "a.tar.gz" gives "gz". "README" and ".profile" have none and
    // give an empty string.
    std::string extension = std::filesystem::path(name).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return platform::UTType::typeWithFilenameExtension(extension).value_or(
        platform::UTType::data());
}

FilesExtension::~FilesExtension() {
    if (extension_) extension_->invalidate();
    // The closing of the link and the answers it makes are already on the extension's queue.
    platform::waitUntilQueuesIdle(std::chrono::seconds(5));
    // Both raw pointers point into the instance, so they are cleared before it is released. The
    // manager stays registered until after that, as the extension may still ask for it.
    extension_ = nullptr;
    actions_ = nullptr;
    instance_.reset();
    if (manager_) fp::FileProviderManager::setManagerForDomain(domainId_, nullptr);
}

}  // namespace qeldrive
