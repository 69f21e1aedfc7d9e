#include "app/text_1251.h"

#include <gtest/gtest.h>

namespace {

TEST(Text1251, InstallerTextsBecomeTheirUnicodeForms) {
    struct Case {
        std::string cp1251;
        std::string utf8;
    };
    const Case cases[] = {
        {"Zenk server is unavailable!\nPlease try again later.",
         "Zenk server is unavailable!\nPlease try again later."},
        // The launch-failure caption and the tray title.
        {"\xCE\xF8\xE8\xE1\xEA\xE0", "Ошибка"},
        {"\xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 Mirvol", "Установка Mirvol"},
        {"\xEF\xEE\xEF\xF0\xEE\xE1\xF3\xE9\xF2\xE5 \xE5\xF9\xE5 \xF0\xE0\xE7.",
         "попробуйте еще раз."},
        // Letters outside the contiguous block, punctuation and the unassigned byte.
        {"\xA8\xB8\xA5\xB4\xB9\x88\x85\x98", "ЁёҐґ№€…\xEF\xBF\xBD"},
        {"\xC0\xDF\xE0\xFF", "АЯая"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::cp1251ToUtf8(c.cp1251), c.utf8) << c.utf8;
}

TEST(Text1251, Utf16KeepsOneUnitPerByte) {
    EXPECT_EQ(app::cp1251ToUtf16("A\xC0\xFF\xB9\x98"), u"AАя№\uFFFD");
}

}  // namespace
