// Fan-out: one writing machine W serves F followers (F vesk processes on loopback, each
// following the same quorvane at W) while W's core appends R records per second. Prints
// whether every follower got every record, p50 and p99 of W's "feed.append" to each
// follower's "feed.new" across all followers, W's resident memory (now and at its peak)
// and W's CPU per append per follower. The same run with one follower is the baseline.
// The followers' homes are on a memory file system when there is one (see main).
//
//   bench_fanout [F=50] [seconds=20] [R=10] [followers' home: a directory, or "disk"]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baselines.h"
#include "json/json.h"
#include "proc_usage.h"
#include "support/loopback_ticket.h"
#include "support/vesk_process.h"

namespace {

using quorvane::json::Value;
using quorvane::testing::VeskProcess;
using namespace quorvane::bench;
namespace fs = std::filesystem;

struct Figures {
  int followers = 0;
  int appends = 0;
  long missing = 0;                            // (follower, record) pairs that never arrived
  std::vector<std::vector<double>> by_append;  // append to feed.new, ms: by append, by follower
  long rss_kb = 0, peak_kb = 0;
  double cpu_s = 0;
};

Figures run(int followers, int seconds, int rate, const fs::path& dir, const fs::path& followers_dir) {
  Figures f;
  f.followers = followers;
  f.appends = seconds * rate;
  f.by_append.resize(f.appends);
  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY", "0"}};
  VeskProcess w({(dir / "w").string()}, env);
  const Value ready = *quorvane::json::read(*w.read_line());
  const std::string ticket = quorvane::testing::loopback_ticket(ready["ticket"].get<std::string>());
  const std::string label = ready["id"].get<std::string>() + ":q";

  std::mutex mu;
  std::vector<Clock::time_point> appended;  // by seq - 1
  std::vector<std::vector<Clock::time_point>> got(followers);

  // W's core: lets every follower read, and takes the appends' answers.
  std::thread core_w([&] {
    while (auto text = w.read_line(std::chrono::seconds(3600))) {
      auto line = quorvane::json::read(*text);
      if (line && (*line)["op"] == "request")
        w.write_line(quorvane::json::write(Value{{"id", (*line)["id"]}, {"result", {{"ok", true}}}}));
    }
  });
  // One record first, so that every follower is following before the timed appends.
  w.write_line(quorvane::json::write(
      Value{{"body", 0}, {"id", 0}, {"k", "value"}, {"m", "q"}, {"node", "n"}, {"op", "feed.append"}}));

  std::vector<std::unique_ptr<VeskProcess>> procs;
  std::vector<std::thread> cores;
  std::atomic<int> ready_count{0};
  for (int i = 0; i < followers; ++i) {
    procs.push_back(std::make_unique<VeskProcess>(
        std::vector<std::string>{(followers_dir / ("f" + std::to_string(i))).string()}, env));
    procs.back()->read_line();
    procs.back()->write_line(
        quorvane::json::write(Value{{"id", 1}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", ticket}}));
    cores.emplace_back([&, i] {
      VeskProcess& p = *procs[i];
      std::int64_t held = 0;
      while (auto text = p.read_line(std::chrono::seconds(3600))) {
        auto line = quorvane::json::read(*text);
        if (!line || (*line)["op"] != "feed.new" || !(*line)["feeds"].contains(label)) continue;
        const auto now = Clock::now();
        const std::int64_t seq = (*line)["feeds"][label].get<std::int64_t>();
        if (held == 0 && seq >= 1) ++ready_count;
        std::lock_guard lock(mu);
        for (std::int64_t s = std::max<std::int64_t>(held + 1, 2); s <= seq; ++s) {
          got[i].push_back(now);
          if (static_cast<std::size_t>(s - 2) < appended.size())
            f.by_append[s - 2].push_back(std::chrono::duration<double, std::milli>(now - appended[s - 2]).count());
        }
        held = std::max(held, seq);
      }
    });
  }
  const auto setup_deadline = Clock::now() + std::chrono::seconds(120);
  while (ready_count < followers && Clock::now() < setup_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every poll held again

  const double cpu0 = cpu_seconds(w.pid());
  const auto gap = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < f.appends; ++i) {
    std::this_thread::sleep_until(next);
    next += gap;
    {
      std::lock_guard lock(mu);
      appended.push_back(Clock::now());
    }
    w.write_line(quorvane::json::write(
        Value{{"body", i + 1}, {"id", i + 1}, {"k", "value"}, {"m", "q"}, {"node", "n"}, {"op", "feed.append"}}));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mu);
      long have = 0;
      for (const auto& g : got) have += static_cast<long>(g.size());
      f.missing = static_cast<long>(followers) * f.appends - have;
      if (f.missing <= 0 || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  f.cpu_s = cpu_seconds(w.pid()) - cpu0;
  f.rss_kb = rss_kb(w.pid());
  f.peak_kb = w.peak_rss_kb();

  for (auto& p : procs) p->close_stdin();
  w.close_stdin();
  for (auto& p : procs) p->wait_exit();
  w.wait_exit();
  for (auto& c : cores) c.join();
  core_w.join();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-9s %3d follower(s), %d appends: every follower got every record: %s (%ld missing)\n", name,
              f.followers, f.appends, f.missing <= 0 ? "yes" : "NO", std::max(0L, f.missing));
  std::vector<double> live;
  for (const auto& l : f.by_append) live.insert(live.end(), l.begin(), l.end());
  std::printf("%-9s append to feed.new across followers: p50 %6.1f ms  p99 %6.1f ms (target p99 < 100 ms)\n", "",
              live.empty() ? 0.0 : percentile(live, 0.5), live.empty() ? 0.0 : percentile(live, 0.99));
  std::printf("%-9s writer resident memory: %.1f MB now, %.1f MB peak (target < 96 MB)\n", "", f.rss_kb / 1024.0,
              f.peak_kb / 1024.0);
  // The appends whose first follower heard of them latest: a high first arrival means the
  // writer itself was held up, not one follower.
  std::vector<std::pair<double, std::size_t>> firsts;
  for (std::size_t a = 0; a < f.by_append.size(); ++a)
    if (!f.by_append[a].empty())
      firsts.emplace_back(*std::min_element(f.by_append[a].begin(), f.by_append[a].end()), a);
  std::sort(firsts.rbegin(), firsts.rend());
  std::printf("%-9s slowest appends (first / last follower):", "");
  for (std::size_t i = 0; i < std::min<std::size_t>(3, firsts.size()); ++i) {
    const auto& l = f.by_append[firsts[i].second];
    std::printf("  #%zu %.1f / %.1f ms", firsts[i].second + 1, firsts[i].first, *std::max_element(l.begin(), l.end()));
  }
  std::printf("\n");
  std::printf("%-9s writer CPU: %.2f s in all = %.1f us per append per follower\n", "", f.cpu_s,
              1e6 * f.cpu_s / std::max(1, f.appends * f.followers));
}

}  // namespace

int main(int argc, char** argv) {
  const int followers = argc > 1 ? std::atoi(argv[1]) : 50;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 10;
  char tmpl[] = "/tmp/vesk-bench-fanout-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // The followers' homes: a memory file system when there is one. In use every follower
  // is its own machine with its own disk; here all of them share this machine's, and
  // their stores' syncs (50 processes reach a checkpoint at the same record) would queue
  // the writer's own sync of each append behind theirs. "disk" keeps them beside W.
  fs::path followers_base = dir;
  const std::string where = argc > 4 ? argv[4] : fs::is_directory("/dev/shm") ? "/dev/shm" : "disk";
  if (where != "disk") {
    std::string made = (fs::path(where) / "vesk-bench-fanout-XXXXXX").string();
    if (!mkdtemp(made.data())) {
      std::perror(where.c_str());
      return 2;
    }
    followers_base = made;
  }
  std::printf("writer's home in %s, followers' homes in %s\n", dir.c_str(), followers_base.c_str());
  const Figures one = run(1, seconds, rate, dir / "one", followers_base / "one");
  print("baseline", one);
  const Figures many = run(followers, seconds, rate, dir / "many", followers_base / "many");
  print("fan-out", many);
  fs::remove_all(dir);
  if (followers_base != dir) fs::remove_all(followers_base);
  return many.missing <= 0 ? 0 : 1;
}
