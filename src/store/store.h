// The record store: every record this machine holds, its own and those it copied,
// in the SQLite database `feeds.sqlite` in the home directory. The store keeps the
// feed rules: a feed grows only at its end, one seq at a time, and only with a
// record whose "prev" is the id of the record before it.
//
// One Store serves the whole process: one SQLite connection (WAL, synchronous=NORMAL,
// busy timeout 5,000 ms) behind one blocking lock. Any thread may call any operation;
// each takes the lock for its database work only and releases it before returning.
// The lock is a leaf: nothing else is taken or awaited while it is held. Calls block
// the calling thread for the length of one operation. The store's own helper threads
// check signatures for `ingest`, without the lock, and one more copies the
// write-ahead log back into the database through a connection of its own, so a
// caller waits for that copy and its flushes to disk only when the log outgrows its
// limit (StoreOptions::wal_limit_pages).
//
// Failures carry SQLite's own message, or a record message of store/record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "identity/key.h"
#include "json/json.h"
#include "store/record.h"

struct sqlite3;

namespace quorvane {

class CheckPool;
class Checkpointer;
struct StoreStatements;

// Busy timeout of the connection.
inline constexpr int kStoreBusyTimeoutMs = 5000;
// Threads that check the signatures of an ingested batch, the caller included.
inline constexpr unsigned kDefaultCheckThreads = 2;
// Pages of the write-ahead log after which the checkpoint thread copies it back.
inline constexpr int kDefaultCheckpointPages = 1000;
// Pages of the write-ahead log, grown over several commits, after which a commit
// copies it back itself.
inline constexpr int kDefaultWalLimitPages = 4000;
// The connection's page cache, in KiB: room for the pages that one ingested batch
// of a poll answer changes, so none is written to the log twice.
inline constexpr int kDefaultCacheKiB = 16384;
// Quorvanes whose heads the store keeps in memory; the least recently used beyond this
// are dropped and read again from the database when next asked for.
inline constexpr std::size_t kDefaultHeadsCacheQuorvanes = 256;

struct StoreOptions {
  // Threads of `check`, the first half of `ingest` (the checks before the lock), the calling
  // thread included; 1 checks on the caller alone. Default kDefaultCheckThreads.
  unsigned check_threads = kDefaultCheckThreads;
  // A commit that leaves at least this many pages in the write-ahead log wakes the
  // checkpoint thread, which copies the log back without the store's lock.
  // Default kDefaultCheckpointPages.
  int checkpoint_pages = kDefaultCheckpointPages;
  // A commit that leaves at least this many pages in a log that has not started
  // afresh since the commit before copies it back before it returns, so the log
  // stays bounded even when the checkpoint thread never finds a moment between
  // writes to copy all of it. Default kDefaultWalLimitPages.
  int wal_limit_pages = kDefaultWalLimitPages;
  // Page cache of the connection in KiB. Default kDefaultCacheKiB.
  int cache_kib = kDefaultCacheKiB;
  // Quorvanes whose heads are kept in memory at most (at least 1). Another machine's polls
  // choose the quorvanes, so the table must not grow with every one ever asked for.
  // Default kDefaultHeadsCacheQuorvanes.
  std::size_t heads_cache_quorvanes = kDefaultHeadsCacheQuorvanes;
};

// What one `ingest` did.
struct IngestReport {
  std::uint64_t took = 0;  // records of the batch that were stored
  // Records that failed `check_record`, plus records whose position is already held
  // by a record with a different id.
  std::uint64_t bad = 0;
  // For every feed that received records in this batch, keyed by its feed label
  // ("{feed id}:{quorvane}"), the highest seq now stored.
  std::map<std::string, std::int64_t> feeds;
};

// One append of this machine's own feed: quorvane, kind, node and body.
struct OwnAppend {
  std::string m, k, node;
  json::Value body;
};

// One answer of `records_after`.
struct RecordsAfter {
  std::vector<SignedText> records;
  bool more = false;  // something was left out for the budget
};

// Where a page of `read_page` starts: after the record at (feed, seq); the empty feed
// with seq 0 is the very beginning.
struct ReadPosition {
  std::string feed;
  std::int64_t seq = 0;
};

// What `read_page` reads: the records of quorvane `m`, only of kind `k` if it is not
// empty, only with label `node` if `k` is given and `node` is set, only of feed `feed` if
// it is not empty; in feed-then-seq order after `after`.
struct ReadQuery {
  std::string m, k, feed;
  std::optional<std::string> node;
  ReadPosition after;
  std::size_t limit = 100;  // records in the page at most
  // Record text in the page at most; the first record counts whatever its size.
  std::size_t byte_limit = SIZE_MAX;
  // Rows and feeds looked at for the page at most; 2 or more, so that every page moves on.
  std::size_t examine_limit = SIZE_MAX;
};

// One record as stored, with the columns that index it.
struct StoredRecord {
  std::string id, feed, k, node;
  std::int64_t seq = 0;
  double at = 0;
  std::string text, sig;
};

// One answer of `read_page`: its records, and where the next page starts (none when
// nothing is left).
struct RecordPage {
  std::vector<StoredRecord> records;
  std::optional<ReadPosition> next;
};

// A batch after Store::check: the records that passed their checks, in the order its
// transaction takes them, and the count of those found bad so far.
class CheckedBatch {
 public:
  CheckedBatch() = default;
  CheckedBatch(CheckedBatch&&) = default;
  CheckedBatch& operator=(CheckedBatch&&) = default;
  CheckedBatch(const CheckedBatch&) = delete;
  CheckedBatch& operator=(const CheckedBatch&) = delete;

