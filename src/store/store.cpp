#include "store/store.h"

#include <algorithm>
#include <functional>

#include <sqlite3.h>

#include "base/wall_clock.h"
#include "store/check_pool.h"
#include "store/checkpointer.h"
#include "store/read_queries.h"
#include "store/statement.h"
#include "store/wal_writes.h"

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

constexpr char kAfter[] = "SELECT text, sig FROM records WHERE feed = ?1 AND m = ?2 AND seq > ?3 ORDER BY seq";
constexpr char kLastInFeed[] = "SELECT seq, id FROM records WHERE feed = ?1 AND m = ?2 ORDER BY seq DESC LIMIT 1";
constexpr char kHeldAt[] = "SELECT id FROM records WHERE feed = ?1 AND m = ?2 AND seq = ?3";
constexpr char kHeldId[] = "SELECT m, sig FROM records WHERE id = ?1";
constexpr char kInsert[] =
    "INSERT INTO records (id, feed, m, seq, k, node, at, text, sig, got) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

namespace {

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

// Whether the store has records_by_quorvane, making it first when the table is empty (so
// at no cost). A table that holds records already is left without it: its heads are
// then found through the UNIQUE (feed, m, seq) index, a seek per feed of the whole store.
Result<bool> quorvane_index(sqlite3* db) {
  const auto holds = [db](const char* sql) -> Result<bool> {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return db_error(db);
    Result<bool> found = false;
    {
      Run run(stmt);
      const int rc = run.step();
      if (rc == SQLITE_ROW) found = true;
      else if (rc != SQLITE_DONE) found = run.error();
    }
    sqlite3_finalize(stmt);
    return found;
  };
  const std::string has_index =
      std::string("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = '") + kQuorvaneIndexName + "'";
  auto present = holds(has_index.c_str());
  if (!present || *present) return present;
  auto filled = holds("SELECT 1 FROM records LIMIT 1");
  if (!filled) return filled.error();
  if (*filled) return false;
  if (Status made = exec(db, kQuorvaneIndex); !made) return made.error();
  return true;
}

}  // namespace

// The store's statements, prepared once when it opens; SQLite prepares them again
// by itself should the schema change under them.
struct StoreStatements {
  sqlite3_stmt* next_feed_in_m = nullptr;
  sqlite3_stmt* next_feed = nullptr;
  sqlite3_stmt* first_m = nullptr;
  sqlite3_stmt* next_m = nullptr;
  sqlite3_stmt* feed_head = nullptr;
  sqlite3_stmt* after = nullptr;
  sqlite3_stmt* last = nullptr;
  sqlite3_stmt* held = nullptr;
  sqlite3_stmt* held_id = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* read_feed = nullptr;
  sqlite3_stmt* read_kind = nullptr;

  ~StoreStatements() {
    for (sqlite3_stmt* stmt : {next_feed_in_m, next_feed, first_m, next_m, feed_head, after, last, held, held_id, insert,
                               read_feed, read_kind})
      sqlite3_finalize(stmt);
  }

