// The store's parts on their own, on bare SQLite connections: the checkpoint thread
// (each of its two ways of copying the log back, and stopping while it copies) and the
// file layer that gathers the write-ahead log's writes (a commit's frames reach the
// log whole, in order and in few writes, and pages written before the commit read
// back).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "store/checkpointer.h"
#include "store/wal_writes.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr int kPageBytes = 4096;
// A frame of the write-ahead log: a 24-byte header and a page.
constexpr std::uintmax_t kFrameBytes = 24 + kPageBytes;

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/vesk-store-parts-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

Db open_db(const fs::path& file, const char* vfs = nullptr) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
  return Db(db);
}

void sql(sqlite3* db, const std::string& text) {
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << text << ": " << (msg ? msg : "");
  sqlite3_free(msg);
}

std::string one_text(sqlite3* db, const char* text) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  EXPECT_EQ(sqlite3_prepare_v2(db, text, -1, &stmt, nullptr), SQLITE_OK) << text;
  if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

std::int64_t one_int(sqlite3* db, const char* text) { return std::stoll(one_text(db, text)); }

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

fs::path log_of(const fs::path& file) { return file.string() + "-wal"; }

// Row i of table t: its number and a text of `bytes` letters that only it has.
std::string row_text(int i, int bytes) {
  return std::to_string(i) + ":" + std::string(static_cast<std::size_t>(bytes), static_cast<char>('a' + i % 26));
}

// Inserts rows first .. first + count - 1 in one transaction.
void insert_rows(sqlite3* db, int first, int count, int bytes) {
  sql(db, "BEGIN");
  for (int i = first; i < first + count; ++i)
    sql(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", '" + row_text(i, bytes) + "')");
  sql(db, "COMMIT");
}

// Rows 1 .. count of table t, each with its own text, and nothing else.
void expect_rows(sqlite3* db, int count, int bytes) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT i, x FROM t ORDER BY i", -1, &stmt, nullptr), SQLITE_OK);
  int seen = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++seen;
    EXPECT_EQ(sqlite3_column_int(stmt, 0), seen);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), row_text(seen, bytes)) << "row " << seen;
  }
  sqlite3_finalize(stmt);
  EXPECT_EQ(seen, count);
}

