// Checkpointer: copies the store's write-ahead log back into the database on a thread
// and a connection of its own, once a commit has left a set number of pages in the
// log. SQLite would otherwise do it inside that commit, flushes to disk included,
// with the store's lock held. The copy runs beside the store's work: it never takes
// the store's lock, and SQLite lets one connection copy the log back while another
// writes to it.
//
// While it lives, the Checkpointer is the commit hook of the store's connection
// (sqlite3_wal_hook) in place of SQLite's own checkpoints. The hook runs on the
// thread that commits, with the store's lock held; a commit that finds the log past
// its limit, grown over several commits without the thread ever copying all of it,
// copies the rest back itself, as SQLite would have.
//
// The Checkpointer owns its thread and its connection, and borrows the store's
// connection, which must outlive it. Create and destroy it with the store's lock
// held, or before the store is shared; the destructor stops the thread, waiting for a
// copy under way, and closes the Checkpointer's connection. A failed copy loses
// nothing: the pages stay in the log and the next commit past the mark asks again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace quorvane {

class Checkpointer {
 public:
  // Opens a second connection to the database at `path` (in WAL mode already) and
  // takes over checkpoints from `db`, the store's connection to the same file: the
  // thread copies once per `pages` new pages in the log, and a commit at or past
  // `limit_pages` copies itself (both at least 1). Null when the second connection
  // cannot be opened or read; `db` then keeps SQLite's own checkpoints.
  static std::unique_ptr<Checkpointer> start(sqlite3* db, const std::string& path, int pages, int limit_pages);

  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  Checkpointer(sqlite3* db, sqlite3* own, int pages, int limit_pages);

  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void serve();

  sqlite3* const db_;
  sqlite3* const own_;  // used by the thread alone
  const int pages_;
  const int limit_pages_;
  int next_pages_;                     // pages at which a commit next wakes the thread; likewise
  std::mutex copy_mu_;  // held while copying the log back, by the thread or a commit; after the store's lock
  std::mutex mu_;       // guards wanted_ and stop_
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorvane
