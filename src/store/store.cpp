#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <sqlite3.h>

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

namespace {

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }

  // Binders; the bound texts must live until the statement is reset.
  Statement& text(int i, std::string_view s) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& integer(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& real(int i, double v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_double(stmt_, i, v);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE, or an error code (also for a failed prepare or bind).
  int step() {
    if (rc_ != SQLITE_OK) return rc_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  // Ready to run again; every parameter is bound afresh before each run.
  void reset() { sqlite3_reset(stmt_); }

  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string_view column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

  Error error() const { return db_error(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

struct FeedEnd {
  std::int64_t seq = 0;
  std::string id;
};

// The newest record of a feed in a quorvane, or seq 0 and no id. Lock held.
Result<FeedEnd> last_in_feed(Statement& stmt, std::string_view feed, std::string_view m) {
  stmt.reset();
  stmt.text(1, feed).text(2, m);
  FeedEnd end;
  const int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    end.seq = stmt.column_int(0);
    end.id = std::string(stmt.column_text(1));
  } else if (rc != SQLITE_DONE) {
    return stmt.error();
  }
  return end;
}

// Stores one record; any SQLite error, a constraint included, is returned. Lock held.
Status insert_record(Statement& stmt, const Record& r) {
  stmt.reset();
  stmt.text(1, r.id).text(2, r.by).text(3, r.m).integer(4, r.seq).text(5, r.k).text(6, r.node);
  stmt.real(7, r.at).text(8, r.text).text(9, r.sig).real(10, now_seconds());
  if (stmt.step() != SQLITE_DONE) return stmt.error();
  return Ok{};
}

// The id held at a position, or nothing. Lock held.
Result<std::optional<std::string>> held_at(Statement& stmt, std::string_view feed, std::string_view m,
                                           std::int64_t seq) {
  stmt.reset();
  stmt.text(1, feed).text(2, m).integer(3, seq);
  const int rc = stmt.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(std::string(stmt.column_text(0)));
  if (rc != SQLITE_DONE) return stmt.error();
  return std::optional<std::string>();
}

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return Ok{};
}

}  // namespace

std::string feed_label(std::string_view feed, std::string_view m) {
  std::string label;
  label.reserve(feed.size() + 1 + m.size());
  label.append(feed).append(":").append(m);
  return label;
}

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& home, const StoreOptions& options) {
  const std::string path = (home / kDatabaseFile).string();
  sqlite3* db = nullptr;
  // The store's own lock keeps the connection to one user at a time.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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
  return std::unique_ptr<Store>(new Store(db, options));
}

Store::Store(sqlite3* db, const StoreOptions& options) : db_(db) {
  if (options.check_threads > 1) pool_ = std::make_unique<CheckPool>(options.check_threads - 1);
}

Store::~Store() {
  pool_.reset();
  sqlite3_close(db_);  // copies the rest of the log back and removes it
}

Result<std::int64_t> Store::count_records() {
  std::lock_guard<std::mutex> g(mu_);
  Statement stmt(db_, "SELECT COUNT(*) FROM records");
  if (stmt.step() != SQLITE_ROW) return stmt.error();
  return stmt.column_int(0);
}

Result<const std::map<std::string, std::int64_t>*> Store::cached_heads(std::string_view m) {
  if (auto it = heads_.find(m); it != heads_.end()) return &it->second;
  Statement stmt(db_, "SELECT feed, MAX(seq) FROM records WHERE m = ?1 GROUP BY feed");
  stmt.text(1, m);
  std::map<std::string, std::int64_t> heads;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) heads.emplace(std::string(stmt.column_text(0)), stmt.column_int(1));
  if (rc != SQLITE_DONE) return stmt.error();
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
  Statement stmt(db_, "SELECT text, sig FROM records WHERE feed = ?1 AND m = ?2 AND seq > ?3 ORDER BY seq");
  for (const auto& [feed, head] : **heads) {
    const auto it = have.find(feed);
    const std::int64_t from = it == have.end() ? 0 : it->second;
    if (from >= head) continue;
    stmt.reset();
    stmt.text(1, feed).text(2, m).integer(3, from);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
      const std::string_view text = stmt.column_text(0);
      if (!answer.records.empty() && total + text.size() > budget) {
        answer.more = true;
        rc = SQLITE_DONE;
        break;
      }
      answer.records.push_back(SignedText{std::string(text), std::string(stmt.column_text(1))});
      total += text.size();
    }
    if (rc != SQLITE_DONE) return stmt.error();
  }
  return answer;
}

Result<Record> Store::append_own(const MachineKey& key, std::string_view m, std::string_view k,
                                 std::string_view node, const json::Value& body) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string feed = key.id_text();
  Statement last(db_, kLastInFeed);
  auto end = last_in_feed(last, feed, m);
  if (!end) return end.error();
  auto written = write_record(key, feed, m, k, node, body, end->seq + 1, end->id, now_seconds());
  if (!written) return written.error();
  auto record = read_record(std::move(written->text), std::move(written->sig));
  if (!record) return record.error();
  Statement insert(db_, kInsert);
  if (Status stored = insert_record(insert, *record); !stored) return stored.error();
  grew(m, feed, record->seq);
  return record;
}

Result<IngestReport> Store::ingest(std::vector<SignedText> batch) {
  IngestReport report;

  // Phase one, without the lock: check every record where it stands.
  std::vector<std::optional<Record>> checked(batch.size());
  const std::function<void(std::size_t)> check = [&](std::size_t i) {
    auto r = check_record(std::move(batch[i].text), std::move(batch[i].sig));
    if (r) checked[i] = std::move(*r);
  };
  if (pool_ && batch.size() > 1) {
    pool_->for_each(batch.size(), check);
  } else {
    for (std::size_t i = 0; i < batch.size(); ++i) check(i);
  }
  std::vector<Record> records;
  records.reserve(batch.size());
  for (auto& r : checked) {
    if (r) {
      records.push_back(std::move(*r));
    } else {
      ++report.bad;
    }
  }
  checked.clear();
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.by != b.by) return a.by < b.by;
    if (a.m != b.m) return a.m < b.m;
    return a.seq < b.seq;
  });

  // Phase two: one transaction under the lock. On any database error the whole
  // batch is rolled back, once the statements are finalized.
  std::lock_guard<std::mutex> g(mu_);
  const auto fail = [&](const Error& error) -> Result<IngestReport> {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  if (Status begun = exec(db_, "BEGIN DEFERRED"); !begun) return fail(begun.error());
  std::vector<const Record*> grown;  // stored in this batch, for the heads once committed
  const Status stored = [&]() -> Status {
    Statement last(db_, kLastInFeed);
    Statement held(db_, kHeldAt);
    Statement insert(db_, kInsert);
    const Record* labelled = nullptr;  // the record whose feed `label` names
    std::string label;
    for (const Record& r : records) {
      if (labelled == nullptr || labelled->by != r.by || labelled->m != r.m) {
        labelled = &r;
        label = feed_label(r.by, r.m);
      }
      auto end = last_in_feed(last, r.by, r.m);
      if (!end) return end.error();
      if (r.seq <= end->seq) {
        auto id = held_at(held, r.by, r.m, r.seq);
        if (!id) return id.error();
        if (!*id || **id != r.id) ++report.bad;
      } else if (r.seq == end->seq + 1 && r.prev == end->id) {
        if (Status inserted = insert_record(insert, r); !inserted) return inserted;
        report.feeds[label] = r.seq;
        grown.push_back(&r);
        ++report.took;
      }
    }
    return Ok{};
  }();
  if (!stored) return fail(stored.error());
  if (Status committed = exec(db_, "COMMIT"); !committed) return fail(committed.error());
  for (const Record* r : grown) grew(r->m, r->by, r->seq);
  return report;
}

}  // namespace quorvane
