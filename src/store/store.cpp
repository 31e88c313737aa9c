#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "base/wall_clock.h"

namespace quorvane {

constexpr char kDatabaseFile[] = "feeds.sqlite";

// Run on every open; harmless on an existing database.
constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS records (\n"
    "id TEXT PRIMARY KEY, feed TEXT NOT NULL, m TEXT NOT NULL, seq INTEGER NOT NULL, k TEXT NOT NULL, node TEXT NOT "
    "NULL,\n"
    "at REAL NOT NULL, text TEXT NOT NULL, sig TEXT NOT NULL, got REAL NOT NULL, UNIQUE (feed, m, seq));\n"
    "CREATE INDEX IF NOT EXISTS records_by_kind ON records (m, k, node, feed, seq);";

constexpr char kCount[] = "SELECT COUNT(*) FROM records";
constexpr char kHeads[] = "SELECT feed, MAX(seq) FROM records WHERE m = ?1 GROUP BY feed";
constexpr char kAfter[] = "SELECT text, sig FROM records WHERE feed = ?1 AND m = ?2 AND seq > ?3 ORDER BY seq";
constexpr char kLastInFeed[] = "SELECT seq, id FROM records WHERE feed = ?1 AND m = ?2 ORDER BY seq DESC LIMIT 1";
constexpr char kHeldAt[] = "SELECT id FROM records WHERE feed = ?1 AND m = ?2 AND seq = ?3";
constexpr char kInsert[] =
    "INSERT INTO records (id, feed, m, seq, k, node, at, text, sig, got) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

// A fixed set of helper threads for phase one of ingest. `for_each` runs a job on the
// calling thread and on every idle helper at once; several callers may run jobs at
// the same time, and helpers serve them in turn.
class CheckPool {
 public:
  explicit CheckPool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~CheckPool() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Calls fn(i) once for every i in [0, n); returns when every call has returned.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& fn) {
    auto job = std::make_shared<Job>(n, fn);
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
    run(*job);
    std::unique_lock<std::mutex> g(job->mu);
    job->finished.wait(g, [&] { return job->done.load() == job->n; });
  }

 private:
  // Indices are handed out in small runs so helpers meet on the counter rarely.
  static constexpr std::size_t kRun = 8;

  struct Job {
    Job(std::size_t count, const std::function<void(std::size_t)>& f) : n(count), fn(&f) {}
    const std::size_t n;
    const std::function<void(std::size_t)>* fn;  // valid until done == n
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mu;
    std::condition_variable finished;
  };

  static void run(Job& job) {
    for (;;) {
      const std::size_t first = job.next.fetch_add(kRun);
      if (first >= job.n) return;
      const std::size_t end = std::min(first + kRun, job.n);
      for (std::size_t i = first; i < end; ++i) (*job.fn)(i);
      if (job.done.fetch_add(end - first) + (end - first) == job.n) {
        std::lock_guard<std::mutex> g(job.mu);
        job.finished.notify_all();
      }
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> g(mu_);
        wake_.wait(g, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = jobs_.front();
      }
      run(*job);
      std::lock_guard<std::mutex> g(mu_);
      if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();  // every index handed out
    }
  }

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Copies the write-ahead log back into the database on a thread and a connection of
// its own, once a commit has left `pages` pages in it. SQLite would otherwise do it
// inside that commit, flushes to disk included, with the store's lock held. The copy
// runs beside the store's work: it never takes the store's lock, and SQLite lets one
// connection copy the log back while another writes to it.
class Checkpointer {
 public:
  // Takes over checkpoints from `db`, the store's connection; `own` is the
  // connection it copies the log back through. Both stay open until it is destroyed.
  Checkpointer(sqlite3* db, sqlite3* own, int pages, int limit_pages)
      : db_(db), own_(own), pages_(pages), limit_pages_(limit_pages), next_pages_(pages) {
    sqlite3_wal_hook(db_, &Checkpointer::on_commit, this);  // replaces SQLite's own checkpoints
    thread_ = std::thread([this] { serve(); });
  }
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_wal_hook(db_, nullptr, nullptr);
    sqlite3_close(own_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  // Runs at the end of every commit that wrote to the log, with the store's lock held;
  // `pages` counts every page in the log, copied back or not. The log starts afresh
  // with the first write after a checkpoint that left nothing behind: a commit that
  // finds no more pages than the one before, or that follows a commit whose log was
  // copied back whole, most likely wrote to a fresh log (if not, the thread is only
  // woken early).
  static int on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    const bool fresh = pages <= c->seen_pages_ || c->copied_whole_.load() == c->seen_pages_;
    if (fresh) c->next_pages_ = c->pages_;
    c->seen_pages_ = pages;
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

  void serve() {
    for (;;) {
      {
        std::unique_lock<std::mutex> g(mu_);
        wake_.wait(g, [&] { return stop_ || wanted_; });
        if (stop_) return;
        wanted_ = false;
      }
      // A failed checkpoint loses nothing: the pages stay in the log, and the next
      // commit asks again.
      std::lock_guard<std::mutex> g(copy_mu_);
      int log = 0, copied = 0;
      if (sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK &&
          log > 0 && copied == log) {
        copied_whole_.store(log);
      }
    }
  }

  sqlite3* const db_;
  sqlite3* const own_;  // used by the thread alone
  const int pages_;
  const int limit_pages_;
  int seen_pages_ = 0;  // pages in the log at the last commit; under the store's lock
  int next_pages_;      // pages at which a commit next wakes the thread; likewise
  std::atomic<int> copied_whole_{-1};  // pages of the last log the thread copied back whole
  std::mutex copy_mu_;  // held while copying the log back, by the thread or a commit; after the store's lock
  std::mutex mu_;       // guards wanted_ and stop_
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return Ok{};
}

// One run of a prepared statement: parameters bound afresh, rows stepped, and the
// statement reset when the run ends, so it holds no read open between calls.
class Run {
 public:
  explicit Run(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Run() { sqlite3_reset(stmt_); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Binders; the bound texts must live until the run ends.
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

  // SQLITE_ROW, SQLITE_DONE, or an error code (also for a failed bind).
  int step() {
    if (rc_ != SQLITE_OK) return rc_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }

  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string_view column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

  Error error() const { return db_error(sqlite3_db_handle(stmt_)); }

 private:
  sqlite3_stmt* stmt_;
  int rc_ = SQLITE_OK;
};

struct FeedEnd {
  std::int64_t seq = 0;
  std::string id;
};

// The newest record of a feed in a quorvane, or seq 0 and no id, through `run` of the
// last-in-feed statement. Lock held.
Result<FeedEnd> last_in_feed(Run& run, std::string_view feed, std::string_view m) {
  run.text(1, feed).text(2, m);
  FeedEnd end;
  const int rc = run.step();
  if (rc == SQLITE_ROW) {
    end.seq = run.column_int(0);
    end.id = std::string(run.column_text(1));
  } else if (rc != SQLITE_DONE) {
    return run.error();
  }
  return end;
}

// Stores one record; any SQLite error, a constraint included, is returned. Lock held.
Status insert_record(sqlite3_stmt* stmt, const Record& r) {
  Run run(stmt);
  run.text(1, r.id).text(2, r.by).text(3, r.m).integer(4, r.seq).text(5, r.k).text(6, r.node);
  run.real(7, r.at).text(8, r.text).text(9, r.sig).real(10, now_seconds());
  if (run.step() != SQLITE_DONE) return run.error();
  return Ok{};
}

// Whether the id held at a position is `id`; false when another id or none is held.
// Lock held.
Result<bool> holds_at(sqlite3_stmt* stmt, std::string_view feed, std::string_view m, std::int64_t seq,
                      std::string_view id) {
  Run run(stmt);
  run.text(1, feed).text(2, m).integer(3, seq);
  const int rc = run.step();
  if (rc == SQLITE_ROW) return run.column_text(0) == id;
  if (rc != SQLITE_DONE) return run.error();
  return false;
}

}  // namespace

// The store's statements, prepared once when it opens; SQLite prepares them again
// by itself should the schema change under them.
struct StoreStatements {
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* heads = nullptr;
  sqlite3_stmt* after = nullptr;
  sqlite3_stmt* last = nullptr;
  sqlite3_stmt* held = nullptr;
  sqlite3_stmt* insert = nullptr;

  ~StoreStatements() {
    for (sqlite3_stmt* stmt : {count, heads, after, last, held, insert}) sqlite3_finalize(stmt);
  }

  Status prepare(sqlite3* db) {
    const std::pair<sqlite3_stmt**, const char*> all[] = {
        {&count, kCount}, {&heads, kHeads}, {&after, kAfter}, {&last, kLastInFeed}, {&held, kHeldAt}, {&insert, kInsert},
    };
    for (const auto& [stmt, sql] : all) {
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) return db_error(db);
    }
    return Ok{};
  }
};

std::string feed_label(std::string_view feed, std::string_view m) {
  std::string label;
  label.reserve(feed.size() + 1 + m.size());
  label.append(feed).append(":").append(m);
  return label;
}

// The store's connection writes through a thin layer over SQLite's own file system
// layer that gathers the write-ahead log's writes: SQLite writes each page of a
// commit to the log as two writes (a 24-byte frame header, then the page), and a
// system call each made up much of a commit. The layer keeps writes that continue
// one another in a buffer and hands them to the real file in one write: at the end
// of every commit (once the page of the commit frame, whose header names the size of
// the database, is written), and before anything else is done with the log (a read,
// a sync, a truncation, its size, a write elsewhere, closing it). So every frame of a
// commit is in the file before the commit is published in the shared index, which
// other connections read the log by, and a failed write fails the commit as before.
// Frames still in the buffer when the process dies belong to no commit yet; SQLite's
// recovery ignores them as it ignores a torn write. Every other call is passed on.
namespace wal_writes {

constexpr char kVfsName[] = "quorvane-wal-writes";
// Bytes gathered before they are written even within a commit: below the 128 KiB
// that SQLite's own layer writes in one call at most.
constexpr std::size_t kBufferBytes = 120 * 1024;
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* real_vfs = nullptr;

struct File {
  sqlite3_file base;  // first, so SQLite's pointer is this File's
  sqlite3_file* real = nullptr;  // the real file, in the same allocation after this one
  bool is_log = false;
  File* log = nullptr;  // for a database file: its write-ahead log while open
  File* database = nullptr;  // for a log: its database file
  std::unique_ptr<char[]> buffer;
  std::size_t length = 0;      // bytes in the buffer
  sqlite3_int64 offset = 0;    // where the buffer's first byte belongs in the file
  bool commit_header = false;  // the last write was the header of a commit frame

  int flush() {
    if (length == 0) return SQLITE_OK;
    const int rc = real->pMethods->xWrite(real, buffer.get(), static_cast<int>(length), offset);
    length = 0;  // on failure the frames are dropped with their commit, which fails
    return rc;
  }
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return as_file(f)->real; }

int x_close(sqlite3_file* f) {
  File* file = as_file(f);
  const int flushed = file->flush();
  if (file->is_log && file->database != nullptr) file->database->log = nullptr;
  if (!file->is_log && file->log != nullptr) file->log->database = nullptr;
  const int rc = file->real->pMethods->xClose(file->real);
  file->~File();
  return rc != SQLITE_OK ? rc : flushed;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 at) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), out, amount, at);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
  File* file = as_file(f);
  if (!file->is_log) return file->real->pMethods->xWrite(file->real, data, amount, at);
  const auto bytes = static_cast<std::size_t>(amount);
  const bool continues = file->length > 0 && at == file->offset + static_cast<sqlite3_int64>(file->length);
  if (!continues || file->length + bytes > kBufferBytes) {
    if (const int rc = file->flush(); rc != SQLITE_OK) return rc;
  }
  if (bytes > kBufferBytes) return file->real->pMethods->xWrite(file->real, data, amount, at);
  if (!file->buffer) file->buffer = std::make_unique<char[]>(kBufferBytes);
  if (file->length == 0) file->offset = at;
  std::memcpy(file->buffer.get() + file->length, data, bytes);
  file->length += bytes;
  if (file->commit_header) {
    // The page of the commit frame: the commit's frames go to the file now.
    file->commit_header = false;
    return file->flush();
  }
  const auto* p = static_cast<const unsigned char*>(data);
  file->commit_header = amount == kFrameHeaderBytes && (p[4] | p[5] | p[6] | p[7]) != 0;
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = as_file(f)->flush(); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, page_size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  // The index's header is about to name new frames; they were written at the end of
  // their commit already, so this finds the buffer empty.
  if (File* log = as_file(f)->log) log->flush();
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int amount, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

const sqlite3_io_methods kMethods = {
    3,         x_close,    x_read,        x_write,     x_truncate, x_sync,    x_file_size,
    x_lock,    x_unlock,   x_check_reserved_lock,      x_file_control,        x_sector_size,
    x_device_characteristics,             x_shm_map,   x_shm_lock, x_shm_barrier,
    x_shm_unmap,           x_fetch,       x_unfetch,
};

constexpr std::size_t kFileBytes = (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                   alignof(std::max_align_t);

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = new (f) File;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kFileBytes);
  file->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK || file->real->pMethods == nullptr) {
    if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
    file->~File();
    f->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if (file->is_log && name != nullptr) {
    // The database file is opened through this layer too, before its log.
    file->database = as_file(sqlite3_database_file_object(name));
    file->database->log = file;
  }
  f->pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

// Registers the layer over SQLite's default file system layer, once per process.
const char* vfs_name() {
  static const bool registered = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr || real_vfs->iVersion < 2) return false;
    static sqlite3_vfs vfs = {};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kFileBytes) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kVfsName : nullptr;  // SQLite's own layer when the layer is missing
}

}  // namespace wal_writes

