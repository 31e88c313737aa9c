// Running SQL on one of the store's SQLite connections: a whole SQL text at once
// (`exec`), or one run of a prepared statement (`Run`).
//
// A connection is opened without SQLite's own mutex, so these may be called only by
// the thread that has the connection to itself at the time: for the store's
// connection, the holder of the store's lock. Nothing here owns a connection or a
// statement; a Run borrows its statement for its lifetime.
//
// Failures carry SQLite's message for the connection (sqlite3_errmsg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sqlite3.h>

#include "base/error.h"

namespace quorvane {

// SQLite's message for the last failure on `db`.
Error db_error(sqlite3* db);

// Runs every statement of `sql` in turn. Ok when all succeeded; otherwise the first
// failure's message, and the statements after it are not run.
Status exec(sqlite3* db, const char* sql);

// One run of a prepared statement: parameters bound afresh, rows stepped, and the
// statement reset when the run ends, so it holds no read open between calls. The
// members are defined here, as they run once for every bound value and every row.
class Run {
 public:
  explicit Run(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Run() { sqlite3_reset(stmt_); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Binders; the bound texts must live until the run ends. A failed bind is kept and
  // returned by the next `step`; binds after it do nothing.
  Run& text(int i, std::string_view s) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    return *this;
  }
  Run& integer(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Run& real(int i, double v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_double(stmt_, i, v);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE, or an error code (also for a failed bind). After an
  // error every later step returns it again.
  int step() {
    if (rc_ != SQLITE_OK) return rc_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }

  // Columns of the current row; valid until the next step or the end of the run.
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_real(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

  // The connection's message for the failure that `step` returned.
  Error error() const { return db_error(sqlite3_db_handle(stmt_)); }

 private:
  sqlite3_stmt* stmt_;
  int rc_ = SQLITE_OK;
};

}  // namespace quorvane
