#include <gtest/gtest.h>

#include "statclient/settings/settings_backend.h"

namespace statclient {
namespace {

TEST(MemorySettingsBackend, RewritingAKeyReplacesItsValueAndMovesItToTheEnd) {
    MemorySettingsBackend backend;
    backend.write("user.", "a", "1");
    backend.write("user.", "b", "2");
    backend.write("user.", "a", "3");
    const Section* user = backend.section("user.");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(user->value("a"), "3");
    EXPECT_EQ(backend.read("user.", "a"), "3");
}

TEST(MemorySettingsBackend, MissingSectionsAndKeysReadEmpty) {
    MemorySettingsBackend backend;
    EXPECT_EQ(backend.section("stat."), nullptr);
    EXPECT_EQ(backend.read("stat.", "x"), "");
    backend.write("stat.", "x", "1");
    EXPECT_EQ(backend.read("stat.", "y"), "");
    EXPECT_EQ(backend.read("user.", "x"), "");
}

TEST(MemorySettingsBackend, NamesCompareExactly) {
    MemorySettingsBackend backend;
    backend.write("user.", "key", "lower");
    backend.write("User.", "key", "upper");
    backend.write("user.", "key ", "padded");
    EXPECT_EQ(backend.read("user.", "key"), "lower");
    EXPECT_EQ(backend.read("User.", "key"), "upper");
    EXPECT_EQ(backend.read("user.", "key "), "padded");
    EXPECT_EQ(backend.sectionNamesInOrder(), (std::vector<std::string>{"user.", "User."}));
}

}  // namespace
}  // namespace statclient
