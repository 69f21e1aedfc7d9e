#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/install_settings.h"

namespace {

using install::InstallSettings;

struct Values {
    int tryConnect, trySend, tryRead, reload;
    std::string server, url;
};

Values valuesOf(const InstallSettings& s) {
    return {s.tryConnectCount(), s.trySendRequestCount(), s.tryReadCount(),
            s.reloadCount(),     s.serverName(),          s.fileUrl()};
}

void expectValues(const Values& want, const InstallSettings& s, const std::string& label) {
    Values got = valuesOf(s);
    EXPECT_EQ(want.tryConnect, got.tryConnect) << label;
    EXPECT_EQ(want.trySend, got.trySend) << label;
    EXPECT_EQ(want.tryRead, got.tryRead) << label;
    EXPECT_EQ(want.reload, got.reload) << label;
    EXPECT_EQ(want.server, got.server) << label;
    EXPECT_EQ(want.url, got.url) << label;
}

TEST(InstallSettings, DefaultsWithoutAnyServerSetting) {
    InstallSettings settings;
    expectValues({100, 500, 1000, 3, "", ""}, settings, "defaults");
}

struct Push {
    const char* name;
    const char* value;
};

struct Case {
    const char* label;
    std::vector<Push> pushes;
    Values want;
};

TEST(InstallSettings, PushesAsATable) {
    const std::vector<Case> cases = {
        {"reload 5", {{"install.reloadCount", "5"}}, {100, 500, 1000, 5, "", ""}},
        {"empty keeps",
         {{"install.reloadCount", "5"}, {"install.reloadCount", ""}},
         {100, 500, 1000, 5, "", ""}},
        {"letters give 0", {{"install.reloadCount", "abc"}}, {100, 500, 1000, 0, "", ""}},
        {"digits then letters",
         {{"installer.tryConnectCount", "12ab"}},
         {12, 500, 1000, 3, "", ""}},
        {"blanks and sign",
         {{"install.tryReadCount", "  -7"}, {"installer.trySendRequestCount", "+9"}},
         {100, 9, -7, 3, "", ""}},
        {"lone sign is no number", {{"install.tryReadCount", "-x"}}, {100, 500, 0, 3, "", ""}},
        {"out of range saturates",
         {{"installer.tryConnectCount", "99999999999"}, {"install.tryReadCount", "-99999999999"}},
         {2147483647, 500, -2147483647 - 1, 3, "", ""}},
        {"installer. prefix is not the reload key",
         {{"installer.reloadCount", "9"}},
         {100, 500, 1000, 3, "", ""}},
        {"case differs",
         {{"Install.reloadCount", "9"}, {"installer.FileUrl", "/x"}},
         {100, 500, 1000, 3, "", ""}},
        {"trailing blank", {{"install.reloadCount ", "9"}}, {100, 500, 1000, 3, "", ""}},
        {"strings stored",
         {{"installer.serverName", "dl.example:81"}, {"installer.fileUrl", "/a.exe"}},
         {100, 500, 1000, 3, "dl.example:81", "/a.exe"}},
        {"empty string never clears",
         {{"installer.fileUrl", "/a.exe"}, {"installer.fileUrl", ""}, {"installer.serverName", ""}},
         {100, 500, 1000, 3, "", "/a.exe"}},
        {"unknown keys ignored",
         {{"stat.user.action", "x"}, {"system.token", "1"}},
         {100, 500, 1000, 3, "", ""}},
    };
    for (const Case& c : cases) {
        InstallSettings settings;
        for (const Push& p : c.pushes) settings.onSetting(p.name, p.value);
        expectValues(c.want, settings, c.label);
    }
}

TEST(InstallSettings, TheFileSizeLimit) {
    InstallSettings settings;
    EXPECT_EQ(512 * 1024 * 1024, settings.maxFileSize());
    settings.onSetting("installer.maxFileSize", "1048576");
    EXPECT_EQ(1048576, settings.maxFileSize());
    settings.onSetting("installer.maxFileSize", "");
    settings.onSetting("install.maxFileSize", "5");
    EXPECT_EQ(1048576, settings.maxFileSize());
}

TEST(InstallSettings, InstanceIsOneObject) {
    EXPECT_EQ(&InstallSettings::instance(), &InstallSettings::instance());
}

}  // namespace
