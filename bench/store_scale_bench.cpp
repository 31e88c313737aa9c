// What the store's costs do as it grows: one store is filled to 10^4, 10^5, 10^6 and
// 10^7 records (valid signed chains: 8 machines, each writing its own feed in 4
// quorvanes), and at each size it is closed and opened again and these are timed:
//   start-up (open_store), the first and later "feed.status" count, the first and later
//   "feed.heads" of a quorvane, the first poll answer of a quorvane with an empty "have"
//   and with full heads, one "feed.append" (synced, as the op stores it), a "feed.read"
//   page at the start and in the middle of a quorvane, and a follow of the newest 4,500
//   records: the serving side's poll answers and the following side's ingest of them.
// Then the cost of the store's index records_by_quorvane: bytes per record and append
// rate of a store with it against one without.
//
// Usage: bench_store_scale [top records, default 10000000] [directory, default /tmp]
// [record body bytes, default 300]. A store of 10^7 records with the default body takes
// about 14 GB (some 1,400 bytes a record); the store is removed at the end.
//
// The records are written through the store's own append_own_durably, in batches of
// one transaction each, signed by each machine's key as the vesk signs its own.
// Figures are milliseconds per call; "first" is one call right after opening (the
// operating system's file cache stays warm), the others the best of several rounds.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench_clock.h"
#include "identity/key.h"
#include "store/read_queries.h"
#include "store/record.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr int kMachines = 8;
constexpr int kQuorvanes = 4;
constexpr std::size_t kPollBudget = 1'500'000;  // the poll server's budget
constexpr int kFollow = 4500;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store_scale: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}

MachineKey machine(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n + 1);
  seed[31] = 0x77;
  return MachineKey(seed);
}

std::string quorvane(int n) { return "doc/" + std::to_string(n); }

struct Filler {
  std::vector<MachineKey> keys;
  std::size_t body_bytes;
  std::int64_t n = 0;  // appends made

  json::Value body() const { return {{"n", n}, {"pad", std::string(body_bytes, 'x')}}; }

  // Appends until the store holds `target` records: each machine in turn writes a batch
  // of 2,000 records spread over the quorvanes, in one transaction.
  void fill(Store& store, std::int64_t held, std::int64_t target) {
    constexpr int kBatch = 2000;
    int who = 0;
    while (held < target) {
      const int count = static_cast<int>(std::min<std::int64_t>(kBatch, target - held));
      std::vector<OwnAppend> appends;
      appends.reserve(count);
      for (int i = 0; i < count; ++i, ++n) appends.push_back(OwnAppend{quorvane(i % kQuorvanes), "value", "n", body()});
      for (auto& r : store.append_own_durably(keys[who], appends)) must(std::move(r), "fill");
      held += count;
      who = (who + 1) % kMachines;
    }
  }
};

std::unique_ptr<Store> open(const fs::path& home) { return must(open_store(home), "open_store"); }

template <class Fn>
double best_ms(Fn&& fn, int calls, int rounds = 5) {
  return bench::seconds_per_call(fn, calls, rounds) * 1000;
}

struct Column {
  std::int64_t records = 0;
  std::map<std::string, double> ms;
  double bytes_per_record = 0;
  double fill_rate = 0;
};

const std::vector<std::string> kRows = {
    "start-up (open_store)",
    "feed.heads, first",
    "feed.heads, later",
    "feed.status count, first",
    "feed.status count, later",
    "first poll, empty have",
    "first poll, full heads",
    "feed.append (synced)",
    "feed.read page, start",
    "feed.read page, middle",
    "follow 4,500: serve polls",
    "follow 4,500: ingest",
};