  Status prepare(sqlite3* db) {
    const std::pair<sqlite3_stmt**, const char*> all[] = {
        {&next_feed_in_m, kNextFeedInQuorvane},
        {&next_feed, kNextFeed},
        {&first_m, kFirstQuorvaneOfFeed},
        {&next_m, kNextQuorvaneOfFeed},
        {&feed_head, kFeedHead},
        {&after, kAfter},
        {&last, kLastInFeed},
        {&held, kHeldAt},
        {&insert, kInsert},
        {&read_feed, kReadFeed},
        {&read_kind, kReadKind},
        {&held_id, kHeldId},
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
  auto indexed = ready ? quorvane_index(db) : Result<bool>(ready.error());
  if (!indexed) ready = indexed.error();
  if (ready) ready = statements->prepare(db);
  if (!ready) {
    statements.reset();
    sqlite3_close(db);
    return ready.error();
  }
  return std::unique_ptr<Store>(new Store(db, std::move(statements), path, options, *indexed));
}

Store::Store(sqlite3* db, std::unique_ptr<StoreStatements> statements, const std::string& path,
             const StoreOptions& options, bool by_quorvane)
    : db_(db),
      statements_(std::move(statements)),
      by_quorvane_(by_quorvane),
      heads_limit_(std::max<std::size_t>(1, options.heads_cache_quorvanes)) {
  if (options.check_threads > 1) pool_ = std::make_unique<CheckPool>(options.check_threads - 1);
  checkpointer_ =
      Checkpointer::start(db_, path, std::max(1, options.checkpoint_pages), std::max(1, options.wal_limit_pages));
}

Store::~Store() {
  pool_.reset();
  checkpointer_.reset();
  statements_.reset();
  sqlite3_close(db_);  // copies the rest of the log back and removes it
}

Result<std::int64_t> Store::count_records() {
  std::lock_guard<std::mutex> g(mu_);
  if (!count_) {
    auto counted = count_from_heads();
    if (!counted) return counted.error();
    count_ = *counted;
  }
  return *count_;
}

bool Store::indexed_by_quorvane() const { return by_quorvane_; }

Result<std::int64_t> Store::feed_head(std::string_view feed, std::string_view m) {
  Run run(statements_->feed_head);
  run.text(1, feed).text(2, m);
  if (run.step() != SQLITE_ROW) return run.error();
  return run.column_int(0);  // NULL, for a feed that holds nothing in m, reads as 0
}

Result<std::int64_t> Store::count_from_heads() {
  // Every feed is whole, seq 1 to its head (a record is stored only one past its feed's
  // end), so its head is its count: one seek per feed and quorvane, never a pass over
  // the records.
  std::int64_t total = 0;
  std::string feed;  // feed ids are never empty, so the first is the first after ''
  for (;;) {
    {
      Run next(statements_->next_feed);
      next.text(1, feed);
      const int rc = next.step();
      if (rc == SQLITE_DONE) return total;
      if (rc != SQLITE_ROW) return next.error();
      feed = std::string(next.column_text(0));
    }
    std::optional<std::string> m;  // none before the feed's first quorvane
    for (;;) {
      {
        Run next(m ? statements_->next_m : statements_->first_m);
        next.text(1, feed);
        if (m) next.text(2, *m);
        const int rc = next.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return next.error();
        m = std::string(next.column_text(0));
      }
      auto head = feed_head(feed, *m);
      if (!head) return head.error();
      total += *head;
    }
  }
}

Result<std::map<std::string, std::int64_t>> Store::read_heads(std::string_view m) {
  // One seek for each feed of the quorvane in records_by_quorvane, and one to its end.
  // Without that index, each feed of the whole store is visited the same way and kept
  // when it holds records in m: still a seek per feed, not a pass over the records.
  std::map<std::string, std::int64_t> heads;
  std::string feed;
  for (;;) {
    {
      Run next(by_quorvane_ ? statements_->next_feed_in_m : statements_->next_feed);
      if (by_quorvane_) {
        next.text(1, m).text(2, feed);
      } else {
        next.text(1, feed);
      }
      const int rc = next.step();
      if (rc == SQLITE_DONE) return heads;
      if (rc != SQLITE_ROW) return next.error();
      feed = std::string(next.column_text(0));
    }
    auto head = feed_head(feed, m);
    if (!head) return head.error();
    if (*head > 0) heads.emplace(feed, *head);
  }
}

Result<const std::map<std::string, std::int64_t>*> Store::cached_heads(std::string_view m) {
  if (auto it = heads_.find(m); it != heads_.end()) {
    heads_use_.splice(heads_use_.begin(), heads_use_, it->second.use);
    return &it->second.heads;
  }
  auto read = read_heads(m);
  if (!read) return read.error();
  std::map<std::string, std::int64_t> heads = std::move(*read);
  // The least recently used make room; the new one is at the front, so it stays.
  while (heads_.size() >= heads_limit_) {
    heads_.erase(heads_use_.back());
    heads_use_.pop_back();
  }
  auto it = heads_.emplace(std::string(m), CachedHeads{std::move(heads), {}}).first;
  heads_use_.push_front(it);
  it->second.use = heads_use_.begin();
  return &it->second.heads;
}

void Store::grew(std::string_view m, const std::string& feed, std::int64_t seq) {
  // A quorvane not cached is read whole when next asked for.
  if (auto it = heads_.find(m); it != heads_.end()) it->second.heads[feed] = seq;
}

std::size_t Store::cached_quorvanes() {
  std::lock_guard<std::mutex> g(mu_);
  return heads_.size();
}

Result<std::map<std::string, std::int64_t>> Store::heads(std::string_view m) {
  std::lock_guard<std::mutex> g(mu_);
  auto heads = cached_heads(m);
  if (!heads) return heads.error();
  return **heads;
}

Result<RecordsAfter> Store::records_after(std::string_view m, const std::map<std::string, std::int64_t>& have,
                                          std::size_t budget) {
  RecordsAfter answer;
  auto more = visit_after(
      m, have, budget, [](const std::map<std::string, std::int64_t>&) {},
      [&](std::string_view text, std::string_view sig) {
        answer.records.push_back(SignedText{std::string(text), std::string(sig)});
      });
  if (!more) return more.error();
  answer.more = *more;
  return answer;
}

Result<bool> Store::visit_after(std::string_view m, const std::map<std::string, std::int64_t>& have,
                                std::size_t budget, const HeadsVisitor& on_heads, const RecordVisitor& on_record) {
  std::lock_guard<std::mutex> g(mu_);
  // The feeds of the quorvane, in byte order of their ids, with their heads: a feed
  // the asker holds to its head needs no query at all.
  auto heads = cached_heads(m);
  if (!heads) return heads.error();
  on_heads(**heads);

  bool more = false;
  bool any = false;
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
      if (any && total + text.size() > budget) {
        more = true;
        rc = SQLITE_DONE;
        break;
      }
      on_record(text, run.column_text(1));
      any = true;
      total += text.size();
    }
    if (rc != SQLITE_DONE) return run.error();
  }
  return more;
}

