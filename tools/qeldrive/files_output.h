#pragma once

// How `qeldrive files` shows what the extension handed back: one JSON object per line with
// --json, short readable lines otherwise.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fileprovider/item.h"
#include "wirejson/writer.h"

namespace qeldrive::files {

// The object written so far ("{}" if a string in it was not UTF-8).
std::string finish(wirejson::ObjectWriter& writer);

// Lower-case hex of the bytes.
std::string hex(std::string_view bytes);

// A date as seconds since 1970 in the shortest JSON number that reads back as the same value.
std::string jsonSeconds(const platform::Date& date);

// The item as one JSON object (keys in ascending order, absent properties left out).
std::string itemJson(const platform::fileprovider::FileProviderItem& item);
// {"domain":D,"code":N} (keys in ascending order).
std::string errorJson(const platform::Error& error);

// The command-line word for an identifier: "root", "workingSet", "trash" or the raw value.
std::string wordFor(const platform::fileprovider::ItemIdentifier& identifier);
// One line for a person: identifier, kind or size, modification time (UTC), filename; the host's
// strings escaped for a terminal (terminalText).
std::string itemLine(const platform::fileprovider::FileProviderItem& item);
// "DOMAIN CODE", with what the code means when it is one of the well-known ones.
std::string describe(const platform::Error& error);

}  // namespace qeldrive::files
