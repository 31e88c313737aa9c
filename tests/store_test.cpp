// The record store: own appends, ingests of other machines' records under the feed
// rules, the budgeted answer of records_after, and what the store does when SQLite
// fails under it.
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/store_chains.h"
#include "support/test_files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::chain;
using quorvane::testing::holdings;
using quorvane::testing::test_key;

using Heads = std::map<std::string, std::int64_t>;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-store-XXXXXX";
    home_ = mkdtemp(tmpl);
    reopen();
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  void reopen(StoreOptions options = {}) {
    store_.reset();
    auto s = open_store(home_, options);
    ASSERT_TRUE(s.ok()) << s.error().text;
    store_ = std::move(*s);
  }
  fs::path db_path() const { return home_ / "feeds.sqlite"; }

  // Runs SQL on a second connection to the same file, as another program would.
  void side_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  IngestReport ingest_ok(std::vector<SignedText> batch) {
    auto r = store_->ingest(std::move(batch));
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r ? *r : IngestReport{};
  }

  fs::path home_;
  std::unique_ptr<Store> store_;
  MachineKey a_ = test_key(1);
  MachineKey b_ = test_key(2);
};

TEST_F(StoreTest, AnEmptyStoreHoldsNothing) {
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(*store_->count_records(), 0);
  EXPECT_TRUE(store_->heads("q")->empty());
  auto after = store_->records_after("q", {}, 1'500'000);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->records.empty());
  EXPECT_FALSE(after->more);
}

TEST_F(StoreTest, TheDatabaseIsInWalModeWithTheRecordsTableAndIndex) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master ORDER BY name", -1, &stmt, nullptr), SQLITE_OK);
  std::vector<std::string> names;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The schema's table and index, and the store's own index of a quorvane's feeds.
  EXPECT_EQ(names, (std::vector<std::string>{"records", "records_by_kind", "records_by_quorvane",
                                             "sqlite_autoindex_records_1", "sqlite_autoindex_records_2"}));
  // Opening again runs the schema batch on the existing file without harm.
  reopen();
  reopen();
  EXPECT_EQ(*store_->count_records(), 0);
}

TEST_F(StoreTest, OwnAppendsStartAtOneAndLinkEachRecordToTheOneBefore) {
  auto first = store_->append_own(a_, "q", "value", "list/1", {{"t", "milk"}});
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->prev, "");
  EXPECT_EQ(first->by, a_.id_text());
  auto second = store_->append_own(a_, "q", "layout", "list/1", json::Value());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seq, 2);
  EXPECT_EQ(second->prev, first->id);
  EXPECT_TRUE(check_record(second->text, second->sig).ok());

  // Another quorvane is another feed.
  auto other = store_->append_own(a_, "", "type", "t", 1);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->seq, 1);

  EXPECT_EQ(*store_->heads("q"), (Heads{{a_.id_text(), 2}}));
  EXPECT_EQ(*store_->count_records(), 3);
  EXPECT_EQ(holdings(*store_, "q").fault, "");
}

TEST_F(StoreTest, AnAppendWithAnUnknownKindStoresNothingAndUsesUpNoSeq) {
  ASSERT_TRUE(store_->append_own(a_, "q", "value", "n", 1).ok());
  auto note = store_->append_own(a_, "q", "note", "n", 1);
  ASSERT_FALSE(note.ok());
  EXPECT_EQ(note.error().text, "no record kind note");
  auto big = store_->append_own(a_, "q", "value", "n", std::string(2'000'000, 'b'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text, "a record is at most 1024 KiB of text; this one is 1953 KiB");
  EXPECT_EQ(*store_->count_records(), 1);
  auto next = store_->append_own(a_, "q", "value", "n", 2);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->seq, 2);
}

