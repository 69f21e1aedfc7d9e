#include "store_fixture.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "log/log.h"

namespace storetest {

events::Event command(std::uint64_t session, std::int64_t atMs, std::int32_t code) {
    return {session, atMs, events::Command{"S-1-22-1-1000", code, 0}};
}

events::Event fileCheck(std::uint64_t session, std::int64_t atMs, bool confirmed,
                        std::optional<std::int64_t> release) {
    return {session, atMs,
            events::FileCheck{std::string(32, 'a'), "zenk_setup.exe", confirmed, release}};
}

events::Event timings(std::uint64_t session, std::int64_t atMs,
                      std::vector<events::TimingEntry> entries) {
    return {session, atMs, events::Timings{std::move(entries)}};
}

events::Event opened(std::uint64_t session, std::int64_t atMs, std::string peer) {
    events::SessionOpened o;
    o.hello.framing = 1;
    o.hello.cipherFamily = 2;
    o.hello.clientType = 296;
    o.hello.version = {2, 4, 5};
    o.cipher = 2;
    o.peer = std::move(peer);
    return {session, atMs, o};
}

events::Event closed(std::uint64_t session, std::int64_t atMs) {
    return {session, atMs, events::SessionClosed{"peer closed"}};
}

LogCapture::LogCapture() {
    slog::setSink([this](const std::string& line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() {
    slog::setSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

std::size_t LogCapture::count(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(fragment) != std::string::npos;
    return n;
}

std::size_t LogCapture::waitFor(const std::string& fragment, std::size_t n) const {
    constexpr auto kLimit = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (count(fragment) < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(fragment);
}

namespace {

template <class F>
void withQuery(const std::filesystem::path& db, const std::string& sql, F take) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << sql;
    take(s);
    sqlite3_finalize(s);
    sqlite3_close(h);
}

}  // namespace

std::int64_t queryInt(const std::filesystem::path& db, const std::string& sql) {
    std::int64_t v = -1;
    withQuery(db, sql, [&](sqlite3_stmt* s) { v = sqlite3_column_int64(s, 0); });
    return v;
}

std::string queryText(const std::filesystem::path& db, const std::string& sql) {
    std::string v;
    withQuery(db, sql, [&](sqlite3_stmt* s) {
        auto p = sqlite3_column_text(s, 0);
        v = p ? reinterpret_cast<const char*>(p) : "(null)";
    });
    return v;
}

void StoreTest::SetUp() {
    root_ = std::filesystem::temp_directory_path() /
            ("zenk-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    dataDir_ = root_ / "data";
    std::filesystem::create_directories(dataDir_);
}

void StoreTest::TearDown() {
    std::filesystem::remove_all(root_);
}

config::Config StoreTest::configFor(const std::filesystem::path& dataDir) const {
    config::Config c;
    c.dataDir = dataDir;
    return c;
}

std::unique_ptr<store::EventStore> StoreTest::open(store::OpenMode mode) {
    auto r = store::openStore(configFor(dataDir_), mode);
    EXPECT_TRUE(r) << r.error;
    return r ? std::move(*r.value) : nullptr;
}

}  // namespace storetest
