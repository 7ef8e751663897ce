#pragma once

// Stand-in for NSFileProviderReplicatedExtension and NSFileProviderCustomAction: what the
// framework (here: the front end or a test playing it) calls on the extension's principal class,
// one instance per domain.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/item.h"
#include "platform/files.h"
#include "platform/function.h"
#include "platform/progress.h"
#include "platform/runtime.h"

namespace platform::fileprovider {

// NSFileProviderRequest: who asks. Nothing of it is read yet.
struct Request {};

// NSFileProviderItemFields bits: which properties of an item a change touched.
enum class ItemFields : std::uint64_t {
    none = 0,
    contents = 1 << 0,
    filename = 1 << 1,
    parentItemIdentifier = 1 << 2,
    lastUsedDate = 1 << 3,
    tagData = 1 << 4,
    favoriteRank = 1 << 5,
    creationDate = 1 << 6,
    contentModificationDate = 1 << 7,
    fileSystemFlags = 1 << 8,
    extendedAttributes = 1 << 9,
    typeAndCreator = 1 << 10,
};

constexpr ItemFields operator|(ItemFields a, ItemFields b) {
    return static_cast<ItemFields>(static_cast<std::uint64_t>(a) | static_cast<std::uint64_t>(b));
}
constexpr bool contains(ItemFields set, ItemFields field) {
    return (static_cast<std::uint64_t>(set) & static_cast<std::uint64_t>(field)) ==
               static_cast<std::uint64_t>(field) &&
           field != ItemFields::none;
}

// NSFileProviderCreateItemOptions, NSFileProviderModifyItemOptions,
// NSFileProviderDeleteItemOptions.
enum class CreateItemOptions : std::uint64_t {
    none = 0,
    mayAlreadyExist = 1,
    deletionConflicted = 2
};
enum class ModifyItemOptions : std::uint64_t { none = 0, mayAlreadyExist = 1 };
enum class DeleteItemOptions : std::uint64_t { none = 0, recursive = 1 };

using ItemPointer = std::shared_ptr<const FileProviderItem>;
using ItemCompletion = UniqueFunction<void(ItemPointer item, std::optional<Error> error)>;
using FetchCompletion =
    UniqueFunction<void(std::optional<URL> url, ItemPointer item, std::optional<Error> error)>;
// Create and modify: the resulting item, the fields still to be set, whether the framework
// should fetch the contents again, and the error.
using ChangeCompletion = UniqueFunction<void(ItemPointer item, ItemFields stillPending,
                                             bool shouldFetchContent, std::optional<Error> error)>;
using ErrorCompletion = UniqueFunction<void(std::optional<Error> error)>;

class ReplicatedExtension : public Object {
  public:
    // The framework is done with the instance.
    virtual void invalidate() = 0;

    // An enumerator for a container, the working set included, or why there is none. The one
    // operation that fails outright instead of through a completion.
    virtual Result<std::shared_ptr<FileProviderEnumerator>> enumerator(
        const ItemIdentifier& containerItemIdentifier, const Request& request) = 0;

    // Every operation below returns at once and calls its completion exactly once, possibly
    // before it returns, possibly later on another thread.
    virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                           ItemCompletion completionHandler) = 0;
    virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                    const std::optional<ItemVersion>& version,
                                                    const Request& request,
                                                    FetchCompletion completionHandler) = 0;
    virtual std::shared_ptr<Progress> createItem(const FileProviderItem& itemTemplate,
                                                 ItemFields fields,
                                                 const std::optional<URL>& contents,
                                                 CreateItemOptions options, const Request& request,
                                                 ChangeCompletion completionHandler) = 0;
    virtual std::shared_ptr<Progress> modifyItem(const FileProviderItem& item,
                                                 const ItemVersion& baseVersion,
                                                 ItemFields changedFields,
                                                 const std::optional<URL>& contents,
                                                 ModifyItemOptions options, const Request& request,
                                                 ChangeCompletion completionHandler) = 0;
    virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier,
                                                 const ItemVersion& baseVersion,
                                                 DeleteItemOptions options, const Request& request,
                                                 ErrorCompletion completionHandler) = 0;

    // The set of items whose contents are on disk changed; the extension reads it from the
    // domain's manager.
    virtual void materializedItemsDidChange(UniqueFunction<void()> completionHandler) = 0;
};

// NSFileProviderCustomAction.
class CustomAction {
  public:
    virtual ~CustomAction() = default;

    virtual std::shared_ptr<Progress> performAction(
        std::string_view actionIdentifier, const std::vector<ItemIdentifier>& itemIdentifiers,
        ErrorCompletion completionHandler) = 0;
};

}  // namespace platform::fileprovider