  // Records found bad by the checks (see IngestReport::bad); the transaction may find more.
  std::uint64_t bad() const { return bad_; }
  // Records offered to the transaction.
  std::size_t offered() const { return order_.size(); }

 private:
  friend class Store;
  std::vector<Record> records_;       // as read, those that failed left empty
  std::vector<const Record*> order_;  // into records_, whose elements stay put when moved
  std::uint64_t bad_ = 0;
};

// "{feed id}:{quorvane}".
std::string feed_label(std::string_view feed, std::string_view m);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Number of records held, all quorvanes. Counted once from the heads of every feed
  // (a seek per feed and quorvane), then kept by every committed append and ingest.
  Result<std::int64_t> count_records();

  // Each feed of quorvane `m` with the highest seq held, in byte order of the feed
  // id; empty for a quorvane with no records. Read by a seek per feed (see
  // indexed_by_quorvane), then kept in memory (see cached_heads).
  Result<std::map<std::string, std::int64_t>> heads(std::string_view m);

  // The records of quorvane `m` after the positions in `have` (feed id → seq; a feed
  // it does not name counts from 0), each feed in seq order, within `budget` bytes of
  // record text. The first record is taken whatever its size; a record that would
  // pass the budget ends its feed (none of that feed's later records are taken) and
  // sets `more`, and the next feed is still tried.
  Result<RecordsAfter> records_after(std::string_view m, const std::map<std::string, std::int64_t>& have,
                                     std::size_t budget);

  // What records_after selects, handed out as it is read rather than gathered, so that
  // an answer can be written straight from the rows. `on_heads` gets the heads of `m`
  // once, first, read under the same lock as the records (no record handed out lies
  // past them); `on_record` gets each record's text and signature, valid during the
  // call only. Returns `more` as records_after sets it.
  using HeadsVisitor = std::function<void(const std::map<std::string, std::int64_t>&)>;
  using RecordVisitor = std::function<void(std::string_view text, std::string_view sig)>;
  Result<bool> visit_after(std::string_view m, const std::map<std::string, std::int64_t>& have, std::size_t budget,
                           const HeadsVisitor& on_heads, const RecordVisitor& on_record);

  // One page of records (see ReadQuery). Its cost follows the page's limits, not the
  // store's size: each feed is entered by an index seek (the kind index when both `k`
  // and `node` are given, the feed's own otherwise), and a page ends when it has looked
  // at `examine_limit` rows and feeds, so a filter that matches little gives short (even
  // empty) pages with a `next`, never a long scan.
  Result<RecordPage> read_page(const ReadQuery& query);

  // Writes, signs and stores the next record of this machine's own feed in `m`:
  // seq one past the feed's end and "prev" the end's id, with the store's NORMAL syncs
  // (the vesk's own op path uses append_own_durably). The lock covers reading the end through storing, so racing
  // appends never repeat or skip a seq. Failures: "no record kind {k}", the oversize
  // message of `write_record`, or SQLite's message; nothing is stored then.
  Result<Record> append_own(const MachineKey& key, std::string_view m, std::string_view k, std::string_view node,
                            const json::Value& body);

  // Appends each of `appends` in turn as append_own does, in one transaction that is on
  // disk before this returns: a record this machine signed and answered must survive a
  // power loss, or the machine would sign the same seq again with other content and fork
  // its feed. One sync serves the whole batch. Each append gets its record or its error;
  // when the transaction cannot commit, every append that had succeeded gets the commit's
  // error and nothing is stored.
  std::vector<Result<Record>> append_own_durably(const MachineKey& key, std::span<const OwnAppend> appends);

