// Replication between two vesk processes on loopback: B holds N records of about 300
// bytes, A follows; prints the time until A holds all N, records per second and A's
// peak resident memory, next to the store's own multi-threaded ingest rate of the same
// N records in answer-sized batches, measured in this run. Then the live latency: with
// A's poll held, the time from B's "feed.append" answer to A's "feed.new" line, next to
// a "send" round trip of the same run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "baselines.h"
#include "proc_usage.h"
#include "identity/key.h"
#include "store/store.h"
#include "support/loopback_ticket.h"
#include "support/vesk_process.h"

namespace {

using quorvane::json::Value;
using quorvane::testing::VeskProcess;
using namespace quorvane::bench;
namespace fs = std::filesystem;

// N, unless the first argument gives another.
constexpr int kDefaultRecords = 100'000;
constexpr int kBatch = 4'500;
constexpr int kLiveAppends = 50;
constexpr std::size_t kSmallStore = 20'000;

Value body_of(int i) { return Value{{"title", "an entry of about three hundred bytes"}, {"n", i}}; }

// `count` records of one feed, signed and stored as B's core would append them.
std::vector<quorvane::SignedText> signed_records(const fs::path& dir, int count) {
  const std::array<std::uint8_t, 32> seed{9};
  const quorvane::MachineKey key(seed);
  fs::create_directories(dir);
  auto source = quorvane::open_store(dir);
  std::vector<quorvane::SignedText> all;
  for (int i = 1; i <= count; ++i) {
    auto r = (*source)->append_own(key, "q", "value", "n", body_of(i));
    all.push_back({r->text, r->sig});
  }
  return all;
}

// The store's ingest rate on its default check threads, for the first `count` of `all`
// in batches like one answer, into a fresh store.
double store_ingest_rate(const fs::path& dir, const std::vector<quorvane::SignedText>& all, std::size_t count) {
  fs::create_directories(dir);
  auto sink = quorvane::open_store(dir);
  count = std::min(count, all.size());
  ::sync();  // what earlier steps wrote is on disk, so no flush runs beside the timing
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; i += kBatch) {
    std::vector<quorvane::SignedText> batch(all.begin() + static_cast<long>(i),
                                            all.begin() + static_cast<long>(std::min(count, i + kBatch)));
    (void)(*sink)->ingest(std::move(batch));
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A core that answers "feed.allow" with yes and hands every other line to `on_line`.
template <class OnLine>
bool serve_until(VeskProcess& p, OnLine on_line, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto text = p.read_line(std::chrono::seconds(30));
    if (!text) return false;
    Value line = *quorvane::json::read(*text);
    if (line["op"] == "request") {
      p.write_line(quorvane::json::write(Value{{"id", line["id"]}, {"result", {{"ok", true}}}}));
      continue;
    }
    if (on_line(line)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : kDefaultRecords;
  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // Two baselines: a store the size of the store benchmark's, and one that grows to N
  // like A's, so that the ratio weighs the network, polling and JSON alone (a larger
  // store costs more per record, in both). The second is taken before and after the
  // replication and averaged, as this machine's speed drifts within a run.
  const auto wires = signed_records(dir / "source", records);
  const double small_rate = store_ingest_rate(dir / "small", wires, kSmallStore);
  const double ingest_cpu_start = cpu_seconds(::getpid());
  const double ingest_before = store_ingest_rate(dir / "sink-before", wires, wires.size());
  const double ingest_cpu = cpu_seconds(::getpid()) - ingest_cpu_start;

  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY", "0"}};
  VeskProcess b({(dir / "b").string()}, env);
  const std::string ticket = quorvane::testing::loopback_ticket((*quorvane::json::read(*b.read_line()))["ticket"]);
  // B's core appends N records, writing ahead while reading the answers.
  std::thread writer([&] {
    for (int i = 1; i <= records; ++i) {
      b.write_line(quorvane::json::write(
          Value{{"body", body_of(i)}, {"id", i}, {"k", "value"}, {"m", "q"}, {"node", "n"}, {"op", "feed.append"}}));
    }
  });
  for (int i = 0; i < records; ++i) {
    if (!b.read_line(std::chrono::seconds(60))) return 1;
  }
  writer.join();

  VeskProcess a({(dir / "a").string()}, env);
  a.read_line();
  std::thread core_b([&] {
    serve_until(
        b, [](const Value&) { return false; }, std::chrono::seconds(3600));
  });
  ::sync();
  const double a_cpu_start = cpu_seconds(a.pid());
  const double b_cpu_start = cpu_seconds(b.pid());
  const auto start = Clock::now();
  a.write_line(quorvane::json::write(Value{{"id", 1}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", ticket}}));
  long held = 0;
  const bool all = serve_until(a, [&](const Value& line) {
    if (line["op"] == "feed.new") held += line["took"].get<long>();
    return held >= records;
  });
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double a_cpu = cpu_seconds(a.pid()) - a_cpu_start;
  const double b_cpu = cpu_seconds(b.pid()) - b_cpu_start;
  const long rss = a.peak_rss_kb();
  if (!all) {
    std::fprintf(stderr, "A holds only %ld records\n", held);
    return 1;
  }

  // Live latency: B's core appends while A's poll is held. B's lines are read by core_b,
  // so the append's answer time is taken on B's side of the pipe as the write returns.
  std::vector<double> live;
  for (int i = 0; i < kLiveAppends; ++i) {
    // Past the follower's 200 ms pause after an answer, so that its next poll is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto appended = Clock::now();
    b.write_line(quorvane::json::write(Value{{"body", body_of(records + i)},
                                             {"id", records + 1 + i},
                                             {"k", "value"},
                                             {"m", "q"},
                                             {"node", "n"},
                                             {"op", "feed.append"}}));
    serve_until(a, [](const Value& line) { return line["op"] == "feed.new"; });
    live.push_back(micros(Clock::now() - appended));
  }
  // A "send" round trip in the same run: A's request reaches B's core, which answers {"ok":true}.
  std::vector<double> send_rtt;
  for (int i = 0; i < 200; ++i) {
    const auto sent = Clock::now();
    a.write_line(quorvane::json::write(Value{{"body", i}, {"id", 100 + i}, {"op", "send"}, {"ticket", ticket}}));
    serve_until(a, [](const Value& line) { return line.contains("result") || line.contains("error"); });
    send_rtt.push_back(micros(Clock::now() - sent));
  }

  a.close_stdin();
  b.close_stdin();
  a.wait_exit();
  b.wait_exit();
  core_b.join();
  const double ingest_after = store_ingest_rate(dir / "sink-after", wires, wires.size());
  const double ingest_rate = (ingest_before + ingest_after) / 2;
  fs::remove_all(dir);

  const double rate = records / took;
  std::printf("store ingest of %zu records, fresh store (same run): %9.0f records/s\n",
              std::min<std::size_t>(kSmallStore, static_cast<std::size_t>(records)), small_rate);
  std::printf("store ingest of all %d, default check threads (same run): %9.0f records/s (%.0f before, %.0f after)\n",
              records, ingest_rate, ingest_before, ingest_after);
  std::printf(
      "replication of %d records of about 300 bytes:  %9.2f s = %.0f records/s = %.0f%% of ingest (target >= 80%%)\n",
      records, took, rate, 100 * rate / ingest_rate);
  // Where the two cores went: a replication at the ingest's rate would leave no CPU for
  // B's answers or A's network beside the store's own work.
  const double per = 1e6 / records;
  std::printf("CPU per record: store ingest %.1f us; replication A %.1f us + B %.1f us (of %.1f us of 2 cores)\n",
              ingest_cpu * per, a_cpu * per, b_cpu * per, 2 * took * per);
  std::printf("A's peak resident memory:                       %9.1f MB (target < 64 MB)\n", rss / 1024.0);
  std::printf("live: B's append to A's feed.new (median of %d): %8.0f us\n", kLiveAppends, percentile(live, 0.5));
  std::printf("send round trip (median, same run):             %9.0f us; live/send = %.1f (target < 5)\n",
              percentile(send_rtt, 0.5), percentile(live, 0.5) / percentile(send_rtt, 0.5));
  return 0;
}