Result<RecordPage> Store::read_page(const ReadQuery& q) {
  std::lock_guard<std::mutex> g(mu_);
  auto heads = cached_heads(q.m);
  if (!heads) return heads.error();

  RecordPage page;
  ReadPosition at = q.after;  // everything up to here is delivered or passed over
  std::size_t bytes = 0, examined = 0;
  const bool by_kind = !q.k.empty() && q.node.has_value();
  auto it = q.feed.empty() ? (**heads).lower_bound(q.after.feed) : (**heads).find(q.feed);
  if (!q.feed.empty() && it != (**heads).end() && it->first < q.after.feed) it = (**heads).end();
  for (; it != (**heads).end(); ++it) {
    const auto& [feed, head] = *it;
    if (!q.feed.empty() && feed != q.feed) break;
    if (++examined > q.examine_limit) {
      page.next = at;
      return page;
    }
    const std::int64_t from = feed == q.after.feed ? q.after.seq : 0;
    at = ReadPosition{feed, from};
    if (from >= head) continue;
    Run run(by_kind ? statements_->read_kind : statements_->read_feed);
    run.text(1, feed).text(2, q.m).integer(3, from);
    if (by_kind) run.text(4, q.k).text(5, *q.node);
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      const std::string_view text = run.column_text(5);
      const bool full = page.records.size() == q.limit || (!page.records.empty() && bytes + text.size() > q.byte_limit);
      if (full || ++examined > q.examine_limit) {
        page.next = at;
        return page;
      }
      at.seq = run.column_int(1);
      if (!by_kind && !q.k.empty() && run.column_text(2) != q.k) continue;
      page.records.push_back(StoredRecord{std::string(run.column_text(0)), feed, std::string(run.column_text(2)),
                                          std::string(run.column_text(3)), at.seq, run.column_real(4),
                                          std::string(text), std::string(run.column_text(6))});
      bytes += text.size();
    }
    if (rc != SQLITE_DONE) return run.error();
  }
  return page;
}

Result<Record> Store::append_own(const MachineKey& key, std::string_view m, std::string_view k, std::string_view node,
                                 const json::Value& body) {
  const OwnAppend append{std::string(m), std::string(k), std::string(node), body};
  return std::move(append_batch(key, std::span(&append, 1), /*durable=*/false).front());
}

