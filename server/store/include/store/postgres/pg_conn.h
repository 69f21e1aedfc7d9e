#pragma once
// Thin owners of a libpq connection and its results. Values reach SQL only as bound parameters
// (PQexecParams, text format); the SQL texts are this program's own constants.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace store::postgres {

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// A parameter: text, or SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

Param param(std::int64_t v);
Param param(const std::optional<std::int64_t>& v);
Param param(std::string v);

// The connection text as it may be logged: a password in it is replaced by "***".
std::string maskConnection(const std::string& text);

class Conn {
  public:
    Conn() = default;
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Empty on success, else the fault (never the connection text itself).
    std::string open(const std::string& connection);
    void close();
    bool isOpen() const { return conn_ != nullptr; }
    // Whether the connection is still usable after a failure; a broken one is closed.
    void closeIfBroken();
    PGconn* handle() const { return conn_; }

    // A statement with its parameters; the result when its status is the one wanted.
    PgResult exec(const std::string& sql, const Params& params, ExecStatusType wanted,
                  std::string& error);
    bool command(const std::string& sql, std::string& error);  // no parameters, no rows

  private:
    PGconn* conn_ = nullptr;
};

std::int64_t integerAt(const PGresult* r, int row, int column);
std::optional<std::int64_t> optionalIntegerAt(const PGresult* r, int row, int column);
std::string textAt(const PGresult* r, int row, int column);

}  // namespace store::postgres
