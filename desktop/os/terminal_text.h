#pragma once

// Text for a terminal. Names come from the host, and through it from the cloud, where other people
// name shared files: printed as they are, an escape sequence in one could retitle or clear the
// terminal, and a line feed could forge a line. Every string that came from the host or the file
// system goes through this before a command prints it for a person (JSON output has its own
// escaping and does not).

#include <string>
#include <string_view>

namespace qeldrive {

// `text` with every byte a terminal would act on written as a backslash escape, so it reads back
// byte for byte the way a shell's $'...' quoting does:
// - C0 control characters (0x00-0x1F) and DEL (0x7F): \xHH, two lower-case hex digits;
// - C1 control characters (U+0080-U+009F, the bytes C2 80 to C2 9F): each byte as \xHH;
// - bytes that are not part of valid UTF-8 (stray continuation bytes, truncated or overlong
//   sequences, surrogates, beyond U+10FFFF): each byte as \xHH;
// - the backslash itself: \\ (so an escape never reads as a name's own characters);
// everything else, printable ASCII and valid UTF-8 characters, unchanged. The result is valid
// UTF-8 with no control character in it, so one item stays on one line.
std::string terminalText(std::string_view text);

}  // namespace qeldrive