std::vector<Result<Record>> Store::append_own_durably(const MachineKey& key, std::span<const OwnAppend> appends) {
  return append_batch(key, appends, /*durable=*/true);
}

std::vector<Result<Record>> Store::append_batch(const MachineKey& key, std::span<const OwnAppend> appends,
                                                bool durable) {
  std::vector<Result<Record>> results;
  results.reserve(appends.size());
  std::lock_guard<std::mutex> g(mu_);
  const std::string feed = key.id_text();
  const auto fail_all = [&](const Error& error) {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (durable) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    count_.reset();  // counted afresh next time, whatever a failed commit left
    for (const OwnAppend& a : appends) own_ends_.erase(feed_label(feed, a.m));  // read afresh next time
    results.assign(appends.size(), Result<Record>(error));
    return std::move(results);
  };
  // FULL syncs the log at this commit; copied records keep NORMAL, as they can be
  // fetched again.
  if (durable) {
    if (Status full = exec(db_, "PRAGMA synchronous=FULL"); !full) return fail_all(full.error());
  }
  if (Status begun = exec(db_, "BEGIN IMMEDIATE"); !begun) return fail_all(begun.error());
  // The ends as this batch moves them; taken into own_ends_ once committed.
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> ends;
  for (const OwnAppend& a : appends) {
    results.push_back([&]() -> Result<Record> {
      std::string label = feed_label(feed, a.m);
      auto end = ends.find(label);
      if (end == ends.end()) {
        if (auto known = own_ends_.find(label); known != own_ends_.end()) {
          end = ends.emplace(label, known->second).first;
        } else {
          Run last(statements_->last);
          auto read = last_in_feed(last, feed, a.m);
          if (!read) return read.error();
          end = ends.emplace(label, std::make_pair(read->seq, std::move(read->id))).first;
        }
      }
      auto written =
          write_record(key, feed, a.m, a.k, a.node, a.body, end->second.first + 1, end->second.second, now_seconds());
      if (!written) return written.error();
      auto record = read_record(std::move(written->text), std::move(written->sig));
      if (!record) return record.error();
      if (Status stored = insert_record(statements_->insert, *record); !stored) return stored.error();
      end->second = std::make_pair(record->seq, record->id);
      return record;
    }());
  }
  if (Status committed = exec(db_, "COMMIT"); !committed) return fail_all(committed.error());
  if (durable) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  for (auto& [label, end] : ends) own_ends_.insert_or_assign(label, end);
  for (const auto& r : results) {
    if (!r) continue;
    grew(r->m, feed, r->seq);
    if (count_) ++*count_;
  }
  return results;
}

Result<IngestReport> Store::ingest(std::vector<SignedText> batch, std::optional<std::string_view> only_m,
                                   const ReadRecords& read_records) {
  return store_checked(check(std::move(batch), only_m, read_records));
}

