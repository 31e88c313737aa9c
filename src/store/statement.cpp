/*
 * Turns SQLite failures into Error values.
 */
#include "store/statement.h"

namespace quorvane {

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Status exec(sqlite3* db, const char* sql) {
  // With no callback, rows the SQL returns are discarded.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return Ok{};
}

}  // namespace quorvane
