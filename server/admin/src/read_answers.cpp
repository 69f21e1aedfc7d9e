#include "read_answers.h"

namespace admin {

namespace {

TimingRow timingOf(const Row& r) {
    return {r.text(0), r.text(1), r.integer(2), r.integer(3), r.integer(4)};
}

void addStage(Funnel& f, const std::string& stage, std::int64_t n) {
    if (stage == "install.run") f.started = n;
    if (stage == "install.downloadOk") f.downloaded = n;
    if (stage == "install.runBigInstaller") f.launched = n;
    if (stage == "confirmed") f.confirmed = n;
}

// The entry of a day's rows; they come ordered by day, so a new day is always the last.
template <typename Day>
Day& dayOf(std::vector<Day>& days, const std::string& day) {
    if (days.empty() || days.back().day != day) days.push_back({day, {}});
    return days.back();
}

}  // namespace

bool readReport(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                const std::vector<std::string>& actionNames, Report& out) {
    Report result;
    bool ok = db.query(sql.sessionCount, filter, [&](const Row& r) {
        result.sessions = r.integer(0);
    }) && db.query(sql.commandCounts, filter, [&](const Row& r) {
        result.commands[static_cast<std::int32_t>(r.integer(0))] = r.integer(1);
    }) && db.query(sql.fileCheckCounts, filter, [&](const Row& r) {
        result.confirmed = r.integer(0);
        result.rejected = r.integer(1);
    }) && db.query(sql.timings, filter, [&](const Row& r) {
        result.timings.push_back(timingOf(r));
    });
    if (!ok) return false;
    result.funnel = store::funnelOf(result.timings, actionNames, result.confirmed);
    out = std::move(result);
    return true;
}

bool readFunnelByDay(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                     std::vector<DayFunnel>& out) {
    std::vector<DayFunnel> days;
    bool ok = db.query(sql.funnelByDay, filter, [&](const Row& r) {
        addStage(dayOf(days, r.text(0)).funnel, r.text(1), r.integer(2));
    });
    if (!ok) return false;
    out = std::move(days);
    return true;
}

bool readFailuresByDay(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                       std::vector<DayFailures>& out) {
    std::vector<DayFailures> days;
    bool ok = db.query(sql.failuresByDay, filter, [&](const Row& r) {
        dayOf(days, r.text(0)).counts[r.text(1)] = r.integer(2);
    });
    if (!ok) return false;
    out = std::move(days);
    return true;
}

bool readTimings(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                 std::vector<TimingRow>& out) {
    std::vector<TimingRow> rows;
    bool ok = db.query(sql.timings, filter, [&](const Row& r) { rows.push_back(timingOf(r)); });
    if (!ok) return false;
    out = std::move(rows);
    return true;
}

bool readReleases(Snapshot& db, const QueryTexts& sql, const Filter& filter, Releases& out) {
    Releases result;
    bool ok = db.query(sql.releases, filter, [&](const Row& r) {
        ReleaseRow row;
        row.id = r.integer(0);
        row.channel = r.text(1);
        row.name = r.text(2);
        row.md5 = r.text(3);
        row.size = r.integer(4);
        row.publishedMs = r.integer(5);
        row.revokedMs = r.optionalInteger(6);
        row.confirmed = r.integer(7);
        row.rejected = r.integer(8);
        result.releases.push_back(std::move(row));
    }) && db.query(sql.unmatchedRejected, filter, [&](const Row& r) {
        result.unmatchedRejected = r.integer(0);
    });
    if (!ok) return false;
    out = std::move(result);
    return true;
}

bool readOsVersions(Snapshot& db, const QueryTexts& sql, const Filter& filter,
                    std::vector<OsCount>& out) {
    std::vector<OsCount> rows;
    bool ok = db.query(sql.osVersions, filter, [&](const Row& r) {
        rows.push_back({r.text(0), r.integer(1)});
    });
    if (!ok) return false;
    out = std::move(rows);
    return true;
}

}  // namespace admin
