#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "statclient/settings/settings_store.h"

namespace statclient {
namespace {

// Writes down every notification as "tag:key=value" into one shared journal.
class Recorder : public SettingsReceiver {
  public:
    Recorder(std::string tag, std::vector<std::string>& journal)
        : tag(std::move(tag)), journal(journal) {}
    void onSetting(std::string key, std::string value) override {
        journal.push_back(tag + ":" + key + "=" + value);
    }

  private:
    std::string tag;
    std::vector<std::string>& journal;
};

TEST(SettingsStore, KeysKeepTheOrderOfTheirLastChange) {
    SettingsStore store(nullptr);
    EXPECT_EQ(store.get("never"), "");
    store.set("a", "1");
    store.set("b", "2");
    store.set("a", "3");
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(store.get("a"), "3");
    store.set("b", "");
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.get("b"), "");
}

// A large push with rewrites among its keys: every key once, in order of its last change, in
// the store and in the backend's section alike, and every write heard.
TEST(SettingsStore, ManyKeysWithRewritesKeepTheirOrderInStoreAndBackend) {
    MemorySettingsBackend backend;
    SettingsStore store(&backend);
    std::vector<std::string> journal;
    Recorder all("all", journal);
    store.subscribeAll(&all);
    const int n = 1000;
    for (int i = 0; i < n; ++i) store.set("k" + std::to_string(i), "first");
    // Every third key is written again, last ones first.
    for (int i = n - 1; i >= 0; i -= 3) store.set("k" + std::to_string(i), "again");

    std::vector<std::string> want;
    for (int i = 0; i < n; ++i)
        if ((n - 1 - i) % 3 != 0) want.push_back("k" + std::to_string(i));
    for (int i = n - 1; i >= 0; i -= 3) want.push_back("k" + std::to_string(i));
    EXPECT_EQ(store.keys(), want);
    ASSERT_NE(backend.section("user."), nullptr);
    EXPECT_EQ(backend.section("user.")->keys(), want);
    EXPECT_EQ(store.get("k999"), "again");
    EXPECT_EQ(store.get("k998"), "first");
    EXPECT_EQ(journal.size(), static_cast<std::size_t>(n + (n + 2) / 3));
    EXPECT_EQ(journal.back(), "all:k0=again");
}

TEST(SettingsStore, PersistsKeysHoldingStatDotInTheStatSection) {
    MemorySettingsBackend backend;
    SettingsStore store(&backend);
    store.set("install.stat.x", "1");
    store.set("stat.connection", "conn");
    store.set("installer.fileUrl", "/setup.exe");
    store.set("statistics", "no dot after stat");
    EXPECT_EQ(backend.read("stat.", "install.stat.x"), "1");
    EXPECT_EQ(backend.read("stat.", "stat.connection"), "conn");
    EXPECT_EQ(backend.read("user.", "installer.fileUrl"), "/setup.exe");
    EXPECT_EQ(backend.read("user.", "statistics"), "no dot after stat");
    EXPECT_EQ(backend.read("user.", "stat.connection"), "");
    EXPECT_EQ(backend.section("system."), nullptr);  // the store never writes the token
}

TEST(SettingsStore, AReceiverOfAllKeysHearsFirstThenTheReceiversOfTheKey) {
    std::vector<std::string> journal;
    Recorder both("both", journal), keyOnly("key", journal), other("other", journal);
    SettingsStore store(nullptr);
    store.subscribe("k", &keyOnly);
    store.subscribe("k", &both);
    store.subscribeAll(&both);
    store.subscribe("z", &other);
    store.set("k", "v");
    store.set("j", "w");
    store.set("", "e");  // the empty key is also the key the receivers of all keys are under
    EXPECT_EQ(journal, (std::vector<std::string>{"both:k=v", "key:k=v", "both:k=v", "both:j=w",
                                                 "both:=e", "both:=e"}));
}

TEST(SettingsStore, UnsubscribeLeavesEveryListAndDropsEmptiedKeys) {
    std::vector<std::string> journal;
    Recorder a("a", journal), b("b", journal);
    SettingsStore store(nullptr);
    store.subscribeAll(&a);
    store.subscribe("k", &a);
    store.subscribe("k", &a);  // duplicates are allowed and both go
    store.subscribe("k", &b);
    store.unsubscribe(&a);
    store.set("k", "1");
    store.unsubscribe(&b);
    store.set("k", "2");
    EXPECT_EQ(journal, (std::vector<std::string>{"b:k=1"}));
}

// A receiver that leaves during its own notification must not cut the others off.
class Leaver : public SettingsReceiver {
  public:
    Leaver(SettingsStore& store, std::vector<std::string>& journal)
        : store(store), journal(journal) {}
    void onSetting(std::string key, std::string) override {
        journal.push_back("leaver:" + key);
        store.unsubscribe(this);
    }

  private:
    SettingsStore& store;
    std::vector<std::string>& journal;
};

TEST(SettingsStore, NotifiesTheListAsItWasWhenTheChangeBegan) {
    std::vector<std::string> journal;
    SettingsStore store(nullptr);
    Leaver leaver(store, journal);
    Recorder after("after", journal);
    store.subscribeAll(&leaver);
    store.subscribeAll(&after);
    store.set("k", "1");
    store.set("k", "2");
    EXPECT_EQ(journal, (std::vector<std::string>{"leaver:k", "after:k=1", "after:k=2"}));
}

TEST(SettingsStore, LoadsTheTokenThenUserThenStatSections) {
    MemorySettingsBackend backend;
    backend.write("system.", "token", "  37xyz");
    backend.write("stat.", "shared", "from stat");
    backend.write("stat.", "stat.connection", "conn");
    backend.write("user.", "shared", "from user");
    backend.write("user.", "installer.fileUrl", "/f");
    backend.write("other.", "ignored", "x");
    SettingsStore store(&backend);
    EXPECT_EQ(store.revision(), 37);
    EXPECT_EQ(store.keys(),
              (std::vector<std::string>{"installer.fileUrl", "shared", "stat.connection"}));
    EXPECT_EQ(store.get("shared"), "from stat");
    EXPECT_EQ(store.get("ignored"), "");
}

TEST(SettingsStore, ALaterStoreStartsWithWhatAnEarlierOneWrote) {
    MemorySettingsBackend backend;
    {
        SettingsStore first(&backend);
        first.setRevision(9);
        first.set("primary.timeout", "5000");
        first.set("stat.encryption", "enc");
    }
    SettingsStore second(&backend);
    EXPECT_EQ(second.get("primary.timeout"), "5000");
    EXPECT_EQ(second.get("stat.encryption"), "enc");
    EXPECT_EQ(second.revision(), 0);  // the revision is persisted by nobody
}

TEST(SettingsStore, EmptyOrMissingTokenLeavesRevisionZero) {
    MemorySettingsBackend backend;
    EXPECT_EQ(SettingsStore(&backend).revision(), 0);
    backend.write("system.", "token", "");
    EXPECT_EQ(SettingsStore(&backend).revision(), 0);
    backend.write("system.", "token", "-12");
    EXPECT_EQ(SettingsStore(&backend).revision(), -12);
}

TEST(DecimalValue, ReadsLikeTheCLibrary) {
    struct Case {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"10000", 10000},
        {"  \t42", 42},
        {"+7", 7},
        {"-7", -7},
        {"12abc", 12},
        {"- 5", 0},
        {"2147483647", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(decimalValue(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace statclient