TEST_F(StoreTest, AppendsGatheredTogetherAreStoredInOneGoEachWithItsOwnOutcome) {
  const OwnAppend batch[] = {{"q", "value", "n", 1},
                             {"q", "note", "n", 2},  // no such kind: refused alone
                             {"r", "value", "n", 3},
                             {"q", "value", "n", 4}};
  auto results = store_->append_own_durably(a_, batch);
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results[0].ok());
  EXPECT_EQ(results[0]->seq, 1);
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error().text, "no record kind note");
  ASSERT_TRUE(results[2].ok());
  EXPECT_EQ(results[2]->seq, 1);
  ASSERT_TRUE(results[3].ok());
  EXPECT_EQ(results[3]->seq, 2);
  EXPECT_EQ(results[3]->prev, results[0]->id);
  EXPECT_EQ(*store_->heads("q"), (Heads{{a_.id_text(), 2}}));
  EXPECT_EQ(*store_->count_records(), 3);
  // The next append, alone, goes on from the batch's end.
  auto next = store_->append_own(a_, "q", "value", "n", 5);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->seq, 3);
  EXPECT_EQ(holdings(*store_, "q").fault, "");
}

TEST_F(StoreTest, AnAppendFollowsOwnRecordsThatCameBackThroughAnIngest) {
  auto first = store_->append_own(a_, "q", "value", "n", 1);
  ASSERT_TRUE(first.ok());
  // Records 2 and 3 of this machine's own feed, written elsewhere with its key.
  EXPECT_EQ(ingest_ok(chain(a_, "q", 2, 3, first->id)).took, 2u);
  auto next = store_->append_own(a_, "q", "value", "n", 4);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next->seq, 4);
  EXPECT_EQ(holdings(*store_, "q").fault, "");
}

TEST_F(StoreTest, RacingAppendsNeverRepeatOrSkipASeq) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store_->append_own(a_, "q", "value", "t" + std::to_string(t), i).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto h = holdings(*store_, "q");
  EXPECT_EQ(h.fault, "");
  EXPECT_EQ(h.heads[a_.id_text()], kThreads * kEach);
}

TEST_F(StoreTest, IngestStoresAFeedFromItsFirstRecordWhateverTheOrderReceived) {
  auto feed = chain(b_, "q", 1, 3);
  auto r = ingest_ok({feed[2], feed[0], feed[1]});
  EXPECT_EQ(r.took, 3u);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_EQ(r.feeds, (Heads{{b_.id_text() + ":q", 3}}));
  EXPECT_EQ(holdings(*store_, "q").fault, "");

  // The same batch again changes nothing and counts nothing.
  auto again = ingest_ok({feed[2], feed[0], feed[1]});
  EXPECT_EQ(again.took, 0u);
  EXPECT_EQ(again.bad, 0u);
  EXPECT_TRUE(again.feeds.empty());
}

TEST_F(StoreTest, RecordsAfterAGapWaitWithoutCountingAsBad) {
  auto feed = chain(b_, "q", 1, 3);
  auto r = ingest_ok({feed[1], feed[2]});
  EXPECT_EQ(r.took, 0u);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_TRUE(r.feeds.empty());
  EXPECT_EQ(*store_->count_records(), 0);
  // They join once the first one has come.
  EXPECT_EQ(ingest_ok({feed[0]}).took, 1u);
  EXPECT_EQ(ingest_ok({feed[1], feed[2]}).took, 2u);
}

TEST_F(StoreTest, ASecondRecordForAHeldPositionIsBadAndTheHeldOneStays) {
  auto feed = chain(b_, "q", 1, 2);
  ingest_ok(feed);
  auto rival = chain(b_, "q", 2, 2, record_id(feed[0].text), 99);
  auto r = ingest_ok(rival);
  EXPECT_EQ(r.took, 0u);
  EXPECT_EQ(r.bad, 1u);
  auto after = store_->records_after("q", {{b_.id_text(), 1}}, 1'500'000);
  ASSERT_EQ(after->records.size(), 1u);
  EXPECT_EQ(after->records[0].text, feed[1].text);
}

TEST_F(StoreTest, ARecordWhosePrevDoesNotMatchTheFeedEndIsSkippedNotBad) {
  auto feed = chain(b_, "q", 1, 4);
  ingest_ok(feed);
  auto stray = chain(b_, "q", 5, 5, std::string(64, '0'));
  auto r = ingest_ok(stray);
  EXPECT_EQ(r.took, 0u);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_EQ(store_->heads("q")->at(b_.id_text()), 4);
}