namespace {

// A second connection to the store's file for the checkpoint thread, or null when it
// cannot be opened; the store then leaves checkpoints to SQLite.
sqlite3* open_checkpoint_connection(const std::string& path) {
  sqlite3* db = nullptr;
  // A connection learns that the database is in WAL mode, and opens the log, on its
  // first read; until then a checkpoint through it does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      !exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& home, const StoreOptions& options) {
  const std::string path = (home / kDatabaseFile).string();
  sqlite3* db = nullptr;
  // The store's own lock keeps the connection to one user at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 wal_writes::vfs_name());
  if (rc != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kStoreBusyTimeoutMs);
  if (Status schema = exec(db, kSchema); !schema) {
    sqlite3_close(db);
    return schema.error();
  }
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(std::max(1, options.cache_kib));
  auto statements = std::make_unique<StoreStatements>();
  Status ready = exec(db, cache.c_str());
  if (ready) ready = statements->prepare(db);
  if (!ready) {
    statements.reset();
    sqlite3_close(db);
    return ready.error();
  }
  return std::unique_ptr<Store>(new Store(db, std::move(statements), path, options));
}

Store::Store(sqlite3* db, std::unique_ptr<StoreStatements> statements, const std::string& path,
             const StoreOptions& options)
    : db_(db), statements_(std::move(statements)) {
  if (options.check_threads > 1) pool_ = std::make_unique<CheckPool>(options.check_threads - 1);
  if (sqlite3* own = open_checkpoint_connection(path)) {
    checkpointer_ = std::make_unique<Checkpointer>(db_, own, std::max(1, options.checkpoint_pages),
                                                   std::max(1, options.wal_limit_pages));
  }
}

Store::~Store() {
  pool_.reset();
  checkpointer_.reset();
  statements_.reset();
  sqlite3_close(db_);  // copies the rest of the log back and removes it
}

Result<std::int64_t> Store::count_records() {
  std::lock_guard<std::mutex> g(mu_);
  Run run(statements_->count);
  if (run.step() != SQLITE_ROW) return run.error();
  return run.column_int(0);
}

Result<const std::map<std::string, std::int64_t>*> Store::cached_heads(std::string_view m) {
  if (auto it = heads_.find(m); it != heads_.end()) return &it->second;
  Run run(statements_->heads);
  run.text(1, m);
  std::map<std::string, std::int64_t> heads;
  int rc;
  while ((rc = run.step()) == SQLITE_ROW) heads.emplace(std::string(run.column_text(0)), run.column_int(1));
  if (rc != SQLITE_DONE) return run.error();
  return &heads_.emplace(std::string(m), std::move(heads)).first->second;
}

void Store::grew(std::string_view m, const std::string& feed, std::int64_t seq) {
  // A quorvane not read yet is read whole when first asked for.
  if (auto it = heads_.find(m); it != heads_.end()) it->second[feed] = seq;
}

Result<std::map<std::string, std::int64_t>> Store::heads(std::string_view m) {
  std::lock_guard<std::mutex> g(mu_);
  auto heads = cached_heads(m);
  if (!heads) return heads.error();
  return **heads;
}

Result<RecordsAfter> Store::records_after(std::string_view m, const std::map<std::string, std::int64_t>& have,
                                          std::size_t budget) {
  std::lock_guard<std::mutex> g(mu_);
  // The feeds of the quorvane, in byte order of their ids, with their heads: a feed
  // the asker holds to its head needs no query at all.
  auto heads = cached_heads(m);
  if (!heads) return heads.error();

  RecordsAfter answer;
  std::size_t total = 0;
  for (const auto& [feed, head] : **heads) {
    const auto it = have.find(feed);
    const std::int64_t from = it == have.end() ? 0 : it->second;
    if (from >= head) continue;
    Run run(statements_->after);
    run.text(1, feed).text(2, m).integer(3, from);
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      const std::string_view text = run.column_text(0);
      if (!answer.records.empty() && total + text.size() > budget) {
        answer.more = true;
        rc = SQLITE_DONE;
        break;
      }
      answer.records.push_back(SignedText{std::string(text), std::string(run.column_text(1))});
      total += text.size();
    }
    if (rc != SQLITE_DONE) return run.error();
  }
  return answer;
}

