#include "platform/fileprovider/enumeration.h"

namespace platform::fileprovider {

// Eight bytes each that are not printable text, so no provider mistakes them for its own.
const Page& Page::initialPageSortedByDate() {
    static const Page page{std::string(8, '\xff')};
    return page;
}

const Page& Page::initialPageSortedByName() {
    static const Page page{std::string(8, '\0')};
    return page;
}

}  // namespace platform::fileprovider