Column measure(const fs::path& home, Filler& filler) {
  Column c;
  // Start-up: the best of three opens; the last store stays open for the rest.
  std::unique_ptr<Store> store;
  double open_ms = 1e300;
  for (int i = 0; i < 3; ++i) {
    store.reset();
    const auto start = Clock::now();
    store = open(home);
    open_ms = std::min(open_ms, ms_since(start));
  }
  c.ms["start-up (open_store)"] = open_ms;

  auto start = Clock::now();
  const auto heads0 = must(store->heads(quorvane(0)), "heads");
  c.ms["feed.heads, first"] = ms_since(start);
  c.ms["feed.heads, later"] = best_ms([&] { bench::keep(store->heads(quorvane(0)).ok()); }, 100);

  start = Clock::now();
  c.records = must(store->count_records(), "count");
  c.ms["feed.status count, first"] = ms_since(start);
  c.ms["feed.status count, later"] = best_ms([&] { bench::keep(store->count_records().ok()); }, 1000);

  start = Clock::now();
  auto answer = must(store->records_after(quorvane(1), {}, kPollBudget), "records_after");
  c.ms["first poll, empty have"] = ms_since(start);
  if (answer.records.empty()) die("the first poll answered nothing");

  start = Clock::now();
  auto heads2 = must(store->heads(quorvane(2)), "heads");
  answer = must(store->records_after(quorvane(2), heads2, kPollBudget), "records_after");
  c.ms["first poll, full heads"] = ms_since(start);

  c.ms["feed.append (synced)"] = best_ms(
      [&] {
        const OwnAppend a{quorvane(3), "value", "n", filler.body()};
        ++filler.n;
        must(std::move(store->append_own_durably(filler.keys[0], std::span(&a, 1)).front()), "append");
      },
      5, 4);

  ReadQuery q;
  q.m = quorvane(3);
  q.limit = 100;
  c.ms["feed.read page, start"] = best_ms([&] { bench::keep(must(store->read_page(q), "read").records.size()); }, 5);
  const auto heads3 = must(store->heads(quorvane(3)), "heads");
  q.after = ReadPosition{heads3.begin()->first, heads3.begin()->second / 2};
  c.ms["feed.read page, middle"] = best_ms([&] { bench::keep(must(store->read_page(q), "read").records.size()); }, 5);

  // A follow of the newest 4,500 records of machine 0's feed in quorvane 0: they are
  // signed first (not timed), then stored as a follower stores them, in batches of a
  // poll answer's size, and then served as the poll server answers a machine that
  // holds everything else.
  {
    const MachineKey& key = filler.keys[0];
    const std::string feed = key.id_text();
    const std::int64_t head = heads0.at(feed);
    // The id of the feed's end, from the store.
    auto before_end = heads0;
    before_end[feed] = head - 1;
    auto end = must(store->records_after(quorvane(0), before_end, 1), "records_after");
    std::string prev;
    for (const auto& r : end.records) {
      auto rec = must(read_record(r.text, r.sig), "read_record");
      if (rec.by == feed && rec.seq == head) prev = rec.id;
    }
    if (prev.empty()) die("no end of feed");
    std::vector<SignedText> fresh;
    for (std::int64_t seq = head + 1; seq <= head + kFollow; ++seq) {
      auto w = must(write_record(key, feed, quorvane(0), "value", "n", filler.body(), seq, prev, 1765890000.0 + seq),
                    "write_record");
      prev = record_id(w.text);
      fresh.push_back(std::move(w));
    }
    // The poll answers' sizes.
    std::vector<std::vector<SignedText>> batches(1);
    std::size_t bytes = 0;
    for (auto& r : fresh) {
      if (!batches.back().empty() && bytes + r.text.size() > kPollBudget) {
        batches.emplace_back();
        bytes = 0;
      }
      bytes += r.text.size();
      batches.back().push_back(std::move(r));
    }
    start = Clock::now();
    std::uint64_t took = 0;
    for (auto& b : batches) took += must(store->ingest(std::move(b)), "ingest").took;
    c.ms["follow 4,500: ingest"] = ms_since(start);
    if (took != kFollow) die("the follow stored " + std::to_string(took));

    auto have = must(store->heads(quorvane(0)), "heads");
    have[feed] = head;
    start = Clock::now();
    std::size_t served = 0;
    for (;;) {
      auto a = must(store->records_after(quorvane(0), have, kPollBudget), "records_after");
      served += a.records.size();
      for (const auto& r : a.records) {
        auto rec = must(read_record(r.text, r.sig), "read_record");
        have[rec.by] = std::max(have[rec.by], rec.seq);
      }
      if (!a.more) break;
    }
    c.ms["follow 4,500: serve polls"] = ms_since(start);
    if (served != kFollow) die("the follow served " + std::to_string(served));
  }
  c.records = must(store->count_records(), "count");
  store.reset();
  std::error_code ec;
  const auto size = fs::file_size(home / "feeds.sqlite", ec);
  c.bytes_per_record = ec ? 0 : static_cast<double>(size) / static_cast<double>(c.records);
  return c;
}

double free_gb(const fs::path& dir) {
  struct statvfs s {};
  if (statvfs(dir.c_str(), &s) != 0) return 0;
  return static_cast<double>(s.f_bavail) * static_cast<double>(s.f_frsize) / 1e9;
}

