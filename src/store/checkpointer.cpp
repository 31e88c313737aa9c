#include "store/checkpointer.h"

#include <sqlite3.h>

#include "store/statement.h"

namespace quorvane {

std::unique_ptr<Checkpointer> Checkpointer::start(sqlite3* db, const std::string& path, int pages, int limit_pages) {
  sqlite3* own = nullptr;
  // A connection learns that the database is in WAL mode, and opens the log, on its
  // first read; until then a checkpoint through it does nothing.
  if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      !exec(own, "SELECT 1 FROM sqlite_schema LIMIT 1")) {
    sqlite3_close(own);
    return nullptr;
  }
  return std::unique_ptr<Checkpointer>(new Checkpointer(db, own, pages, limit_pages));
}

Checkpointer::Checkpointer(sqlite3* db, sqlite3* own, int pages, int limit_pages)
    : db_(db), own_(own), pages_(pages), limit_pages_(limit_pages), next_pages_(pages) {
  sqlite3_wal_hook(db_, &Checkpointer::on_commit, this);  // replaces SQLite's own checkpoints
  thread_ = std::thread([this] { serve(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_wal_hook(db_, nullptr, nullptr);
  sqlite3_close(own_);
}

// Runs at the end of every commit that wrote to the log, with the store's lock held;
// `pages` counts every page in the log, copied back or not. The log starts afresh
// with the first write of a transaction that began once the log was copied back whole.
// Whether this commit did is told by the pages it wrote itself (counted by SQLite for
// the connection, and taken back to 0 here): when they are all the log holds, the log
// is this commit's alone. (Guessing it from the thread having copied the log whole was
// wrong when the next transaction had begun before the copy ended: such a transaction
// keeps writing on, so under commits that follow one another without a pause the log
// grew without end.)
int Checkpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  int written = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, /*reset=*/1);
  const bool fresh = pages <= written;
  if (fresh) c->next_pages_ = c->pages_;
  if (!fresh && pages >= c->limit_pages_) {
    // The log has grown over several commits without the thread ever finding a
    // moment between writes to copy all of it back: copy the rest here, as SQLite
    // would, once the thread is done with what it may be copying, so that the next
    // write starts the log afresh.
    std::lock_guard<std::mutex> g(c->copy_mu_);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= c->next_pages_) {
    // Once per `pages_` new pages, not on every commit past the mark.
    c->next_pages_ = pages + c->pages_;
    {
      std::lock_guard<std::mutex> g(c->mu_);
      c->wanted_ = true;
    }
    c->wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::serve() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(mu_);
      wake_.wait(g, [&] { return stop_ || wanted_; });
      if (stop_) return;
      wanted_ = false;
    }
    std::lock_guard<std::mutex> g(copy_mu_);
    sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

}  // namespace quorvane
