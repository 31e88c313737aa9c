// Reading the records of a quorvane page by page (Store::read_page): order, filters,
// page limits, and the index seeks that keep a page's cost to its own size.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store/read_queries.h"
#include "store/store.h"
#include "support/store_chains.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::chain;
using quorvane::testing::test_key;
using Position = std::pair<std::string, std::int64_t>;

// Fixture that gives each test a store in its own temporary directory, filled with the same twelve
// records of "q" in three feeds and three more under "other". Tests describe what they want as a
// ReadQuery and either look at a single page or let read_all follow the pages to the end. Expected
// results are lists of (feed, seq) pairs built by feed(), so a comparison checks both which
// records came back and their order.
class StoreRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-read-XXXXXX";
    home_ = mkdtemp(tmpl);
    auto s = open_store(home_, {});
    ASSERT_TRUE(s.ok()) << s.error().text;
    store_ = std::move(*s);
    // Two copied feeds of "q" (kind "value", node "node/<seq>"), one of another
    // quorvane, and this machine's own feed of "q" with other kinds.
    for (auto batch : {chain(a_, "q", 1, 5), chain(b_, "q", 1, 4), chain(a_, "other", 1, 3)}) {
      ASSERT_TRUE(store_->ingest(std::move(batch)).ok());
    }
    // The order fixes the sequence numbers tests rely on: "type" is 1, "layout" 2 and "type" again
    // 3, all on node "t".
    for (const char* k : {"type", "layout", "type"}) ASSERT_TRUE(store_->append_own(own_, "q", k, "t", k).ok());
  }
  void TearDown() override {
    // The store is closed before its directory is deleted under it.
    store_.reset();
    fs::remove_all(home_);
  }

  // Every page from the start; the positions read, and the pages it took.
  std::pair<std::vector<Position>, int> read_all(ReadQuery q) {
    std::vector<Position> seen;
    int pages = 0;
    for (;;) {
      auto page = store_->read_page(q);
      EXPECT_TRUE(page.ok()) << page.error().text;
      // The cap turns a next position that fails to advance into a failed comparison instead of an
      // endless loop.
      if (!page || ++pages > 1000) break;
      EXPECT_LE(page->records.size(), q.limit);
      for (const auto& r : page->records) seen.emplace_back(r.feed, r.seq);
      // An absent next position ends the reading, not an empty page: a filtered page may hold no
      // records and still have more rows behind it.
      if (!page->next) break;
      // The position is exclusive, so the next page begins with the record following it.
      q.after = *page->next;
    }
    return {seen, pages};
  }

  // Both ends are included: feed(a_, 1, 3) gives sequence numbers 1, 2 and 3.
  static std::vector<Position> feed(const MachineKey& key, std::int64_t from, std::int64_t to) {
    std::vector<Position> out;
    for (std::int64_t seq = from; seq <= to; ++seq) out.emplace_back(key.id_text(), seq);
    return out;
  }

  fs::path home_;
  std::unique_ptr<Store> store_;
  MachineKey a_ = test_key(1), b_ = test_key(2), own_ = test_key(3);
};

TEST_F(StoreRead, PagesTogetherHoldEachRecordOnceInFeedThenSeqOrder) {
  std::vector<Position> all;
  for (auto part : {feed(a_, 1, 5), feed(b_, 1, 4), feed(own_, 1, 3)}) all.insert(all.end(), part.begin(), part.end());
  // Feeds are ordered by the text of their ids, which need not follow the order of the keys, so
  // the expected list is sorted the same way.
  std::sort(all.begin(), all.end());
  for (std::size_t limit : {1, 2, 5, 12, 100}) {
    ReadQuery q{.m = "q", .limit = limit, .byte_limit = 1 << 20, .examine_limit = 10 * limit + 64};
    auto [seen, pages] = read_all(q);
    EXPECT_EQ(seen, all) << "limit " << limit;
    // The rounded-up quotient plus one spare page, for a last page that comes out full and is
    // followed by an empty one. With 12 records, limit 5 allows 3 + 1 pages and limit 12 allows 1
    // + 1.
    EXPECT_LE(pages, static_cast<int>((all.size() + limit - 1) / limit) + 1) << "limit " << limit;
  }

  // A record carries its stored columns and texts.
  auto page = store_->read_page(ReadQuery{.m = "q", .feed = own_.id_text(), .limit = 1, .examine_limit = 74});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->records.size(), 1u);
  const StoredRecord& r = page->records[0];
  // Id and time are derived again from the text and signature, so the stored columns are compared
  // with the record itself.
  auto checked = check_record(r.text, r.sig);
  ASSERT_TRUE(checked.ok()) << checked.error().text;
  EXPECT_EQ(r.id, checked->id);
  EXPECT_EQ(r.feed, own_.id_text());
  EXPECT_EQ(r.seq, 1);
  EXPECT_EQ(r.k, "type");
  EXPECT_EQ(r.node, "t");
  EXPECT_EQ(r.at, checked->at);
  ASSERT_TRUE(page->next.has_value());
  EXPECT_EQ(page->next->feed, own_.id_text());
  EXPECT_EQ(page->next->seq, 1);
}

