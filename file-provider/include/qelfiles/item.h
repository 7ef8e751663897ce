#pragma once

// The framework's view of one item the host sent, and the mapping between the framework's item
// identifiers and the wire's.

#include <string>
#include <string_view>

#include "platform/fileprovider/item.h"
#include "providerkit/items.h"
#include "providerkit/messages.h"

namespace qelfiles {

// The name the domain's root shows, whatever the host calls it.
inline constexpr std::string_view rootFilename = "Qel Drive";

// Immutable once made, so the framework may read it from any thread. Everything that takes work
// is worked out in the constructor; the property reads only look up or wrap.
class Item final : public platform::fileprovider::FileProviderItem {
  public:
    // `writable`: the extension's flag at the moment the item is made; the item keeps the
    // capabilities it gave.
    Item(providerkit::WireItem wireItem, bool writable);

    const providerkit::WireItem& wireItem() const { return wireItem_; }

    platform::fileprovider::ItemIdentifier itemIdentifier() const override;
    platform::fileprovider::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    std::optional<platform::UTType> contentType() const override;
    std::optional<platform::fileprovider::ItemCapabilities> capabilities() const override;
    std::optional<platform::fileprovider::ItemVersion> itemVersion() const override;
    std::optional<std::int64_t> documentSize() const override;
    std::optional<platform::Date> creationDate() const override;
    std::optional<platform::Date> contentModificationDate() const override;
    std::optional<bool> isUploaded() const override;
    std::optional<bool> isUploading() const override;
    std::optional<platform::Error> uploadingError() const override;
    std::optional<platform::Dictionary> userInfo() const override;
    std::optional<platform::fileprovider::ContentPolicy> contentPolicy() const override;

  private:
    const providerkit::WireItem wireItem_;
    const providerkit::ItemTraits traits_;
};

// The framework's identifier as the wire names it: the root container is "root", the working set
// "workingSet". The trash is not mapped; callers that must recognise it compare themselves.
std::string wire(const platform::fileprovider::ItemIdentifier& identifier);

// A wire identifier as the framework's: "root" is the root container; every other string,
// "workingSet" included, names an ordinary item.
platform::fileprovider::ItemIdentifier identifier(std::string_view wire);

}  // namespace qelfiles
