#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "install/events.h"
#include "temp_folder.h"

namespace {

using namespace install;

struct Sink : RecordSink {
    std::vector<std::pair<std::string, std::string>> records;
    void pushRecord(const std::string& n, const std::string& v) override {
        records.emplace_back(n, v);
    }
    void pushCommand(std::int32_t, std::int32_t) override {}
};

TEST(Events, OsVersionNameTable) {
    struct Row {
        platform::OsVersionFacts facts;
        const char* name;
    };
    const Row rows[] = {
        {{1, 4, 10}, "win undefine"},
        {{0, 6, 1}, "win undefine"},
        {{2, 6, 0}, "Windows Vista "},
        {{2, 6, 1}, "Windows 7"},
        {{2, 6, 2}, "Windows 8"},
        {{2, 6, 3}, "Windows 8.1"},
        {{2, 5, 0}, "Windows 2000 "},
        {{2, 5, 1}, "Windows XP "},
        {{2, 5, 2}, "Windows XP Professional x64 Edition"},
        {{2, 5, 3}, "Windows 7"},
        {{2, 4, 0}, "Windows 7"},
        {{2, 10, 0}, "Windows 7"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.name, osVersionName(r.facts))
            << r.facts.platformId << " " << r.facts.major << "." << r.facts.minor;
    }
}

TEST(Events, ClassifyPathTable) {
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\Users\\me\\APPDATA\\Local\\Temp\\MRV1.exe", "AppData"},
        {"C:\\Documents and Settings\\me\\Application Data\\x", "Other"},
        {"C:\\Windows\\SysWOW64\\x.exe", "syswow64"},
        {"C:\\WINDOWS\\system32\\x.exe", "System32"},
        {"C:\\appdata\\system32\\x", "AppData"},
        {"D:\\setup.exe", "Other"},
        {"", "Other"},
    };
    for (const auto& [path, want] : rows) EXPECT_STREQ(want, classifyPath(path)) << path;
}

TEST(Events, FormattedValuesArePrefixedAndCutAt259) {
    EXPECT_EQ("install.sse2supported.false", installPrefixed("sse2supported.false"));
    Sink sink;
    pushActionInt(sink, "install.resultMD5.%d", 1);
    pushActionIntText(sink, "errInst.%d.%s", 5, "AppData");
    std::string longText(400, 'x');
    pushActionIntText(sink, "%d.%s", 7, longText.c_str());
    ASSERT_EQ(3u, sink.records.size());
    EXPECT_EQ(std::make_pair(std::string("stat.user.action"), std::string("install.resultMD5.1")),
              sink.records[0]);
    EXPECT_EQ("errInst.5.AppData", sink.records[1].second);
    EXPECT_EQ(259u, sink.records[2].second.size());
    EXPECT_EQ("7.xxx", sink.records[2].second.substr(0, 5));
}

TEST(Events, Md5OfFiles) {
    testutil::TempFolder dir;
    testutil::writeAll(dir / "empty", "");
    testutil::writeAll(dir / "abc", "abc");
    // Longer than one 1024-byte block, with bytes a text-mode read would alter.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += static_cast<char>(i % 256);
    testutil::writeAll(dir / "big", big);

    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5File((dir / "empty").string()));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5File((dir / "abc").string()));
    // Bytes 0..255 repeated to 3000 bytes, digest computed with an independent tool.
    EXPECT_EQ("241659bbc1d98d0b9b510038036fef68", md5File((dir / "big").string()));
    EXPECT_EQ("", md5File((dir / "missing").string()));
}

TEST(Events, Md5HexIsLowerCaseFirstByteFirst) {
    platform::Md5Digest d{};
    d[0] = 0xAB;
    d[1] = 0x01;
    d[15] = 0xF0;
    EXPECT_EQ("ab01" + std::string(26, '0') + "f0", md5Hex(d));
}

}  // namespace