CheckedBatch Store::check(std::vector<SignedText> batch, std::optional<std::string_view> only_m,
                          const ReadRecords& read_records, const std::map<std::string, std::int64_t>* known_ends) {
  CheckedBatch out;
  const std::size_t n = batch.size();

  // Without the lock but for the lookup of held records: each record is read where it
  // stands (its text parsed and its id computed) on the check threads; the records held
  // already are passed over; `read_records` is told which will be offered to the
  // transaction should their signatures hold; then the signatures are checked, again on
  // the check threads. A record that was read has a seq of at least 1; one left at 0
  // failed.
  std::vector<Record>& checked = out.records_;
  checked.resize(n);
  const auto each = [&](const std::function<void(std::size_t)>& step) {
    if (pool_ && n > 1) {
      pool_->for_each(n, step);
    } else {
      for (std::size_t i = 0; i < n; ++i) step(i);
    }
  };
  each([&](std::size_t i) {
    if (batch[i].text.size() > kMaxRecordText) return;
    auto r = read_record(std::move(batch[i].text), std::move(batch[i].sig));
    if (r) checked[i] = std::move(*r);
  });
  // A record of another quorvane than `only_m` is bad whatever else holds: it is neither
  // looked up nor checked.
  const auto elsewhere = [&](const Record& r) { return only_m && r.m != *only_m; };

  // Records held already, text and signature byte for byte, were checked when they were
  // stored: they are passed over before the costly check, so a machine that serves what
  // this one holds costs a read and an index lookup per record, not a verification. A
  // record's id fixes its feed, quorvane and seq, and a feed is held from seq 1 to its
  // end without a gap, so only a record at or below its feed's end can be held: the end
  // is read once per feed (or taken from `known_ends`), and only those records are
  // looked up, under the lock: a batch of new records costs one lookup per feed there,
  // not one per record, and none with `known_ends`.
  enum class Seen : std::uint8_t { kNew, kHeld };
  std::vector<Seen> seen(n, Seen::kNew);
  const auto known_end = [&](const Record& r) -> std::int64_t {
    const auto end = known_ends->find(r.by);
    return end == known_ends->end() ? 0 : end->second;
  };
  const bool look = !known_ends || std::any_of(checked.begin(), checked.end(), [&](const Record& r) {
    return r.seq >= 1 && !elsewhere(r) && r.seq <= known_end(r);
  });
  if (look) {
    std::map<std::pair<std::string_view, std::string_view>, std::int64_t> ends;
    std::lock_guard<std::mutex> g(mu_);
    const bool looked = [&] {
      for (std::size_t i = 0; i < n; ++i) {
        const Record& r = checked[i];
        if (r.seq < 1 || elsewhere(r)) continue;
        if (known_ends) {
          if (r.seq > known_end(r)) continue;
        } else {
          auto end = ends.find({r.by, r.m});
          if (end == ends.end()) {
            Run last(statements_->last);
            auto read = last_in_feed(last, r.by, r.m);
            if (!read) return false;
            end = ends.emplace(std::make_pair(std::string_view(r.by), std::string_view(r.m)), read->seq).first;
          }
          if (r.seq > end->second) continue;
        }
        Run run(statements_->held_id);
        run.text(1, r.id);
        const int rc = run.step();
        if (rc == SQLITE_ROW && run.column_text(1) == r.sig) {
          seen[i] = Seen::kHeld;
        } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
          return false;
        }
      }
      return true;
    }();
    // On a database error every record is checked, and the transaction meets the error if it stays.
    if (!looked) std::fill(seen.begin(), seen.end(), Seen::kNew);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i] != Seen::kNew || elsewhere(checked[i])) checked[i] = Record{};  // not kept while the rest is checked
  }

  // By feed, quorvane and seq, the received order kept among equals. A poll answer
  // comes in this order already.
  const auto before = [](const Record* a, const Record* b) {
    if (const int c = a->by.compare(b->by); c != 0) return c < 0;
    if (const int c = a->m.compare(b->m); c != 0) return c < 0;
    return a->seq < b->seq;
  };
  // The records that passed so far, in the transaction's order.
  const auto passed = [&] {
    std::vector<const Record*> records;
    records.reserve(n);
    for (const Record& r : checked) {
      if (r.seq >= 1) records.push_back(&r);
    }
    if (!std::is_sorted(records.begin(), records.end(), before)) {
      std::stable_sort(records.begin(), records.end(), before);
    }
    return records;
  };
  if (read_records) read_records(passed());
  each([&](std::size_t i) {
    if (checked[i].seq < 1) return;
    auto r = check_signature(std::move(checked[i]));
    checked[i] = r ? std::move(*r) : Record{};
  });
  out.order_ = passed();
  for (std::size_t i = 0; i < n; ++i) {
    // A record held with the same id is skipped, as the transaction would skip it.
    if (seen[i] != Seen::kHeld && checked[i].seq < 1) ++out.bad_;
  }
  return out;
}

Result<IngestReport> Store::store_checked(CheckedBatch batch) {
  IngestReport report;
  report.bad = batch.bad_;
  const std::vector<const Record*>& records = batch.order_;

  // One transaction under the lock. On any database error the whole
  // batch is rolled back, once no statement is running.
  std::lock_guard<std::mutex> g(mu_);
  const auto fail = [&](const Error& error) -> Result<IngestReport> {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    count_.reset();  // counted afresh next time, whatever a failed commit left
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
  if (count_) *count_ += static_cast<std::int64_t>(report.took);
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
