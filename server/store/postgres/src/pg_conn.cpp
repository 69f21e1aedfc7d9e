#include "store/postgres/pg_conn.h"

#include <cstdlib>
#include <regex>

namespace store::postgres {
namespace {

// A database that cannot be reached is given this long before a connect fails, so a front end
// notices an outage quickly and answers from its cache meanwhile.
constexpr const char* kConnectTimeoutS = "3";

std::string firstLine(const char* message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

Param param(std::int64_t v) {
    return std::to_string(v);
}

Param param(const std::optional<std::int64_t>& v) {
    if (!v) return std::nullopt;
    return std::to_string(*v);
}

Param param(std::string v) {
    return v;
}

std::string maskConnection(const std::string& text) {
    // URI form: scheme://user:secret@host  and  ?password=secret / &password=secret;
    // keyword form: password=secret or password='secret'.
    static const std::regex inUserInfo(R"(^([a-z]+://[^:/@?]*):[^@/?]*@)");
    static const std::regex inQuery(R"(([?&]password=)[^&]*)");
    static const std::regex inKeywords(R"((^|\s)(password\s*=\s*)('([^'\\]|\\.)*'|\S*))");
    std::string out = std::regex_replace(text, inUserInfo, "$1:***@");
    out = std::regex_replace(out, inQuery, "$1***");
    return std::regex_replace(out, inKeywords, "$1$2***");
}

Conn::~Conn() {
    close();
}

std::string Conn::open(const std::string& connection) {
    close();
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {connection.c_str(), kConnectTimeoutS, "zenk-server", nullptr};
    conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (conn_ == nullptr) return "cannot connect: out of memory";
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string why = "cannot connect: " + firstLine(PQerrorMessage(conn_));
        close();
        return why;
    }
    return {};
}

void Conn::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

void Conn::closeIfBroken() {
    if (conn_ && PQstatus(conn_) != CONNECTION_OK) close();
}

PgResult Conn::exec(const std::string& sql, const Params& params, ExecStatusType wanted,
                    std::string& error) {
    if (!conn_) {
        error = "not connected";
        return nullptr;
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    PgResult r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0));
    if (!r || PQresultStatus(r.get()) != wanted) {
        error = firstLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
        if (error.empty()) error = firstLine(PQerrorMessage(conn_));
        return nullptr;
    }
    return r;
}

bool Conn::command(const std::string& sql, std::string& error) {
    if (!conn_) {
        error = "not connected";
        return false;
    }
    PgResult r(PQexec(conn_, sql.c_str()));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        error = firstLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
        return false;
    }
    return true;
}

std::int64_t integerAt(const PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

std::optional<std::int64_t> optionalIntegerAt(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) return std::nullopt;
    return integerAt(r, row, column);
}

std::string textAt(const PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column),
                       static_cast<std::size_t>(PQgetlength(r, row, column)));
}

}  // namespace store::postgres
