/*
 * Makes random UUIDs held as raw bytes and renders one as 36 uppercase characters, without the
 * terminating null of uuid_unparse_upper.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace platform {

UUID::UUID() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::memcpy(bytes_.data(), raw, bytes_.size());
}

std::string UUID::uuidString() const {
    uuid_t raw;
    std::memcpy(raw, bytes_.data(), bytes_.size());
    char text[37];
    uuid_unparse_upper(raw, text);
    return std::string(text, 36);
}

}  // namespace platform
