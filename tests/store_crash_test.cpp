// Crash safety of the store: a process killed at any moment of an ingest leaves the
// whole batch or none of it, and the database opens cleanly afterwards. The child
// (store_crash_child) ingests batches that extend three feeds by 20 records each;
// after every kill the store must hold whole batches only, as gap-free chains whose
// prev links hold and whose records all pass their check.
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/store_chains.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 40;
constexpr int kFeeds = 3;
constexpr int kPerFeed = 20;
constexpr int kMaxDelayMs = 60;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

Child start_child(const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    const std::string program = std::string(VESK_BINARY_DIR) + "/tests/programs/store_crash_child";
    execl(program.c_str(), program.c_str(), home.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

std::string integrity(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

TEST(StoreCrash, AKilledIngestLeavesWholeBatchesOnly) {
  char tmpl[] = "/tmp/vesk-crash-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  std::mt19937 rng(std::random_device{}());
  int mid_ingest = 0;
  std::int64_t last_head = 0;

  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    Child child = start_child(home);
    ASSERT_GT(child.pid, 0);
    // Every other child is first let through opening the store and into its first
    // ingest, so that most kills fall inside an ingest even on a slow build.
    std::string said;
    if (kill_no % 2 == 1) {
      char buf[64];
      ssize_t n;
      while (said.find('B') == std::string::npos && (n = read(child.out, buf, sizeof buf)) > 0) {
        said.append(buf, static_cast<std::size_t>(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kMaxDelayMs * 1000)));
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    said += drain(child.out);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child failed with status " << WEXITSTATUS(status) << " after: " << said;
    // Killed between "B" and "D": the kill fell inside an ingest.
    const auto b = said.rfind('B'), d = said.rfind('D');
    if (b != std::string::npos && (d == std::string::npos || d < b)) ++mid_ingest;

    EXPECT_EQ(integrity(home / "feeds.sqlite"), "ok") << "after kill " << kill_no;
    auto store = open_store(home, StoreOptions{1});
    ASSERT_TRUE(store.ok()) << store.error().text;
    const auto h = testing::holdings(**store, "crash");
    ASSERT_EQ(h.fault, "") << "after kill " << kill_no;
    ASSERT_TRUE(h.heads.empty() || h.heads.size() == kFeeds);
    const std::int64_t head = h.heads.empty() ? 0 : h.heads.begin()->second;
    for (const auto& [feed, seq] : h.heads) EXPECT_EQ(seq, head) << "a batch was stored in part";
    EXPECT_EQ(head % kPerFeed, 0) << "a batch was stored in part";
    EXPECT_EQ(h.count, head * kFeeds);
    // The count the store keeps, taken afresh from its heads, agrees with the records.
    EXPECT_EQ(*(*store)->count_records(), head * kFeeds) << "after kill " << kill_no;
    EXPECT_GE(head, last_head);
    last_head = head;
  }
  std::printf("%d kills, %d of them inside an ingest; %lld batches stored\n", kKills, mid_ingest,
              static_cast<long long>(last_head / kPerFeed));
  EXPECT_GE(mid_ingest, kKills / 4);
  EXPECT_GT(last_head, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace quorvane
