// The heads of a quorvane and the store's record count are found by index seeks and
// then kept in memory by every append and ingest. These tests hold them against what
// the records themselves say (MAX(seq) per feed and COUNT(*), read through a connection
// of their own): in a new store, which has records_by_quorvane, and in an older one
// made without it; while the store is warm (everything already counted and cached), and
// after it opens afresh; and show that each query that finds them is a seek.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/read_queries.h"
#include "store/store.h"
#include "support/store_chains.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::chain;
using testing::test_key;
using Heads = std::map<std::string, std::int64_t>;

// Runs `sql` on a connection of its own and gives each row's columns as texts.
std::vector<std::vector<std::string>> rows_of(const fs::path& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text == nullptr ? "" : text);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class StoreScale : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-scale-XXXXXX";
    home_ = mkdtemp(tmpl);
    reopen();
    // One record, so that a store made without the index does not get it on opening.
    ASSERT_TRUE(store_->append_own(a_, "seed", "value", "n", json::Value(1)).ok());
    if (!GetParam()) {
      store_.reset();
      rows_of(db_path(), std::string("DROP INDEX ") + kQuorvaneIndexName);
      reopen();
    }
    ASSERT_EQ(store_->indexed_by_quorvane(), GetParam());
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  void reopen() {
    store_.reset();
    auto s = open_store(home_, StoreOptions{1});
    ASSERT_TRUE(s.ok()) << s.error().text;
    store_ = std::move(*s);
  }
  fs::path db_path() const { return home_ / "feeds.sqlite"; }

  // What the records say: the heads of every quorvane, and their number.
  std::map<std::string, Heads> true_heads() {
    std::map<std::string, Heads> heads;
    for (const auto& row : rows_of(db_path(), "SELECT m, feed, MAX(seq) FROM records GROUP BY m, feed")) {
      heads[row[0]][row[1]] = std::stoll(row[2]);
    }
    return heads;
  }
  std::int64_t true_count() { return std::stoll(rows_of(db_path(), "SELECT COUNT(*) FROM records")[0][0]); }

  // The store's heads of each of `quorvanes` and its count equal the records'.
  void agrees(const std::vector<std::string>& quorvanes, const std::string& when) {
    const auto truth = true_heads();
    for (const std::string& m : quorvanes) {
      auto heads = store_->heads(m);
      ASSERT_TRUE(heads.ok()) << heads.error().text;
      const auto it = truth.find(m);
      EXPECT_EQ(*heads, it == truth.end() ? Heads{} : it->second) << "heads of \"" << m << "\" " << when;
    }
    auto count = store_->count_records();
    ASSERT_TRUE(count.ok()) << count.error().text;
    EXPECT_EQ(*count, true_count()) << when;
  }

  fs::path home_;
  std::unique_ptr<Store> store_;
  MachineKey a_ = test_key(1), b_ = test_key(2), c_ = test_key(3);
};

TEST_P(StoreScale, HeadsAndCountFollowAppendsAndIngestsBadRecordsIncluded) {
  const std::vector<std::string> quorvanes = {"", "q", "r", "seed", "none"};
  const auto b_q = chain(b_, "q", 1, 12);
  auto forged = chain(b_, "q", 6, 8, record_id(b_q[4].text));
  forged[2].sig[0] = forged[2].sig[0] == '0' ? '1' : '0';  // seq 8 fails its signature
  const auto other_seq3 = chain(b_, "q", 3, 3, record_id(b_q[1].text), 40);  // a second record for a held seq
  const auto wrong_prev = chain(b_, "q", 8, 8, record_id(b_q[0].text));      // prev is not seq 7's id
  const auto c_gap = chain(c_, "r", 2, 3);                                     // nothing of c before seq 2
  const auto c_r = chain(c_, "r", 1, 3);
  const auto a_back = chain(a_, "", 1, 2);  // a's own feed in "", as another machine serves it

  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const auto ingest = [&](std::vector<SignedText> batch, std::uint64_t took, std::uint64_t bad) {
    auto report = store_->ingest(std::move(batch));
    ASSERT_TRUE(report.ok()) << report.error().text;
    EXPECT_EQ(report->took, took);
    EXPECT_EQ(report->bad, bad);
  };
  const std::vector<Step> steps = {
      {"after appends in two quorvanes, the empty one included",
       [&] {
         for (const char* m : {"q", "q", "", "q"}) ASSERT_TRUE(store_->append_own(a_, m, "value", "n", 1).ok());
       }},
      {"after an ingest of five", [&] { ingest({b_q.begin(), b_q.begin() + 5}, 5, 0); }},
      {"after an ingest whose last record is forged", [&] { ingest(forged, 2, 1); }},
      {"after a second record for a held seq, one with a wrong prev, and a gap",
       [&] { ingest({other_seq3[0], wrong_prev[0], c_gap[0], c_gap[1]}, 0, 1); }},
      {"after an ingest of two feeds out of order", [&] { ingest({c_r[2], b_q[8], c_r[0], b_q[7], c_r[1]}, 5, 0); }},
      {"after this machine's own records come back held and new",
       [&] {
         // a_'s feed in "" holds one record; a_back's seq 1 differs from it (another body)
         ingest(a_back, 0, 1);
       }},
      {"after durable appends", [&] {
         const std::vector<OwnAppend> appends = {{"r", "value", "n", 1}, {"r", "note", "n", 1}, {"q", "value", "n", 2}};
         const auto results = store_->append_own_durably(a_, appends);
         EXPECT_TRUE(results[0].ok());
         EXPECT_FALSE(results[1].ok());  // no such kind: nothing stored for it
         EXPECT_TRUE(results[2].ok());
       }},
  };
  agrees(quorvanes, "at the start");  // counts and caches everything: later steps keep them
  for (const Step& step : steps) {
    step.run();
    agrees(quorvanes, step.what);
    if (HasFatalFailure()) return;
  }
  reopen();
  agrees(quorvanes, "after opening afresh");
  EXPECT_EQ(store_->indexed_by_quorvane(), GetParam()) << "opening neither makes nor loses the index";
}

