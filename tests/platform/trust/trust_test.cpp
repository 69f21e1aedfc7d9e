#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::hasTrustedSignature(c.path)) << c.what;
        EXPECT_FALSE(platform::hasPublisherSignature(c.path, "Zenk Test Publisher")) << c.what;
    }
    std::remove(path.c_str());
}

#ifdef ZENK_TRUST_FIXTURES
// Programs signed with throw-away certificates (sign_fixtures.sh). Their root is declared
// trusted through the test hook, as an installed root would be; only a valid signature that
// chains to it and names the publisher passes.
class SignedPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ifstream in(fixture("root.der"), std::ios::binary);
        root.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(root.empty());
        platform::trustRootForTests(root.data(), root.size());
    }
    void TearDown() override { platform::trustRootForTests(nullptr, 0); }
    static std::string fixture(const char* name) {
        return std::string(ZENK_TRUST_FIXTURES) + "/" + name;
    }
    std::vector<std::uint8_t> root;
};

TEST_F(SignedPrograms, OnlyTheNamedPublishersValidSignaturePasses) {
    const struct {
        const char* file;
        const char* publisher;
        bool passes;
    } cases[] = {
        {"signed_right.exe", "Zenk Test Publisher", true},
        {"signed_right.exe", "Someone Else", false},
        {"signed_right.exe", "zenk test publisher", false},  // exact, byte for byte
        {"signed_right.exe", "Zenk Test", false},
        {"signed_right.exe", "", false},
        {"signed_other.exe", "Zenk Test Publisher", false},
        {"signed_other.exe", "Someone Else", true},
        // The right name from a root nobody trusts: what anyone can make.
        {"signed_stranger.exe", "Zenk Test Publisher", false},
        {"tampered.exe", "Zenk Test Publisher", false},
        {"unsigned.exe", "Zenk Test Publisher", false},
    };
    for (const auto& c : cases) {
        const std::string path = fixture(c.file);
        EXPECT_EQ(platform::hasPublisherSignature(path.c_str(), c.publisher), c.passes)
            << c.file << " as " << c.publisher;
    }
    // A valid signature is trusted; a changed or missing one is not.
    EXPECT_TRUE(platform::hasTrustedSignature(fixture("signed_right.exe").c_str()));
    EXPECT_FALSE(platform::hasTrustedSignature(fixture("tampered.exe").c_str()));
    EXPECT_FALSE(platform::hasTrustedSignature(fixture("unsigned.exe").c_str()));
}

TEST_F(SignedPrograms, WithoutATrustedRootThePublisherIsNotBelieved) {
    platform::trustRootForTests(nullptr, 0);
    const std::string path = fixture("signed_right.exe");
    EXPECT_FALSE(platform::hasPublisherSignature(path.c_str(), "Zenk Test Publisher"));
}
#endif

}  // namespace
