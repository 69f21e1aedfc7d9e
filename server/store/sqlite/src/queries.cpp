#include "queries.h"

namespace store::sqlite {
namespace {

constexpr const char* kReleaseColumns =
    "SELECT id, md5, sha256, size, channel, name, added_ms, revoked_ms FROM releases";

registry::Release releaseFrom(const Statement& s) {
    registry::Release r;
    r.id = s.integer(0);
    r.md5 = s.text(1);
    r.sha256 = s.text(2);
    r.size = s.integer(3);
    r.channel = s.text(4);
    r.name = s.text(5);
    r.addedMs = s.integer(6);
    r.revokedMs = s.optionalInteger(7);
    return r;
}

// A reader's transaction, so every figure of one report comes from the same moment.
class ReadTransaction {
  public:
    explicit ReadTransaction(Db& db) : db_(db), ok_(db.exec("BEGIN")) {}
    ~ReadTransaction() {
        if (ok_) db_.exec("COMMIT");
    }
    bool ok() const { return ok_; }

  private:
    Db& db_;
    bool ok_;
};

// The client's counters are 32-bit; a stored value outside that range did not come from a real
// client and is clamped so it cannot overflow a sum and cost the whole report.
constexpr const char* kTimingSums = R"sql(
SELECT name, phase,
       SUM(MIN(MAX(count, 0), 2147483647)),
       SUM(MIN(MAX(total_ms, 0), 2147483647)),
       SUM(MIN(MAX(failures, 0), 2147483647))
FROM timings WHERE (?1 IS NULL OR at_ms >= ?1)
GROUP BY name, phase ORDER BY name, phase
)sql";

}  // namespace

Result<std::vector<registry::Release>> queryReleases(Db& db) {
    Statement s(db.handle(), std::string(kReleaseColumns) + " ORDER BY id");
    if (!s.valid()) return Result<std::vector<registry::Release>>::failure(db.error());
    std::vector<registry::Release> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(releaseFrom(s));
    if (rc != SQLITE_DONE) return Result<std::vector<registry::Release>>::failure(db.error());
    return Result<std::vector<registry::Release>>::of(std::move(out));
}

Result<registry::Release> queryRelease(Db& db, std::int64_t id) {
    Statement s(db.handle(), std::string(kReleaseColumns) + " WHERE id = ?1");
    if (!s.valid()) return Result<registry::Release>::failure(db.error());
    s.bind(1, id);
    int rc = s.step();
    if (rc == SQLITE_ROW) return Result<registry::Release>::of(releaseFrom(s));
    if (rc == SQLITE_DONE)
        return Result<registry::Release>::failure("no release with id " + std::to_string(id));
    return Result<registry::Release>::failure(db.error());
}

Result<Report> queryReport(Db& db, const ReportQuery& query) {
    auto fail = [&db] { return Result<Report>::failure(db.error()); };
    ReadTransaction tx(db);
    if (!tx.ok()) return fail();
    Report r;

    Statement sessions(db.handle(),
                       "SELECT COUNT(*) FROM sessions WHERE (?1 IS NULL OR opened_ms >= ?1)");
    if (!sessions.valid()) return fail();
    sessions.bind(1, query.sinceMs);
    if (sessions.step() != SQLITE_ROW) return fail();
    r.sessions = sessions.integer(0);

    Statement commands(db.handle(),
                       "SELECT code, COUNT(*) FROM commands WHERE (?1 IS NULL OR at_ms >= ?1) "
                       "GROUP BY code ORDER BY code");
    if (!commands.valid()) return fail();
    commands.bind(1, query.sinceMs);
    int rc;
    while ((rc = commands.step()) == SQLITE_ROW)
        r.commands[static_cast<std::int32_t>(commands.integer(0))] = commands.integer(1);
    if (rc != SQLITE_DONE) return fail();

    Statement checks(db.handle(),
                     "SELECT COALESCE(SUM(confirmed <> 0), 0), COALESCE(SUM(confirmed = 0), 0) "
                     "FROM file_checks WHERE (?1 IS NULL OR at_ms >= ?1)");
    if (!checks.valid()) return fail();
    checks.bind(1, query.sinceMs);
    if (checks.step() != SQLITE_ROW) return fail();
    r.confirmed = checks.integer(0);
    r.rejected = checks.integer(1);

    Statement timings(db.handle(), kTimingSums);
    if (!timings.valid()) return fail();
    timings.bind(1, query.sinceMs);
    while ((rc = timings.step()) == SQLITE_ROW) {
        r.timings.push_back(TimingSum{timings.text(0), timings.text(1), timings.integer(2),
                                      timings.integer(3), timings.integer(4)});
    }
    if (rc != SQLITE_DONE) return fail();

    r.funnel = funnelOf(r.timings, query.actionNames, r.confirmed);
    return Result<Report>::of(std::move(r));
}

}  // namespace store::sqlite