TEST_P(StoreScale, ACountTakenFirstAfterOpeningIsTheRecords) {
  ASSERT_TRUE(store_->ingest(chain(b_, "q", 1, 30)).ok());
  ASSERT_TRUE(store_->ingest(chain(c_, "q", 1, 7)).ok());
  ASSERT_TRUE(store_->ingest(chain(c_, "", 1, 4)).ok());
  reopen();
  EXPECT_EQ(*store_->count_records(), 1 + 30 + 7 + 4);
  EXPECT_EQ(*store_->heads("q"), (Heads{{b_.id_text(), 30}, {c_.id_text(), 7}}));
  EXPECT_EQ(*store_->heads(""), (Heads{{c_.id_text(), 4}}));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheQuorvaneIndex, StoreScale, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "New" : "Older"; });

TEST(StoreScaleIndex, AnEmptyStoreWithoutTheIndexGetsItAndAFilledOneIsLeftAsItIs) {
  char tmpl[] = "/tmp/vesk-scale-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& row : rows_of(home / "feeds.sqlite", "SELECT name FROM sqlite_schema WHERE type = 'index' "
                                                          "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
      out.push_back(row[0]);
    }
    return out;
  };
  const std::vector<std::string> both = {"records_by_kind", "records_by_quorvane"};
  const std::vector<std::string> schema_only = {"records_by_kind"};
  {
    auto store = open_store(home);
    ASSERT_TRUE(store.ok());
  }
  EXPECT_EQ(names(), both);
  rows_of(home / "feeds.sqlite", std::string("DROP INDEX ") + kQuorvaneIndexName);
  {
    auto store = open_store(home);
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE((*store)->indexed_by_quorvane());
    ASSERT_TRUE((*store)->append_own(test_key(1), "q", "value", "n", 1).ok());
  }
  EXPECT_EQ(names(), both);
  rows_of(home / "feeds.sqlite", std::string("DROP INDEX ") + kQuorvaneIndexName);
  {
    auto store = open_store(home);
    ASSERT_TRUE(store.ok());
    EXPECT_FALSE((*store)->indexed_by_quorvane());
  }
  EXPECT_EQ(names(), schema_only) << "opening a store that holds records does not build the index";
  std::error_code ec;
  fs::remove_all(home, ec);
}

// How SQLite runs each query of the heads and the count: every one a seek, none a scan
// of a quorvane's or the store's records.
TEST(StoreScaleIndex, HeadsAndCountAreFoundBySeeks) {
  char tmpl[] = "/tmp/vesk-scale-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  { ASSERT_TRUE(open_store(home).ok()); }
  const auto plan = [&](const char* sql) {
    std::string text;
    for (const auto& row : rows_of(home / "feeds.sqlite", std::string("EXPLAIN QUERY PLAN ") + sql)) text += row[3];
    return text;
  };
  const std::pair<const char*, const char*> cases[] = {
      {kNextFeedInQuorvane, "SEARCH records USING COVERING INDEX records_by_quorvane (m=? AND feed>?)"},
      {kNextFeed, "SEARCH records USING COVERING INDEX sqlite_autoindex_records_2 (feed>?)"},
      {kFirstQuorvaneOfFeed, "SEARCH records USING COVERING INDEX sqlite_autoindex_records_2 (feed=?)"},
      {kNextQuorvaneOfFeed, "SEARCH records USING COVERING INDEX sqlite_autoindex_records_2 (feed=? AND m>?)"},
      {kFeedHead, "SEARCH records USING COVERING INDEX records_by_quorvane (m=? AND feed=?)"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(plan(sql), expected) << sql;
  // An older store, without records_by_quorvane, finds a feed's head in the other.
  rows_of(home / "feeds.sqlite", std::string("DROP INDEX ") + kQuorvaneIndexName);
  EXPECT_EQ(plan(kFeedHead), "SEARCH records USING COVERING INDEX sqlite_autoindex_records_2 (feed=? AND m=?)");
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace quorvane
