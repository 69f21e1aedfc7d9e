#include <gtest/gtest.h>

#include <string>

#include "install/install_controller.h"

namespace {

// Code page 1251 as far as these texts need it: ASCII and the Cyrillic letters А..я
// (0xC0..0xFF, U+0410..U+044F). Anything else shows as '?', so a stray byte fails the match.
std::string cp1251ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= 0xC0) {
            unsigned code = 0x410 + (c - 0xC0);
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += '?';
        }
    }
    return out;
}

TEST(UserTexts, MessagesAndCaptionsReadAsWritten) {
    const std::pair<const char*, const char*> rows[] = {
        {install::kTextNoInternet, "Unable to connect to the Internet."},
        {install::kTextServerUnavailable, "Zenk server is unavailable!\nPlease try again later."},
        {install::kTextDiskFull,
         "Not enough space on the hard drive!\nPlease free up some space and try the "
         "installation again."},
        {install::kCaptionError, "Error"},
        // Note the blank before the line break.
        {install::kTextLaunchFailed,
         "Ошибка при установке программы \nПожалуйста, попробуйте еще раз."},
        {install::kCaptionLaunchFailed, "Ошибка"},
    };
    for (const auto& [text, shown] : rows) EXPECT_EQ(shown, cp1251ToUtf8(text));
}

}  // namespace
