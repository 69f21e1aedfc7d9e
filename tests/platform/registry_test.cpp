// The registry service on its own: key names and access rights as the Windows registry has them.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/testing/registry_home.h"

namespace {

using platform::RegistryKey;
using platform::RegistryRoot;

const char* const kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zenk.exe";

struct Registry : ::testing::Test {
    platform::testing::ScopedRegistryHome home;
    Registry() { RegistryKey::removeKey(RegistryRoot::LocalMachine, kAppPaths); }
    ~Registry() override { RegistryKey::removeKey(RegistryRoot::LocalMachine, kAppPaths); }
};

TEST_F(Registry, KeyNamesIgnoreLetterCaseAndReadOnlyKeysRefuseWrites) {
    ASSERT_NE(nullptr, RegistryKey::create(RegistryRoot::LocalMachine, kAppPaths));
    auto upper = RegistryKey::open(
        RegistryRoot::LocalMachine,
        "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\APP PATHS\\ZENK.EXE", platform::kKeyRead);
    ASSERT_NE(nullptr, upper);
    EXPECT_FALSE(upper->setString("x", "y"));
    EXPECT_EQ(nullptr, RegistryKey::open(RegistryRoot::LocalMachine,
                                         "Software\\no such key for zenk", platform::kKeyRead));
}

}  // namespace