TEST_F(StoreTest, ABadSignatureStopsItsFeedAtTheRecordBefore) {
  auto feed = chain(b_, "q", 1, 8);
  ingest_ok({feed.begin(), feed.begin() + 4});
  std::vector<SignedText> batch(feed.begin() + 4, feed.end());
  batch[3].sig[5] = batch[3].sig[5] == '0' ? '1' : '0';
  auto r = ingest_ok(batch);
  EXPECT_EQ(r.took, 3u);
  EXPECT_EQ(r.bad, 1u);
  EXPECT_EQ(r.feeds, (Heads{{b_.id_text() + ":q", 7}}));
}

TEST_F(StoreTest, EachFeedOfABatchIsReportedUnderItsLabel) {
  auto one = chain(a_, "q", 1, 2);
  auto two = chain(b_, "q", 1, 3);
  auto elsewhere = chain(b_, "", 1, 1);
  std::vector<SignedText> batch = {two[2], one[1], elsewhere[0], two[0], one[0], two[1], SignedText{"not json", "00"}};
  auto r = ingest_ok(batch);
  EXPECT_EQ(r.took, 6u);
  EXPECT_EQ(r.bad, 1u);
  EXPECT_EQ(r.feeds, (Heads{{a_.id_text() + ":q", 2}, {b_.id_text() + ":q", 3}, {b_.id_text() + ":", 1}}));
  EXPECT_EQ(*store_->heads(""), (Heads{{b_.id_text(), 1}}));
  EXPECT_EQ(holdings(*store_, "q").fault, "");
}

