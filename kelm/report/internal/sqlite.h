// Internal to the report component: a small owning layer over SQLite's C API
// for profile files. A Database closes its connection, a Statement finalizes
// itself; failures come back as the library's own message.
//
//   internal::Database db;
//   if (int rc = db.open(path, SQLITE_OPEN_READONLY); rc != SQLITE_OK) ... db.message() ...
//   internal::Statement select(db, "SELECT id, text FROM texts ORDER BY id");
//   while (select.step() == SQLITE_ROW) select.int64(0), select.text(1);
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelm_report::internal {

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  // Opens `path` with `flags` through `vfs` (nullptr: the default). On
  // failure the connection is kept until close() so that message() explains.
  int open(const std::string& path, int flags, const char* vfs = nullptr) {
    close();
    return sqlite3_open_v2(path.c_str(), &db_, flags, vfs);
  }
  // A connection over bytes in memory (read-only; the bytes must outlive it).
  int open_bytes(std::span<const unsigned char> bytes) {
    close();
    int rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) return rc;
    return sqlite3_deserialize(db_, "main", const_cast<unsigned char*>(bytes.data()),
                               static_cast<sqlite3_int64>(bytes.size()),
                               static_cast<sqlite3_int64>(bytes.size()),
                               SQLITE_DESERIALIZE_READONLY);
  }
  int close() {
    int rc = SQLITE_OK;
    if (db_ != nullptr) rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc;
  }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  std::string message() const {
    return db_ == nullptr ? std::string("out of memory") : std::string(sqlite3_errmsg(db_));
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(const Database& db, std::string_view sql) { prepare(db, sql); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  ~Statement() { sqlite3_finalize(stmt_); }

  int prepare(const Database& db, std::string_view sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  bool ok() const { return stmt_ != nullptr; }

  // Binding (1-based) and stepping.
  void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // An empty text still needs a pointer, or SQLite stores NULL.
  void bind(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data() == nullptr ? "" : text.data(), text.size(),
                        SQLITE_STATIC, SQLITE_UTF8);
  }
  void bind_blob(int index, std::span<const unsigned char> bytes) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
  void bind_null(int index) { sqlite3_bind_null(stmt_, index); }
  int step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }
  // Runs an insert: step, then reset for the next row.
  int run() {
    const int rc = step();
    sqlite3_reset(stmt_);
    return rc;
  }

  // Reading columns (0-based) of the current row.
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<size_t>(size));
  }
  std::span<const unsigned char> blob(int column) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::span<const unsigned char>()
                           : std::span<const unsigned char>(data, static_cast<size_t>(size));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kelm_report::internal
