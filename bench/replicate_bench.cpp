// Replication between two vesk processes on loopback: B holds N records of about 300
// bytes, a fresh A follows, three times over; prints for each the time until A holds all
// N and its records per second next to the store's own multi-threaded ingest rate of the
// same N records in answer-sized batches, measured just before and just after in this
// run, then the median share, the CPU per record and A's peak resident memory. Then the
// live latency: with A's poll held, the time from B's "feed.append" answer to A's
// "feed.new" line, next to a "send" round trip of the same run.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
constexpr int kRounds = 3;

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

// One replication of all `records` into a fresh A at `home`: its time and what it cost.
struct Replication {
  double took = 0;  // seconds until A holds every record
  double a_cpu = 0, b_cpu = 0;
  long rss_kb = 0;
};

// A follows B's quorvane until it holds `records`; A is left running in `a` for the
// caller's further measurements.
std::optional<Replication> replicate(std::unique_ptr<VeskProcess>& a, const fs::path& home, VeskProcess& b,
                                     const std::string& ticket, long records) {
  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY", "0"}};
  a = std::make_unique<VeskProcess>(std::vector<std::string>{home.string()}, env);
  a->read_line();
  ::sync();  // what earlier steps wrote is on disk, so no flush runs beside the timing
  Replication r;
  const double a_cpu_start = cpu_seconds(a->pid());
  const double b_cpu_start = cpu_seconds(b.pid());
  const auto start = Clock::now();
  a->write_line(quorvane::json::write(Value{{"id", 1}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", ticket}}));
  long held = 0;
  const bool all = serve_until(*a, [&](const Value& line) {
    if (line["op"] == "feed.new") held += line["took"].get<long>();
    return held >= records;
  });
  r.took = std::chrono::duration<double>(Clock::now() - start).count();
  r.a_cpu = cpu_seconds(a->pid()) - a_cpu_start;
  r.b_cpu = cpu_seconds(b.pid()) - b_cpu_start;
  r.rss_kb = a->peak_rss_kb();
  if (!all) {
    std::fprintf(stderr, "A holds only %ld records\n", held);
    return std::nullopt;
  }
  return r;
}

void stop(std::unique_ptr<VeskProcess>& a) {
  if (!a) return;
  a->close_stdin();
  a->wait_exit();
  a.reset();
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : kDefaultRecords;
  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // Two baselines: a store the size of the store benchmark's, and one that grows to N
  // like A's, so that the ratio weighs the network, polling and JSON alone (a larger
  // store costs more per record, in both). This machine's speed drifts within a run, by
  // a tenth and more: the store's ingest is measured before and after each of kRounds
  // replications (with B, and after the first round an A, idle beside it), each
  // replication is set against the mean of the two around it, and the median of those
  // shares is the figure. Each ingest syncs first, so no flush of earlier writes runs
  // beside it.
  const auto wires = signed_records(dir / "source", records);
  const double small_rate = store_ingest_rate(dir / "small", wires, kSmallStore);
  std::vector<double> ingest, ingest_cpu;
  auto measure_ingest = [&] {
    const double cpu_start = cpu_seconds(::getpid());
    const fs::path sink = dir / ("sink-" + std::to_string(ingest.size()));
    ingest.push_back(store_ingest_rate(sink, wires, wires.size()));
    ingest_cpu.push_back(cpu_seconds(::getpid()) - cpu_start);
    fs::remove_all(sink);
  };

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
  std::thread core_b([&] {
    serve_until(
        b, [](const Value&) { return false; }, std::chrono::seconds(3600));
  });

  std::vector<Replication> runs;
  std::unique_ptr<VeskProcess> a;
  for (int round = 0; round < kRounds; ++round) {
    stop(a);
    measure_ingest();
    const fs::path home = dir / ("a-" + std::to_string(round));
    auto run = replicate(a, home, b, ticket, records);
    if (!run) return 1;
    runs.push_back(*run);
    if (round + 1 < kRounds) {
      stop(a);
      fs::remove_all(home);
    }
  }
  measure_ingest();  // the last A left idle for the live measurements below

  // Live latency, with the last A: B's core appends while A's poll is held. B's lines are
  // read by core_b, so the append's answer time is taken on B's side of the pipe as the
  // write returns.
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
    serve_until(*a, [](const Value& line) { return line["op"] == "feed.new"; });
    live.push_back(micros(Clock::now() - appended));
  }
  // A "send" round trip in the same run: A's request reaches B's core, which answers {"ok":true}.
  std::vector<double> send_rtt;
  for (int i = 0; i < 200; ++i) {
    const auto sent = Clock::now();
    a->write_line(quorvane::json::write(Value{{"body", i}, {"id", 100 + i}, {"op", "send"}, {"ticket", ticket}}));
    serve_until(*a, [](const Value& line) { return line.contains("result") || line.contains("error"); });
    send_rtt.push_back(micros(Clock::now() - sent));
  }

  stop(a);
  b.close_stdin();
  b.wait_exit();
  core_b.join();
  fs::remove_all(dir);

  std::printf("store ingest of %zu records, fresh store (same run): %9.0f records/s\n",
              std::min<std::size_t>(kSmallStore, static_cast<std::size_t>(records)), small_rate);
  std::vector<double> shares, a_cpu, b_cpu, ingest_per, rss;
  const double per = 1e6 / records;
  for (int round = 0; round < kRounds; ++round) {
    const Replication& r = runs[static_cast<std::size_t>(round)];
    const auto i = static_cast<std::size_t>(round);
    const double around = (ingest[i] + ingest[i + 1]) / 2;
    const double rate = records / r.took;
    shares.push_back(100 * rate / around);
    a_cpu.push_back(r.a_cpu * per);
    b_cpu.push_back(r.b_cpu * per);
    ingest_per.push_back((ingest_cpu[i] + ingest_cpu[i + 1]) / 2 * per);
    rss.push_back(r.rss_kb / 1024.0);
    std::printf("round %d: store ingest of all %d %6.0f and %6.0f records/s; replication %6.2f s = %6.0f records/s = %3.0f%%\n",
                round + 1, records, ingest[i], ingest[i + 1], r.took, rate, shares.back());
  }
  std::printf("replication of %d records of about 300 bytes, median of %d rounds: %.0f%% of ingest (target >= 95%%)\n",
              records, kRounds, median(shares));
  // Where the two cores went: a replication at the ingest's rate would leave no CPU for
  // B's answers or A's network beside the store's own work.
  std::printf("CPU per record (medians): store ingest %.1f us; replication A %.1f us + B %.1f us\n",
              median(ingest_per), median(a_cpu), median(b_cpu));
  std::printf("A's peak resident memory (largest of the rounds):  %9.1f MB (target < 64 MB)\n",
              *std::max_element(rss.begin(), rss.end()));
  std::printf("live: B's append to A's feed.new (median of %d): %8.0f us\n", kLiveAppends, percentile(live, 0.5));
  std::printf("send round trip (median, same run):             %9.0f us; live/send = %.1f (target < 5)\n",
              percentile(send_rtt, 0.5), percentile(live, 0.5) / percentile(send_rtt, 0.5));
  return 0;
}
