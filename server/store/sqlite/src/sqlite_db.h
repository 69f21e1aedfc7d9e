#pragma once
// Thin owners of a SQLite connection and a prepared statement. Values reach SQL only through
// bound parameters.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::sqlite {

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;

    bool valid() const { return stmt_ != nullptr; }

    // Binds by position from 1; reset() before binding a statement again.
    Statement& bind(int at, std::int64_t v);
    Statement& bind(int at, std::string_view v);
    Statement& bindBlob(int at, const std::vector<std::uint8_t>& v);
    Statement& bindNull(int at);
    Statement& bind(int at, const std::optional<std::int64_t>& v);

    int step();  // SQLITE_ROW, SQLITE_DONE or an error
    void reset();

    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::string text(int column) const;

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

class Db {
  public:
    Db() = default;
    ~Db();
    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;

    // flags: SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE or SQLITE_OPEN_READONLY.
    bool open(const std::string& path, int flags);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    bool exec(const char* sql);  // statements without values only
    std::string error() const;   // the last fault, in words
    int errorCode() const;

  private:
    sqlite3* db_ = nullptr;
    std::string openError_;
};

}  // namespace store::sqlite