// Bytes per record and append rate of `records` records in a fresh store, with or
// without records_by_quorvane.
std::pair<double, double> index_cost(const fs::path& dir, Filler& filler, std::int64_t records, bool with_index) {
  const fs::path home = dir / (with_index ? "with" : "without");
  fs::remove_all(home);
  fs::create_directories(home);
  auto store = open(home);
  filler.fill(*store, 0, 1);
  if (!with_index) {
    store.reset();
    sqlite3* db = nullptr;
    sqlite3_open((home / "feeds.sqlite").c_str(), &db);
    sqlite3_exec(db, (std::string("DROP INDEX ") + kQuorvaneIndexName).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    store = open(home);
  }
  if (store->indexed_by_quorvane() != with_index) die("index state");
  const auto start = Clock::now();
  filler.fill(*store, 1, records);
  const double rate = static_cast<double>(records - 1) / (ms_since(start) / 1000);
  store.reset();
  const double bytes = static_cast<double>(fs::file_size(home / "feeds.sqlite")) / static_cast<double>(records);
  fs::remove_all(home);
  return {bytes, rate};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t top = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp");
  const std::size_t body_bytes = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 300;
  if (top < 10'000) die("the top size must be at least 10000");

  Filler filler;
  for (int i = 0; i < kMachines; ++i) filler.keys.push_back(machine(i));
  filler.body_bytes = body_bytes;

  const fs::path work = dir / ("vesk-store-scale-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path home = work / "grown";
  fs::create_directories(home);

  std::vector<Column> columns;
  std::int64_t held = 0;
  // The table so far, printed after each size so that a long run shows what it has.
  const auto print_table = [&] {
    std::printf("store costs by size, ms per call (body %zu bytes, %d machines x %d quorvanes)\n", body_bytes, kMachines,
                kQuorvanes);
    std::printf("%-28s", "records");
    for (const auto& c : columns) std::printf("%14lld", static_cast<long long>(c.records));
    std::printf("\n");
    for (const auto& row : kRows) {
      std::printf("%-28s", row.c_str());
      for (const auto& c : columns) std::printf("%14.3f", c.ms.at(row));
      std::printf("\n");
    }
    std::printf("%-28s", "file bytes per record");
    for (const auto& c : columns) std::printf("%14.0f", c.bytes_per_record);
    std::printf("\n%-28s", "fill, records/s (appends)");
    for (const auto& c : columns) std::printf("%14.0f", c.fill_rate);
    std::printf("\n");
    std::fflush(stdout);
  };
  for (std::int64_t size = 10'000; size <= top; size *= 10) {
    // Room for the store at this size and the next, from the bytes per record so far.
    const double per_record = columns.empty() ? 2000 : columns.back().bytes_per_record * 1.2;
    const double need_gb = per_record * static_cast<double>(size) / 1e9 + 1;
    if (free_gb(dir) < need_gb) {
      std::printf("stopping before %lld records: %.1f GB free, about %.1f GB needed\n", static_cast<long long>(size),
                  free_gb(dir), need_gb);
      break;
    }
    {
      auto store = open(home);
      held = must(store->count_records(), "count");
      const auto start = Clock::now();
      filler.fill(*store, held, size);
      const double s = ms_since(start) / 1000;
      std::fprintf(stderr, "filled to %lld records in %.1f s\n", static_cast<long long>(size), s);
      columns.push_back(measure(home, filler));
      if (size > held) columns.back().fill_rate = static_cast<double>(size - held) / s;
    }
    const Column& c = columns.back();
    std::fprintf(stderr, "measured at %lld records (%.0f bytes per record)\n", static_cast<long long>(c.records),
                 c.bytes_per_record);
    print_table();
    if (size > top / 10) break;
  }

  fs::remove_all(home);

  // The index's own cost, on fresh stores of 100,000 records.
  constexpr std::int64_t kCostRecords = 100'000;
  // In turn, twice each, keeping the best rate, so that the file cache's warming up
  // favours neither.
  double with_bytes = 0, with_rate = 0, without_bytes = 0, without_rate = 0;
  for (int round = 0; round < 2; ++round) {
    const auto [wb, wr] = index_cost(work, filler, kCostRecords, true);
    const auto [ob, orate] = index_cost(work, filler, kCostRecords, false);
    with_bytes = wb;
    without_bytes = ob;
    with_rate = std::max(with_rate, wr);
    without_rate = std::max(without_rate, orate);
  }
  std::printf("records_by_quorvane at %lld records: %.0f bytes per record with it, %.0f without (%+.0f); "
              "batched appends %.0f/s with it, %.0f/s without (%+.1f%%)\n",
              static_cast<long long>(kCostRecords), with_bytes, without_bytes, with_bytes - without_bytes, with_rate,
              without_rate, 100.0 * (with_rate / without_rate - 1));
  fs::remove_all(work);
  return 0;
}
