#pragma once
// Every read the operator's tools make, in one place, so another backend or the dashboard has
// one list of queries to match.

#include <vector>

#include "registry/release.h"
#include "sqlite_db.h"
#include "store/report.h"
#include "store/result.h"

namespace store::sqlite {

Result<std::vector<registry::Release>> queryReleases(Db& db);
Result<registry::Release> queryRelease(Db& db, std::int64_t id);
Result<Report> queryReport(Db& db, const ReportQuery& query);

}  // namespace store::sqlite