Result<Record> Store::append_own(const MachineKey& key, std::string_view m, std::string_view k,
                                 std::string_view node, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string feed = key.id_text();
  std::string label = feed_label(feed, m);
  FeedEnd end;
  if (auto known = own_ends_.find(label); known != own_ends_.end()) {
    end.seq = known->second.first;
    end.id = known->second.second;
  } else {
    // The read ends before the insertion: a read still open when the insertion
    // commits would keep that commit from being copied back, and the log from
    // starting afresh.
    Run last(statements_->last);
    auto read = last_in_feed(last, feed, m);
    if (!read) return read.error();
    end = std::move(*read);
  }
  auto written = write_record(key, feed, m, k, node, body, end.seq + 1, end.id, now_seconds());
  if (!written) return written.error();
  auto record = read_record(std::move(written->text), std::move(written->sig));
  if (!record) return record.error();
  if (Status stored = insert_record(statements_->insert, *record); !stored) {
    own_ends_.erase(label);  // read afresh by the next append
    return stored.error();
  }
  own_ends_.insert_or_assign(std::move(label), std::make_pair(record->seq, record->id));
  grew(m, feed, record->seq);
  return record;
}

Result<IngestReport> Store::ingest(std::vector<SignedText> batch) {
  IngestReport report;

  // Phase one, without the lock: check every record where it stands.
  // A record that passed its check has a seq of at least 1; one left at 0 failed.
  const std::size_t n = batch.size();
  std::vector<Record> checked(n);
  const std::function<void(std::size_t)> check = [&](std::size_t i) {
    auto r = check_record(std::move(batch[i].text), std::move(batch[i].sig));
    if (r) checked[i] = std::move(*r);
  };
  if (pool_ && n > 1) {
    pool_->for_each(n, check);
  } else {
    for (std::size_t i = 0; i < n; ++i) check(i);
  }
  std::vector<const Record*> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (checked[i].seq >= 1) {
      records.push_back(&checked[i]);
    } else {
      ++report.bad;
    }
  }
  // By feed, quorvane and seq, the received order kept among equals. A poll answer
  // comes in this order already.
  const auto before = [](const Record* a, const Record* b) {
    if (const int c = a->by.compare(b->by); c != 0) return c < 0;
    if (const int c = a->m.compare(b->m); c != 0) return c < 0;
    return a->seq < b->seq;
  };
  if (!std::is_sorted(records.begin(), records.end(), before)) {
    std::stable_sort(records.begin(), records.end(), before);
  }

  // Phase two: one transaction under the lock. On any database error the whole
  // batch is rolled back, once no statement is running.
  std::lock_guard<std::mutex> g(mu_);
  const auto fail = [&](const Error& error) -> Result<IngestReport> {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  if (Status begun = exec(db_, "BEGIN DEFERRED"); !begun) return fail(begun.error());
  std::vector<const Record*> grown;  // the last record stored of each feed, for the heads once committed
  const Status stored = [&]() -> Status {
    for (std::size_t i = 0; i < records.size();) {
      const Record& first = *records[i];
      // The feed's end is read once; after that only this batch moves it, and the
      // transaction holds it where this batch leaves it.
      Run last(statements_->last);
      auto end = last_in_feed(last, first.by, first.m);
      if (!end) return end.error();
      std::int64_t end_seq = end->seq;
      std::string_view end_id = end->id;
      const Record* last_stored = nullptr;
      for (; i < records.size() && records[i]->by == first.by && records[i]->m == first.m; ++i) {
        const Record& r = *records[i];
        if (r.seq <= end_seq) {
          auto same = holds_at(statements_->held, r.by, r.m, r.seq, r.id);
          if (!same) return same.error();
          if (!*same) ++report.bad;
        } else if (r.seq == end_seq + 1 && r.prev == end_id) {
          if (Status inserted = insert_record(statements_->insert, r); !inserted) return inserted;
          end_seq = r.seq;
          end_id = r.id;
          last_stored = &r;
          ++report.took;
        }
      }
      if (last_stored != nullptr) {
        report.feeds[feed_label(first.by, first.m)] = last_stored->seq;
        grown.push_back(last_stored);
      }
    }
    return Ok{};
  }();
  if (!stored) return fail(stored.error());
  if (Status committed = exec(db_, "COMMIT"); !committed) return fail(committed.error());
  for (const Record* r : grown) {
    grew(r->m, r->by, r->seq);
    // This machine's own feed, should it come back from another machine.
    if (auto own = own_ends_.find(feed_label(r->by, r->m)); own != own_ends_.end()) {
      own->second = std::make_pair(r->seq, r->id);
    }
  }
  return report;
}

}  // namespace quorvane
