#pragma once
// The installer's texts are 8-bit in Windows code page 1251 (the Russian ones; the rest is
// ASCII). Views that show them on a Unicode display convert them here.

#include <string>

namespace app {

// Each byte as its code page 1251 character, written as UTF-8. The one byte that the code page
// leaves unassigned (0x98) becomes U+FFFD.
std::string cp1251ToUtf8(const std::string& text);

// The same characters as UTF-16 code units (every 1251 character lies in the basic plane).
std::u16string cp1251ToUtf16(const std::string& text);

}  // namespace app
