#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "registry/registry.h"

namespace {

using registry::SettingPairs;

events::Hello hello(std::uint16_t type, std::array<std::uint8_t, 3> version) {
    events::Hello h;
    h.clientType = type;
    h.version = version;
    return h;
}

config::Config configOf(const std::string& text) {
    auto r = config::parseText(text, "test.json");
    EXPECT_TRUE(r) << r.error;
    return r ? *r.config : config::Config{};
}

registry::Release release(std::int64_t id, std::string md5,
                          std::optional<std::int64_t> revoked = {}) {
    registry::Release r;
    r.id = id;
    r.md5 = std::move(md5);
    r.channel = "stable";
    r.revokedMs = revoked;
    return r;
}

const char* kRules = R"({"data_dir": "d",
  "settings": {"a": "base-a", "b": "base-b", "c": "base-c"},
  "rules": [
    {"match": {"client_type": 296}, "priority": 5, "settings": {"b": "type-b", "x": "type-x"}},
    {"match": {"client_type": 296, "version": [2, 4]}, "priority": 1,
     "settings": {"b": "v24-b", "a": "v24-a", "y": "v24-y"}},
    {"match": {"version": [2]}, "priority": 5, "settings": {"x": "v2-x"}},
    {"match": {"client_type": 7}, "priority": 100, "settings": {"c": "seven"}}
  ]})";

// Rules apply by ascending priority (the highest has the last word), equal priorities in file
// order (the later wins); an override keeps its key's place, a new key is appended.
TEST(SettingsRules, PriorityDecidesAndOrderIsKept) {
    auto snap = registry::makeSnapshot(configOf(kRules), {});
    struct Case {
        events::Hello hello;
        SettingPairs expected;
    };
    const Case cases[] = {
        {hello(1, {9, 9, 9}), {{"a", "base-a"}, {"b", "base-b"}, {"c", "base-c"}}},
        {hello(296, {3, 0, 0}),
         {{"a", "base-a"}, {"b", "type-b"}, {"c", "base-c"}, {"x", "type-x"}}},
        // 2.4 (priority 1) first, then type 296 (5), then version 2 (5, later in the file).
        {hello(296, {2, 4, 5}),
         {{"a", "v24-a"}, {"b", "type-b"}, {"c", "base-c"}, {"y", "v24-y"}, {"x", "v2-x"}}},
        {hello(296, {2, 5, 0}), {{"a", "base-a"}, {"b", "type-b"}, {"c", "base-c"}, {"x", "v2-x"}}},
        {hello(7, {2, 0, 0}), {{"a", "base-a"}, {"b", "base-b"}, {"c", "seven"}, {"x", "v2-x"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snap->settingsFor(c.hello), c.expected)
            << "client " << c.hello.clientType << " version " << int(c.hello.version[0]) << "."
            << int(c.hello.version[1]) << "." << int(c.hello.version[2]);
    }
}

TEST(Verdicts, OnlyLiveReleasesAreConfirmed) {
    const std::string live(32, 'a'), revoked(32, 'b'), twice(32, 'c');
    auto snap = registry::makeSnapshot(
        configOf(R"({"data_dir": "d"})"),
        {release(1, live), release(2, revoked, 1000), release(3, twice), release(4, twice)});
    auto v = snap->judge(live);
    EXPECT_TRUE(v.confirmed);
    EXPECT_EQ(v.releaseId, 1);
    EXPECT_FALSE(snap->judge(revoked).confirmed);
    EXPECT_FALSE(snap->judge(revoked).releaseId);
    EXPECT_FALSE(snap->judge(std::string(32, 'd')).confirmed);
    EXPECT_FALSE(snap->judge("").confirmed);
    EXPECT_EQ(snap->judge(twice).releaseId, 4);                // the newest of equal files answers
    EXPECT_TRUE(snap->judge(std::string(32, 'A')).confirmed);  // hex digits in either case
}

// Readers on other threads always see one whole snapshot, old or new, while reloads swap them.
TEST(Registry, ReplaceSwapsWholeSnapshotsUnderReaders) {
    const std::string md5(32, 'e');
    auto first = registry::makeSnapshot(configOf(R"({"data_dir": "d", "settings": {"k": "1"}})"),
                                        {release(1, md5)});
    auto second = registry::makeSnapshot(configOf(R"({"data_dir": "d", "settings": {"k": "2"}})"),
                                         {release(1, md5, 5)});
    registry::Registry reg(first);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                auto snap = reg.current();
                bool one = snap->settingsFor({}).at(0).second == "1";
                if (one != snap->judge(md5).confirmed) ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) reg.replace(i % 2 ? first : second);
    reg.replace(second);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn, 0);
    EXPECT_FALSE(reg.judge(md5).confirmed);
    EXPECT_EQ(reg.settingsFor({}), (SettingPairs{{"k", "2"}}));
}

}  // namespace