TEST_F(StoreRead, FiltersNarrowToAKindANodeOrAFeed) {
  const std::string own = own_.id_text();
  struct Case {
    const char* what;
    ReadQuery q;
    std::vector<Position> expected;
  };
  std::vector<Position> values = feed(a_, 1, 5);
  for (auto p : feed(b_, 1, 4)) values.push_back(p);
  std::sort(values.begin(), values.end());
  const std::vector<Case> cases = {
      {"kind", {.m = "q", .k = "value"}, values},
      {"kind and node", {.m = "q", .k = "type", .node = "t"}, {{own, 1}, {own, 3}}},
      {"kind and a node it lacks", {.m = "q", .k = "type", .node = "x"}, {}},
      {"kind alone", {.m = "q", .k = "layout"}, {{own, 2}}},
      {"feed", {.m = "q", .feed = b_.id_text()}, feed(b_, 1, 4)},
      {"feed and kind", {.m = "q", .k = "value", .feed = a_.id_text(), .node = "node/2"}, {{a_.id_text(), 2}}},
      {"unknown feed", {.m = "q", .feed = std::string(64, 'f')}, {}},
      {"another quorvane", {.m = "other"}, feed(a_, 1, 3)},
      {"no such quorvane", {.m = "none"}, {}},
  };
  for (Case c : cases) {
    // Two records to a page make the longer results cross page boundaries: the nine "value"
    // records need at least five pages.
    c.q.limit = 2;
    c.q.byte_limit = 1 << 20;
    c.q.examine_limit = 84;
    EXPECT_EQ(read_all(c.q).first, c.expected) << c.what;
  }
}

TEST_F(StoreRead, AStartInTheMiddleOfAFeedOrPastItsEndGoesOnFromThere) {
  auto [seen, pages] =
      read_all(ReadQuery{.m = "q", .after = {a_.id_text(), 3}, .limit = 100, .byte_limit = 1 << 20, .examine_limit = 2000});
  // Only the first two positions are checked, because which feeds come after this one depends on
  // how the ids sort.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], Position(a_.id_text(), 4));
  EXPECT_EQ(seen[1], Position(a_.id_text(), 5));
  // The end of the last page is where newer records will be found.
  auto last = store_->read_page(ReadQuery{.m = "q", .feed = own_.id_text(), .limit = 100, .examine_limit = 2000});
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->next.has_value());
  // SetUp left this feed at 3, so the new record becomes 4 and a reader resuming after 3 finds
  // just that one.
  ASSERT_TRUE(store_->append_own(own_, "q", "value", "t", 4).ok());
  auto newer = store_->read_page(
      ReadQuery{.m = "q", .feed = own_.id_text(), .after = {own_.id_text(), 3}, .limit = 100, .examine_limit = 2000});
  ASSERT_TRUE(newer.ok());
  ASSERT_EQ(newer->records.size(), 1u);
  EXPECT_EQ(newer->records[0].seq, 4);
}

TEST_F(StoreRead, APageKeepsToItsBytesButAlwaysCarriesOneRecord) {
  std::size_t one = 0;
  {
    auto first = store_->read_page(ReadQuery{.m = "q", .limit = 1, .examine_limit = 74});
    ASSERT_TRUE(first.ok());
    one = first->records.at(0).text.size();
  }
  // In turn: less than any record, exactly the first record, and room for about two. None can hold
  // all twelve, so a next position is expected each time.
  for (std::size_t bytes : {std::size_t{1}, one, 2 * one + 1}) {
    auto page = store_->read_page(ReadQuery{.m = "q", .limit = 100, .byte_limit = bytes, .examine_limit = 2000});
    ASSERT_TRUE(page.ok());
    std::size_t total = 0;
    for (const auto& r : page->records) total += r.text.size();
    EXPECT_GE(page->records.size(), 1u);
    EXPECT_TRUE(page->records.size() == 1 || total <= bytes) << bytes;
    EXPECT_TRUE(page->next.has_value());
  }
}

TEST_F(StoreRead, AFilterThatPassesOverManyRecordsGivesShortPagesNotALongScan) {
  std::vector<OwnAppend> many(300, OwnAppend{"q", "value", "n", 1});
  // The only match sits at 301, behind 300 records the filter must pass over.
  many.push_back(OwnAppend{"q", "layout", "n", 2});
  const MachineKey writer = test_key(4);
  for (const auto& r : store_->append_own_durably(writer, many)) ASSERT_TRUE(r.ok());
  ReadQuery q{.m = "q", .k = "layout", .feed = writer.id_text(), .limit = 5, .byte_limit = 1 << 20,
              .examine_limit = 20};
  auto [seen, pages] = read_all(q);
  EXPECT_EQ(seen, (std::vector<Position>{{writer.id_text(), 301}}));
  // At 20 rows a page, 301 rows take at least 15 pages, most of them without a record.
  EXPECT_GE(pages, 301 / 20) << "each page looked at no more than its limit of rows";
}

TEST_F(StoreRead, EachQueryEntersItsFeedByAnIndexSeek) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "feeds.sqlite").c_str(), &db), SQLITE_OK);
  auto plan = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &stmt, nullptr),
              SQLITE_OK);
    // Column 3 holds the plan's description. Rows are joined, so an extra step such as a separate
    // sort would also break the exact comparison.
    std::string text;
    while (sqlite3_step(stmt) == SQLITE_ROW) text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    sqlite3_finalize(stmt);
    return text;
  };
  // A new store has two indexes that seek to a feed's seq alike, and SQLite picks one.
  EXPECT_EQ(plan(kReadFeed), "SEARCH records USING INDEX records_by_quorvane (m=? AND feed=? AND seq>?)");
  // With equality on the four leading columns, seq is the only range, and rows leave the index
  // already in seq order.
  EXPECT_EQ(plan(kReadKind),
            "SEARCH records USING INDEX records_by_kind (m=? AND k=? AND node=? AND feed=? AND seq>?)");
  sqlite3_close(db);
}

}  // namespace
}  // namespace quorvane
