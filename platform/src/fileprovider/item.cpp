/*
 * Each accessor builds its identifier on the first call and returns a reference to that same
 * object from then on, so identifiers are not rebuilt per call.
 */
#include "platform/fileprovider/item.h"

namespace platform::fileprovider {

const ItemIdentifier& ItemIdentifier::rootContainer() {
    static const ItemIdentifier id{std::string(rootContainerItemIdentifier)};
    return id;
}

const ItemIdentifier& ItemIdentifier::workingSet() {
    static const ItemIdentifier id{std::string(workingSetItemIdentifier)};
    return id;
}

const ItemIdentifier& ItemIdentifier::trashContainer() {
    static const ItemIdentifier id{std::string(trashContainerItemIdentifier)};
    return id;
}

}  // namespace platform::fileprovider