// A database in WAL mode with table t, as the store sets up its own.
Db open_table(const fs::path& file, const char* vfs = nullptr) {
  Db db = open_db(file, vfs);
  sql(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (i INTEGER PRIMARY KEY, x TEXT)");
  return db;
}

template <typename Done>
bool wait_until(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

constexpr int kNever = 1'000'000;  // pages no test's log reaches

TEST(Checkpointer, ACommitPastTheMarkHasTheThreadCopyTheLogBack) {
  Dir dir;
  const fs::path file = dir.path() / "t.sqlite";
  Db db = open_table(file);
  auto checkpointer = Checkpointer::start(db.get(), file.string(), 16, kNever);
  ASSERT_NE(checkpointer, nullptr);
  insert_rows(db.get(), 1, 64, 3000);
  // No commit follows: only the thread can bring the database file up to date.
  const auto whole = static_cast<std::uintmax_t>(one_int(db.get(), "PRAGMA page_count")) * kPageBytes;
  EXPECT_TRUE(wait_until([&] { return size_of(file) == whole; })) << size_of(file) << " of " << whole << " bytes";
  checkpointer.reset();
  expect_rows(db.get(), 64, 3000);
}

TEST(Checkpointer, ALogPastItsLimitIsCopiedBackByTheCommitThatFindsIt) {
  Dir dir;
  const fs::path file = dir.path() / "t.sqlite";
  Db db = open_table(file);
  // The thread is never woken, so the log starts afresh only when a commit copies it.
  auto checkpointer = Checkpointer::start(db.get(), file.string(), kNever, 32);
  ASSERT_NE(checkpointer, nullptr);
  for (int i = 1; i <= 300; ++i) insert_rows(db.get(), i, 1, 3000);
  // Each commit writes a few frames; unbounded, the log would hold some 600.
  EXPECT_LT(size_of(log_of(file)), 48 * kFrameBytes);
  checkpointer.reset();
  expect_rows(db.get(), 300, 3000);
  EXPECT_EQ(one_text(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST(Checkpointer, ClosingStopsTheThreadEvenWhileItCopies) {
  Dir dir;
  const fs::path file = dir.path() / "t.sqlite";
  Db db = open_table(file);
  int rows = 0;
  for (int round = 0; round < 8; ++round) {
    auto checkpointer = Checkpointer::start(db.get(), file.string(), 16, kNever);
    ASSERT_NE(checkpointer, nullptr);
    insert_rows(db.get(), rows + 1, 256, 3000);  // about 1 MB for the thread to copy
    rows += 256;
    std::this_thread::sleep_for(std::chrono::milliseconds(round));  // at several points of the copy
    checkpointer.reset();
    // The connection commits on without its hook, and nothing was lost or torn.
    insert_rows(db.get(), rows + 1, 64, 3000);
    rows += 64;
    EXPECT_EQ(one_int(db.get(), "SELECT COUNT(*) FROM t"), rows);
  }
  EXPECT_EQ(one_text(db.get(), "PRAGMA integrity_check"), "ok");
  db.reset();
  Db again = open_db(file);
  expect_rows(again.get(), rows, 3000);
}

// System calls that wrote, by this process; none when the kernel does not count
// them, or when the address sanitizer makes writes of its own among the layer's.
std::optional<std::int64_t> writes_so_far() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return std::nullopt;
#endif
#endif
  std::ifstream in("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (in >> name >> value) {
    if (name == "syscw:") return value;
  }
  return std::nullopt;
}

struct GatherCase {
  const char* name;
  int rows;               // inserted in one transaction
  int bytes;              // of text in each row
  int cache_pages;        // of the connection: a small cache spills pages to the log before the commit
  int max_commit_writes;  // system calls that write during the commit; 0 for no limit
};

void PrintTo(const GatherCase& c, std::ostream* out) { *out << c.name; }

class WalWrites : public ::testing::TestWithParam<GatherCase> {};

TEST_P(WalWrites, ACommitReachesTheLogWholeInOrderAndInFewWrites) {
  const GatherCase& c = GetParam();
  const char* vfs = wal_writes::vfs_name();
  ASSERT_NE(vfs, nullptr);
  Dir dir;
  const fs::path file = dir.path() / "t.sqlite";
  Db db = open_table(file, vfs);
  // Nothing is copied back: every row read below comes from the log.
  sql(db.get(), "PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=" + std::to_string(c.cache_pages));

  sql(db.get(), "BEGIN");
  for (int i = 1; i <= c.rows; ++i) {
    sql(db.get(), "INSERT INTO t VALUES (" + std::to_string(i) + ", '" + row_text(i, c.bytes) + "')");
  }
  // Pages the cache could not keep were written to the log, and are read back now.
  expect_rows(db.get(), c.rows, c.bytes);
  const auto before = writes_so_far();
  sql(db.get(), "COMMIT");
  const auto after = writes_so_far();
  if (c.max_commit_writes > 0 && before && after) {
    EXPECT_LE(*after - *before, c.max_commit_writes);
  }

  // Published: a connection through SQLite's own layer reads the commit from the log.
  Db other = open_db(file);
  expect_rows(other.get(), c.rows, c.bytes);

  // On disk, in order: a copy of the files, opened afresh, is recovered from the log
  // alone, frame by frame, and a frame out of place or missing ends it there.
  Dir copy;
  fs::copy_file(file, copy.path() / "t.sqlite");
  fs::copy_file(log_of(file), log_of(copy.path() / "t.sqlite"));
  Db recovered = open_db(copy.path() / "t.sqlite");
  expect_rows(recovered.get(), c.rows, c.bytes);
  EXPECT_EQ(one_text(recovered.get(), "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Commits, WalWrites,
                         ::testing::Values(GatherCase{"one_frame_in_one_write", 1, 100, 2000, 1},
                                           // Some 100 frames, 400 KB: a few writes of the layer's buffer.
                                           GatherCase{"more_frames_than_the_buffer_holds", 100, 3000, 2000, 5},
                                           GatherCase{"pages_spilled_before_the_commit_read_back", 400, 3000, 10, 0}),
                         [](const ::testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