TEST_F(StoreTest, HeadsKeptInMemoryAreBoundedAndReadAgainRightAfterBeingDropped) {
  // Another machine's polls choose the quorvanes whose heads are read: only the most
  // recently used few stay in memory, and one dropped is read again from the database,
  // with whatever was stored while it was out.
  StoreOptions options;
  options.heads_cache_quorvanes = 2;
  reopen(options);
  const std::vector<std::string> ms = {"q0", "q1", "q2", "q3", "q4"};
  std::map<std::string, std::vector<SignedText>> feeds;
  for (const auto& m : ms) {
    feeds[m] = chain(b_, m, 1, 6);
    ingest_ok({feeds[m].begin(), feeds[m].begin() + 2});
    EXPECT_EQ(*store_->heads(m), (Heads{{b_.id_text(), 2}})) << m;
    EXPECT_LE(store_->cached_quorvanes(), 2u);
  }
  // "q4" and "q3" are held; "q0" was dropped. A use keeps "q3" and drops "q4".
  ingest_ok({feeds["q0"][2], feeds["q0"][3]});
  ASSERT_TRUE(store_->append_own(a_, "q1", "value", "n", json::Value(1)).ok());
  EXPECT_EQ(store_->heads("q3")->at(b_.id_text()), 2);
  ingest_ok({feeds["q4"][2]});
  const struct {
    const char* m;
    Heads heads;
  } cases[] = {
      {"q0", {{b_.id_text(), 4}}}, {"q1", {{a_.id_text(), 1}, {b_.id_text(), 2}}},
      {"q4", {{b_.id_text(), 3}}}, {"q3", {{b_.id_text(), 2}}},
      {"q2", {{b_.id_text(), 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*store_->heads(c.m), c.heads) << c.m;
    const auto h = holdings(*store_, c.m);
    EXPECT_EQ(h.fault, "") << c.m;
    EXPECT_EQ(h.heads, c.heads) << c.m;
    EXPECT_LE(store_->cached_quorvanes(), 2u);
  }
  // Held or not, a quorvane's end is where the next records join.
  ingest_ok({feeds["q0"][4], feeds["q0"][5]});
  EXPECT_EQ(store_->records_after("q0", {{b_.id_text(), 4}}, 1'500'000)->records.size(), 2u);
  EXPECT_EQ(store_->heads("q0")->at(b_.id_text()), 6);
}

TEST_F(StoreTest, ARecordHeldWithTheSameTextAndSignatureIsPassedOverWithoutACheck) {
  // A machine that serves records held already must not cost a signature check each
  // time. Shown with a row whose signature would not verify, planted as another program
  // would: served again byte for byte it is passed over; any other signature for the
  // same text is checked.
  auto feed = chain(b_, "q", 1, 2);
  ingest_ok({feed[0]});
  SignedText planted = feed[1];
  planted.sig[7] = planted.sig[7] == '0' ? '1' : '0';
  side_sql("INSERT INTO records (id, feed, m, seq, k, node, at, text, sig, got) VALUES ('" + record_id(planted.text) +
           "', '" + b_.id_text() + "', 'q', 2, 'value', 'node/2', 0, '" + planted.text + "', '" + planted.sig +
           "', 0)");
  reopen();
  SignedText upper = feed[0];
  std::transform(upper.sig.begin(), upper.sig.end(), upper.sig.begin(), ::toupper);
  SignedText forged = feed[0];
  forged.sig[9] = forged.sig[9] == '0' ? '1' : '0';
  // Ends given to the check (the heads a poll asked after) say which records to look up.
  const Heads at_two{{b_.id_text(), 2}}, none;
  const struct {
    const char* what;
    SignedText record;
    std::optional<std::string> only_m;
    std::uint64_t bad;
    const Heads* ends = nullptr;
  } cases[] = {
      {"held byte for byte, not checked again", planted, std::nullopt, 0},
      {"held byte for byte, for the followed quorvane", planted, "q", 0},
      {"held, but of another quorvane than the followed one", feed[0], "r", 1},
      {"the held text with its signature in upper case: checked, good", upper, std::nullopt, 0},
      {"the held text with another signature: checked, bad", forged, std::nullopt, 1},
      {"held byte for byte, at or below the ends given: not checked", planted, "q", 0, &at_two},
      {"held, past the ends given: checked, then passed over as held", feed[0], "q", 0, &none},
  };
  for (const auto& c : cases) {
    auto r = store_->store_checked(store_->check({c.record}, c.only_m, {}, c.ends));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->took, 0u) << c.what;
    EXPECT_EQ(r->bad, c.bad) << c.what;
  }
  EXPECT_EQ(*store_->heads("q"), (Heads{{b_.id_text(), 2}}));
}

// A follower checks one batch while the batch before it is stored. Each transaction reads
// its feeds' ends afresh, so batches checked in any order are stored as ingest would
// store them in the order they are handed to the store.
TEST_F(StoreTest, BatchesCheckedBeforeTheOnesBeforeThemAreStoredStoreInTheOrderGiven) {
  const auto feed = chain(b_, "q", 1, 6);
  const std::vector<SignedText> first(feed.begin(), feed.begin() + 3), second(feed.begin() + 3, feed.end());
  const Heads after_first{{b_.id_text(), 3}};
  const struct {
    const char* what;
    bool second_first;
    std::uint64_t took_first, took_second;  // as stored, in that order
  } cases[] = {
      {"in order: both stored", false, 3, 3},
      {"the later batch first: it waits after a gap, and is polled again", true, 0, 3},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    CheckedBatch one = store_->check(first, "q");
    CheckedBatch two = store_->check(second, "q", {}, &after_first);
    EXPECT_EQ(one.offered(), 3u);
    EXPECT_EQ(two.offered(), 3u);
    auto a = store_->store_checked(c.second_first ? std::move(two) : std::move(one));
    auto b = store_->store_checked(c.second_first ? std::move(one) : std::move(two));
    ASSERT_TRUE(a.ok() && b.ok()) << c.what;
    EXPECT_EQ(a->took, c.took_first) << c.what;
    EXPECT_EQ(b->took, c.took_second) << c.what;
    EXPECT_EQ(a->bad + b->bad, 0u) << c.what;
    EXPECT_EQ(*store_->heads("q"), (Heads{{b_.id_text(), c.second_first ? 3 : 6}})) << c.what;
  }
}

TEST_F(StoreTest, AnEmptyBatchReportsNothing) {
  auto r = ingest_ok({});
  EXPECT_EQ(r.took, 0u);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_TRUE(r.feeds.empty());
}

TEST_F(StoreTest, OneOrSeveralCheckThreadsGiveTheSameReport) {
  std::vector<SignedText> batch;
  for (std::uint8_t n = 10; n < 14; ++n) {
    auto f = chain(test_key(n), "q", 1, 30);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  for (std::size_t i = 0; i < batch.size(); i += 7) batch[i].text += " ";  // some fail their signature
  std::mt19937 rng(7);
  std::shuffle(batch.begin(), batch.end(), rng);

  std::vector<IngestReport> reports;
  for (unsigned threads : {1u, 3u}) {
    TearDown();
    SetUp();
    reopen(StoreOptions{threads});
    reports.push_back(ingest_ok(batch));
    EXPECT_EQ(holdings(*store_, "q").fault, "");
  }
  EXPECT_EQ(reports[0].took, reports[1].took);
  EXPECT_EQ(reports[0].bad, reports[1].bad);
  EXPECT_EQ(reports[0].feeds, reports[1].feeds);
  EXPECT_EQ(reports[0].bad, (batch.size() + 6) / 7);
}

TEST_F(StoreTest, ConcurrentIngestsAndAppendsKeepEveryChainWhole) {
  std::vector<std::vector<SignedText>> feeds;
  for (std::uint8_t n = 20; n < 24; ++n) feeds.push_back(chain(test_key(n), "q", 1, 60));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int round = 0; round < 10; ++round) {
        std::vector<SignedText> batch;
        for (auto& f : feeds) batch.insert(batch.end(), f.begin(), f.begin() + std::min<int>(60, 6 * (round + 1)));
        std::shuffle(batch.begin(), batch.end(), rng);
        ASSERT_TRUE(store_->ingest(batch).ok());
        ASSERT_TRUE(store_->append_own(a_, "q", "value", "n", round).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto h = holdings(*store_, "q");
  EXPECT_EQ(h.fault, "");
  for (std::uint8_t n = 20; n < 24; ++n) EXPECT_EQ(h.heads[test_key(n).id_text()], 60);
  EXPECT_EQ(h.heads[a_.id_text()], 30);
}

// Frames of the write-ahead log: a 24-byte header and a 4,096-byte page.
constexpr std::uintmax_t kLogFrameBytes = 24 + 4096;

TEST_F(StoreTest, TheLogIsCopiedBackIntoTheDatabaseWhileTheStoreIsOpen) {
  reopen(StoreOptions{.check_threads = 1, .checkpoint_pages = 20, .wal_limit_pages = 100});
  const auto initial = fs::file_size(db_path());
  auto feed = chain(b_, "q", 1, 200, "", 2000);
  EXPECT_EQ(ingest_ok(feed).took, 200u);
  // The checkpoint thread copies the log back soon after the commit.
  for (int i = 0; i < 500 && fs::file_size(db_path()) < initial + 400'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fs::file_size(db_path()), initial + 400'000);
  EXPECT_EQ(holdings(*store_, "q").heads[b_.id_text()], 200);
}

TEST_F(StoreTest, TheLogStaysBoundedThroughAnUnbrokenRunOfAppends) {
  reopen(StoreOptions{.check_threads = 1, .checkpoint_pages = 20, .wal_limit_pages = 100});
  // Each append writes a few pages; unbounded, the log would reach thousands.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(store_->append_own(a_, "q", "value", "n", i).ok());
  EXPECT_LT(fs::file_size(home_ / "feeds.sqlite-wal"), 200 * kLogFrameBytes);
  EXPECT_EQ(holdings(*store_, "q").heads[a_.id_text()], 600);
}

TEST_F(StoreTest, TheLogStaysBoundedThroughAnUnbrokenRunOfLargeCommits) {
  reopen(StoreOptions{.check_threads = 1, .checkpoint_pages = 20, .wal_limit_pages = 100});
  // Each commit writes more pages than the thread's mark, and the next begins at once:
  // the thread copies the log back while the next commit is under way, so the log can
  // start afresh only when a commit copies it back itself.
  const std::vector<OwnAppend> batch(30, OwnAppend{"q", "value", "n", std::string(1000, 'x')});
  for (int i = 0; i < 300; ++i) {
    for (auto& r : store_->append_own_durably(a_, batch)) ASSERT_TRUE(r.ok()) << r.error().text;
  }
  // A commit writes 20 to 60 pages here: the log holds the limit and a commit or two,
  // where unbounded it would hold all 300 commits.
  const auto log = fs::file_size(home_ / "feeds.sqlite-wal");
  std::printf("the log at most %ju frames\n", log / kLogFrameBytes);
  EXPECT_LT(log, 300 * kLogFrameBytes);
  EXPECT_EQ(holdings(*store_, "q").heads[a_.id_text()], 9000);
}

TEST_F(StoreTest, AnAnswerKeepsToItsBudgetButAlwaysCarriesOneRecord) {
  // Feed a: records of about 600,000, 600,000 and 400,000 bytes; feed b: one small.
  const MachineKey& a = a_;
  std::vector<SignedText> big;
  std::string prev;
  for (std::size_t size : {600'000u, 600'000u, 400'000u}) {
    auto r = chain(a, "q", static_cast<std::int64_t>(big.size()) + 1, static_cast<std::int64_t>(big.size()) + 1, prev,
                   size - 300);
    prev = record_id(r[0].text);
    big.push_back(r[0]);
  }
  auto small = chain(b_, "q", 1, 1);
  ingest_ok(big);
  ingest_ok(small);

  // Whichever feed is visited first, the answer holds the two large records and the
  // small one: the third large record would pass the budget.
  auto answer = store_->records_after("q", {}, 1'500'000);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->more);
  std::vector<std::string> texts;
  for (auto& r : answer->records) texts.push_back(r.text);
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = {big[0].text, big[1].text, small[0].text};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);

  // A budget smaller than any record still carries the first one.
  auto tiny = store_->records_after("q", {{b_.id_text(), 1}}, 10);
  ASSERT_EQ(tiny->records.size(), 1u);
  EXPECT_EQ(tiny->records[0].text, big[0].text);
  EXPECT_EQ(tiny->records[0].sig, big[0].sig);
  EXPECT_TRUE(tiny->more);
}

TEST_F(StoreTest, AnAnswerStartsAfterThePositionsTheAskerHas) {
  auto feed = chain(b_, "q", 1, 3);
  ingest_ok(feed);
  struct Case {
    Heads have;
    std::size_t count;
  };
  const Case cases[] = {
      {{}, 3},
      {{{b_.id_text(), -5}}, 3},
      {{{b_.id_text(), 0}}, 3},
      {{{b_.id_text(), 2}}, 1},
      {{{b_.id_text(), 3}}, 0},
      {{{b_.id_text(), 90}}, 0},
      {{{a_.id_text(), 2}}, 3},
  };
  for (const Case& c : cases) {
    auto answer = store_->records_after("q", c.have, 1'500'000);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->records.size(), c.count);
    EXPECT_FALSE(answer->more);
    if (c.count > 0) {
      EXPECT_EQ(answer->records.back().text, feed[2].text);
    }
  }
  EXPECT_TRUE(store_->records_after("other", {}, 1'500'000)->records.empty());

  // Visited as it is read: the heads first, once, then the same records.
  std::vector<std::string> order;
  auto more = store_->visit_after(
      "q", {{b_.id_text(), 1}}, 1'500'000,
      [&](const std::map<std::string, std::int64_t>& heads) {
        order.push_back("heads " + std::to_string(heads.at(b_.id_text())));
      },
      [&](std::string_view text, std::string_view sig) {
        order.push_back(std::string(text) + " " + std::string(sig));
      });
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
  EXPECT_EQ(order, (std::vector<std::string>{"heads 3", feed[1].text + " " + feed[1].sig,
                                             feed[2].text + " " + feed[2].sig}));
}

TEST_F(StoreTest, ADatabaseErrorInTheMiddleOfABatchStoresNoneOfIt) {
  ingest_ok(chain(a_, "q", 1, 1));
  EXPECT_EQ(*store_->count_records(), 1);  // counted now, and kept through what follows
  side_sql(
      "CREATE TRIGGER third BEFORE INSERT ON records WHEN NEW.seq = 3 "
      "BEGIN SELECT RAISE(ABORT, 'the disk refused the third record'); END;");
  auto feed = chain(b_, "q", 1, 5);
  auto r = store_->ingest(feed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the disk refused the third record");
  EXPECT_EQ(*store_->count_records(), 1);

  // An own append that fails the same way stores nothing, and the next one takes its seq.
  ASSERT_TRUE(store_->append_own(a_, "q", "value", "n", 2).ok());
  auto refused = store_->append_own(a_, "q", "value", "n", 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the disk refused the third record");

  // The store goes on working once the fault is gone.
  side_sql("DROP TRIGGER third;");
  EXPECT_EQ(ingest_ok(feed).took, 5u);
  EXPECT_EQ(store_->append_own(a_, "q", "value", "n", 3)->seq, 3);
  EXPECT_EQ(holdings(*store_, "q").fault, "");
  EXPECT_EQ(*store_->count_records(), 3 + 5);
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  store_.reset();
  const std::string junk(5000, 'j');
  for (const char* name : {"feeds.sqlite", "feeds.sqlite-wal", "feeds.sqlite-shm"}) fs::remove(home_ / name);
  std::ofstream(db_path(), std::ios::binary) << junk;
  auto s = open_store(home_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "file is not a database");
  EXPECT_EQ(quorvane::testing::read_file(db_path()), junk);

  // A home that cannot hold the file at all.
  auto missing = open_store(home_ / "no" / "such" / "dir");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "unable to open database file");
}

// Runs `body` in a child process as a user that may not write the store, and returns
// the child's report: the first failure's text, or "ok".
std::string as_reader(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string report = body();
    if (write(fds[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return report;
}

TEST_F(StoreTest, AReadOnlyStoreGivesSqlitesErrorAndLosesNothing) {
  auto feed = chain(b_, "q", 1, 3);
  ingest_ok(feed);
  store_.reset();  // no helper threads across the fork; the log is checkpointed away
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const std::string report = as_reader([&]() -> std::string {
    auto s = open_store(home_, StoreOptions{1});
    if (!s) return s.error().text;
    auto more = (*s)->ingest(chain(b_, "q", 4, 4, record_id(feed[2].text)));
    if (!more) return more.error().text;
    auto own = (*s)->append_own(a_, "q", "value", "n", 1);
    if (!own) return own.error().text;
    return "ok";
  });
  EXPECT_NE(report, "ok");
  EXPECT_NE(report, "child failed");
  EXPECT_NE(report.find("readonly"), std::string::npos) << report;
  std::printf("read-only store: \"%s\"\n", report.c_str());

  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write);
  reopen();
  auto h = holdings(*store_, "q");
  EXPECT_EQ(h.fault, "");
  EXPECT_EQ(h.heads[b_.id_text()], 3);
}

TEST_F(StoreTest, AFullDiskGivesSqlitesErrorAndLosesNothing) {
  auto feed = chain(b_, "q", 1, 300, "", 1000);
  ingest_ok({feed.begin(), feed.begin() + 20});
  ASSERT_TRUE(store_->append_own(a_, "q", "value", "n", 1).ok());
  EXPECT_EQ(*store_->count_records(), 21);  // counted now, and kept through what follows

  // Let the files grow only a little past their present size.
  std::uintmax_t largest = 0;
  for (const char* name : {"feeds.sqlite", "feeds.sqlite-wal"}) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(home_ / name, ec);
    if (!ec) largest = std::max(largest, size);
  }
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = largest + 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store_->ingest({feed.begin() + 20, feed.end()});
  auto own = store_->append_own(a_, "q", "value", "n", std::string(100'000, 'x'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text.empty());
  ASSERT_FALSE(own.ok());
  EXPECT_FALSE(own.error().text.empty());
  std::printf("full disk: ingest \"%s\", append \"%s\"\n", r.error().text.c_str(), own.error().text.c_str());

  auto h = holdings(*store_, "q");
  EXPECT_EQ(h.fault, "");
  EXPECT_EQ(h.heads[b_.id_text()], 20);
  EXPECT_EQ(h.heads[a_.id_text()], 1);
  EXPECT_EQ(*store_->count_records(), 21);
  reopen();
  h = holdings(*store_, "q");
  EXPECT_EQ(h.heads[b_.id_text()], 20);
  EXPECT_EQ(ingest_ok({feed.begin() + 20, feed.end()}).took, 280u);
  EXPECT_EQ(*store_->count_records(), 301);
}

}  // namespace
}  // namespace quorvane