  // Passes over every received record already held with the same text and signature
  // (an id lookup, no signature check), checks every other one (without the lock, on the
  // store's check threads), then stores, in one transaction, those that extend their feed: sorted by feed,
  // quorvane and seq, each one stored when its seq is one past the feed's end and its
  // "prev" is that end's id. A record whose position is held by another id counts as
  // bad; one held already with the same id, or one after a gap or with a wrong prev,
  // is skipped without counting. With `only_m`, a record of any other quorvane counts
  // as bad and is not stored. On a database error the whole batch is rolled back and
  // the error returned.
  //
  // `read`, when given, is called once every record is read and before the signatures
  // are checked, on the calling thread and without the lock, with the records that will
  // be offered to the transaction should their signatures hold, in the order it takes
  // them: a follower sends its next poll from there while this batch is checked and
  // stored.
  using ReadRecords = std::function<void(std::span<const Record* const>)>;
  Result<IngestReport> ingest(std::vector<SignedText> batch, std::optional<std::string_view> only_m = std::nullopt,
                              const ReadRecords& read = {});

  // The two phases of `ingest`, for a caller that checks one batch while the one before
  // it is stored: `check` reads, passes over and checks as ingest does before its
  // transaction; `store_checked` runs that transaction. Batches may be checked in any
  // order and on any threads, and are stored in the order given to store_checked; what
  // each stores is what ingest would store at that moment, as the transaction reads every
  // feed's end afresh.
  //
  // `ends`, when given, are ends of the feeds of `only_m` (feed id → seq; 0 for one not
  // named) that the caller expects the store to have reached by the time the batch is
  // stored, such as the heads a poll asked after: only records at or below them are
  // looked up as held, so a batch of new records is checked without waiting for the
  // lock while another batch is being stored. They only save work: a record past them
  // that turns out held is checked and then skipped as ingest would skip it.
  CheckedBatch check(std::vector<SignedText> batch, std::optional<std::string_view> only_m = std::nullopt,
                     const ReadRecords& read = {}, const std::map<std::string, std::int64_t>* ends = nullptr);
  Result<IngestReport> store_checked(CheckedBatch batch);

  // Quorvanes whose heads are held in memory now (at most heads_cache_quorvanes).
  std::size_t cached_quorvanes();

  // Whether the store has its own index records_by_quorvane (m, feed, seq), made with a
  // new store; without it, reading the heads of a quorvane takes a seek per feed of the
  // whole store instead of per feed of that quorvane.
  bool indexed_by_quorvane() const;

 private:
  friend Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& home, const StoreOptions& options);
  Store(sqlite3* db, std::unique_ptr<StoreStatements> statements, const std::string& path, const StoreOptions& options,
        bool by_quorvane);

  // Lock held for all three. The highest seq of `feed` in `m`, 0 when none.
  Result<std::int64_t> feed_head(std::string_view feed, std::string_view m);
  // The heads of `m` from the database, by index seeks.
  Result<std::map<std::string, std::int64_t>> read_heads(std::string_view m);
  // The number of records from the heads of every feed in every quorvane.
  Result<std::int64_t> count_from_heads();

  // The heads of a quorvane, read from the database when first asked for and kept up
  // to date by every append and committed ingest (this connection is the only writer).
  // Only the heads_cache_quorvanes most recently used quorvanes stay; one dropped is read
  // again whole, so what it returns is always the database's. The pointer is valid until
  // the next call.
  Result<const std::map<std::string, std::int64_t>*> cached_heads(std::string_view m);
  void grew(std::string_view m, const std::string& feed, std::int64_t seq);
  // append_own_durably, synced to disk at its commit when `durable`.
  std::vector<Result<Record>> append_batch(const MachineKey& key, std::span<const OwnAppend> appends, bool durable);

  std::mutex mu_;  // guards db_, statements_, count_, heads_ and own_ends_
  sqlite3* db_;
  std::unique_ptr<StoreStatements> statements_;  // prepared once, used under the lock
  const bool by_quorvane_;                        // records_by_quorvane exists
  // The number of records, once counted; kept by every commit, dropped after a failed one.
  std::optional<std::int64_t> count_;
  struct CachedHeads;
  using HeadsMap = std::map<std::string, CachedHeads, std::less<>>;
  struct CachedHeads {
    std::map<std::string, std::int64_t> heads;
    std::list<HeadsMap::iterator>::iterator use;  // its place in heads_use_
  };
  HeadsMap heads_;
  std::list<HeadsMap::iterator> heads_use_;  // the cached quorvanes, most recently used first
  const std::size_t heads_limit_;
  // The end (seq, id) of each feed this machine has appended to, by feed label: read
  // from the database at the first append and kept up to date by every append and
  // committed ingest, so that an append reads nothing before it inserts.
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> own_ends_;
  std::unique_ptr<CheckPool> pool_;             // phase-one helpers; null for one check thread
  std::unique_ptr<Checkpointer> checkpointer_;  // null when its connection could not open
};

// Opens (creating if missing) `home`/feeds.sqlite read-write and runs the schema
// batch. Failures carry SQLite's message.
Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& home, const StoreOptions& options = {});

}  // namespace quorvane
