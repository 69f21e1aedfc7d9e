#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/trust.h"

namespace {

// A file this build wrote itself carries no signature, so nothing may vouch for it.
TEST(Trust, UnsignedOrMissingFilesAreNotTrusted) {
    std::string path = std::string(ZENK_BINARY_DIR) + "/trust_unsigned_probe.exe";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const char bytes[] = "MZ not really a program";
    std::fwrite(bytes, 1, sizeof(bytes), f);
    std::fclose(f);

    const struct {
        const char* what;
        const char* path;
    } cases[] = {
        {"unsigned file", path.c_str()},
        {"missing file", "/no/such/dir/setup.exe"},
        {"empty path", ""},
        {"null path", nullptr},
    };
    for (const auto& c : cases) EXPECT_FALSE(platform::hasTrustedSignature(c.path)) << c.what;
    std::remove(path.c_str());
}

}  // namespace
