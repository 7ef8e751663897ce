#pragma once

// Stand-in for NSFileProviderReplicatedExtension: what the framework (here: the front end or a
// test playing it) calls on the extension's principal class, one instance per domain.

#include <memory>

#include "platform/error.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/item.h"

namespace platform::fileprovider {

// NSFileProviderRequest: who asks. Nothing of it is read yet.
struct Request {};

class ReplicatedExtension {
  public:
    virtual ~ReplicatedExtension() = default;

    // The framework is done with the instance.
    virtual void invalidate() = 0;

    // An enumerator for a container, the working set included, or why there is none. The one
    // operation that fails outright instead of through a completion.
    virtual Result<std::shared_ptr<FileProviderEnumerator>> enumerator(
        const ItemIdentifier& containerItemIdentifier, const Request& request) = 0;
};

}  // namespace platform::fileprovider
