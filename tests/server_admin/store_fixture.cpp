#include "store_fixture.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "config/config.h"
#include "events/event.h"
#include "store/event_store.h"

namespace admin_test {

namespace {

constexpr const char* kUser = "S-1-5-21-1000";
constexpr const char* kSetup = "zenk_setup.exe";
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;

// One session's events in order, each a millisecond after the one before.
class Run {
  public:
    Run(std::uint64_t session, std::int64_t atMs) : session_(session), at_(atMs) {
        add(events::SessionOpened{});
    }
    Run& command(std::int32_t code) { return add(events::Command{kUser, code, 0}); }
    Run& check(bool ok, std::optional<std::int64_t> release) {
        return add(events::FileCheck{"0123456789abcdef0123456789abcdef", kSetup, ok, release});
    }
    // One timings report; the action records come in it as entries of the action statistic.
    Run& report(std::vector<events::TimingEntry> entries) {
        return add(events::Timings{std::move(entries)});
    }
    std::vector<events::Event> events() { return std::move(events_); }

  private:
    Run& add(events::Payload p) {
        events_.push_back({session_, at_++, std::move(p)});
        return *this;
    }
    std::uint64_t session_;
    std::int64_t at_;
    std::vector<events::Event> events_;
};

events::TimingEntry action(const std::string& value, std::int64_t count = 1) {
    return {kKnownRunsAction, value, count, 0, 0};
}

void require(const store::Status& st) {
    if (!st) throw std::runtime_error(st.error);
}

}  // namespace

std::string isoDay(std::int64_t ms) {
    using namespace std::chrono;
    year_month_day d{floor<days>(sys_time<milliseconds>(milliseconds(ms)))};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return text;
}

std::filesystem::path storeFile(const std::filesystem::path& dataDir) {
    config::Config cfg;
    cfg.dataDir = dataDir;
    return store::sqliteFile(cfg);
}

std::int64_t todayStartMs() {
    using namespace std::chrono;
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return now - now % kDayMs;
}

KnownRuns writeKnownRuns(const std::filesystem::path& dataDir, std::int64_t dayB) {
    const std::int64_t dayA = dayB - kDayMs;
    const std::int64_t a = dayA + 9 * kHourMs;  // 09:00 on day A
    const std::int64_t b = dayB + 9 * kHourMs;
    config::Config cfg;
    cfg.dataDir = dataDir;
    auto opened = store::openStore(cfg, store::OpenMode::ReadWrite);
    if (!opened) throw std::runtime_error(opened.error);
    store::EventStore& db = **opened.value;

    auto release = [&db](const char* md5, const char* channel, std::int64_t at) {
        store::NewRelease r{md5, std::string(md5) + md5, 4096, channel, kSetup, at};
        auto added = db.addRelease(r);
        if (!added) throw std::runtime_error(added.error);
        return added.value->id;
    };
    const std::int64_t stable =
        release("0123456789abcdef0123456789abcdef", "stable", dayA - kDayMs);
    const std::int64_t beta = release("fedcba9876543210fedcba9876543210", "beta", dayA);
    const std::int64_t revoked =
        release("00000000000000000000000000000009", "stable", dayA - 2 * kDayMs);
    auto revokedOk = db.revokeRelease(revoked, dayA);
    if (!revokedOk) throw std::runtime_error(revokedOk.error);

    std::vector<std::vector<events::Event>> runs;
    // s1, stable, day A: the whole road; its client also reports handshakes and a record of a
    // statistic that is not the action one (which no figure of the funnel may count).
    runs.push_back(Run(1, a)
                       .report({action("install.run"),
                                {"stat.connection", "handshake", 5, 50, 1},
                                {"stat.other", "install.run", 1, 0, 0}})
                       .command(0)
                       .command(23)
                       .check(true, stable)
                       .command(1)
                       .command(10)
                       .report({action("install.resultMD5.1"), action("install.downloadOk"),
                                action("install.runBigInstaller")})
                       .events());
    // s2, day A: the download host answers 404 on Windows XP; no file is ever checked.
    runs.push_back(Run(2, a + kMinuteMs)
                       .command(0)
                       .command(23)
                       .command(17)
                       .command(3)
                       .report({action("install.run"), action("install.error.notfound"),
                                action("install.error_getexe.Windows XP ")})
                       .events());
    // s3, beta, day B: the whole road on the beta release.
    runs.push_back(Run(3, b)
                       .command(0)
                       .command(23)
                       .check(true, beta)
                       .command(1)
                       .command(10)
                       .report({action("install.run"),
                                action("install.resultMD5.1"),
                                action("install.downloadOk"),
                                action("install.runBigInstaller"),
                                {"stat.connection", "handshake", 3, 30, 0}})
                       .events());
    // s4, day B: three rejected files that match no release, then launched anyway.
    runs.push_back(Run(4, b + kMinuteMs)
                       .command(0)
                       .command(23)
                       .check(false, std::nullopt)
                       .check(false, std::nullopt)
                       .check(false, std::nullopt)
                       .command(1)
                       .command(10)
                       .report({action("install.run"), action("install.resultMD5.0", 3),
                                action("install.downloadOk"), action("install.runBigInstaller")})
                       .events());
    // s5, stable, day B: the revoked release's file is rejected, then the host fails with 5xx
    // twice (one report counts both).
    runs.push_back(
        Run(5, b + 2 * kMinuteMs)
            .command(0)
            .command(23)
            .check(false, revoked)
            .command(19)
            .command(3)
            .report({action("install.run"), action("install.resultMD5.0"),
                     action("install.error.server", 2), action("install.error_getexe.Windows 7")})
            .events());
    // s6, day B: 404 on Windows 7.
    runs.push_back(Run(6, b + 3 * kMinuteMs)
                       .command(0)
                       .command(23)
                       .command(17)
                       .command(3)
                       .report({action("install.run"), action("install.error.notfound"),
                                action("install.error_getexe.Windows 7")})
                       .events());

    std::vector<store::StoredEvent> batch;
    const std::uint64_t runId = store::processRunId();
    std::uint64_t seq = 0;
    for (auto& run : runs) {
        for (auto& e : run) batch.push_back({{runId, ++seq}, std::move(e)});
    }
    require(db.writeBatch(batch));
    return {dayB, isoDay(dayA), isoDay(dayB)};
}

}  // namespace admin_test
