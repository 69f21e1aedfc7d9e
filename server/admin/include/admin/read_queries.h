#pragma once
// What the dashboard reads from the store. Each backend provides these few queries; the admin
// endpoint never sees SQL. Days are UTC calendar days ("YYYY-MM-DD"); a filter's day range is
// inclusive at both ends and applies to when an event arrived. A session belongs to a channel
// when one of its file checks matched a release of that channel (the store knows channels only
// through releases), so a channel's figures leave out sessions that never had a file checked.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/report.h"

namespace admin {

struct Filter {
    std::optional<std::int64_t> fromMs;  // first millisecond included (Unix time)
    std::optional<std::int64_t> toMs;    // first millisecond no longer included
    std::optional<std::string> channel;  // the sessions' channel
};

using TimingRow = store::TimingSum;

// The funnel as the report command counts it (store::funnelOf): the action records
// "install.run", "install.downloadOk" and "install.runBigInstaller", and the confirmed checks.
using Funnel = store::Funnel;
using Report = store::Report;

struct DayFunnel {
    std::string day;
    Funnel funnel;
};

// Failure records (each "install.error…" value, "errInst.…", a setup program that would not
// start) counted per day.
struct DayFailures {
    std::string day;
    std::map<std::string, std::int64_t> counts;
};

struct ReleaseRow {
    std::int64_t id = 0;
    std::string channel;
    std::string name;
    std::string md5;
    std::int64_t size = 0;
    std::int64_t publishedMs = 0;
    std::optional<std::int64_t> revokedMs;
    std::int64_t confirmed = 0;
    std::int64_t rejected = 0;
};

struct Releases {
    std::vector<ReleaseRow> releases;
    std::int64_t unmatchedRejected = 0;  // rejected files whose hash matched no release
};

// The Windows version name a failed download carried ("install.error_getexe.<name>").
struct OsCount {
    std::string os;
    std::int64_t failedDownloads = 0;
};

class ReadQueries {
  public:
    virtual ~ReadQueries() = default;
    // Each returns false (and leaves its result untouched) when the store could not answer.
    virtual bool report(const Filter& filter, Report& out) = 0;
    virtual bool funnelByDay(const Filter& filter, std::vector<DayFunnel>& out) = 0;
    virtual bool failuresByDay(const Filter& filter, std::vector<DayFailures>& out) = 0;
    virtual bool timings(const Filter& filter, std::vector<TimingRow>& out) = 0;
    virtual bool releases(const Filter& filter, Releases& out) = 0;
    virtual bool osVersions(const Filter& filter, std::vector<OsCount>& out) = 0;
    // Readiness: the store takes a write now.
    virtual bool writable() = 0;
};

}  // namespace admin
