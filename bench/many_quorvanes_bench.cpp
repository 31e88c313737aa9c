// Many quorvanes between two machines: B's core writes into N quorvanes, A's core follows
// all N of them at B. Prints how long until A holds every one, then, while B's core
// appends one record to one quorvane after another, the time from B's "feed.append" to
// A's "feed.new" (p50, p99) and the round trip of "send"s from A to B made all the while
// (p50, p99, and how many were refused), with both vesks' CPU. The same run with one
// quorvane is the baseline.
//
//   bench_many_quorvanes [N=500] [A's program] [B's program]
//
// The programs default to this build's vesk; give another build (such as one of an
// earlier protocol) to see the two follow each other.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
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

constexpr int kLiveAppends = 200;
constexpr auto kAppendGap = std::chrono::milliseconds(50);
constexpr auto kSendGap = std::chrono::milliseconds(100);

std::string room(int i) { return "room-" + std::to_string(i); }

struct Figures {
  double sync_s = 0;        // until A held every quorvane's first record
  bool complete = false;    // every quorvane followed and complete at the end
  std::vector<double> live; // append to feed.new, ms
  int lost = 0;             // live appends that never arrived
  std::vector<double> send; // send round trips, ms
  int refused = 0;          // sends answered with an error or a refusal
  double cpu_a = 0, cpu_b = 0;  // CPU seconds during the live phase
  double live_s = 0;
};

Figures run(int n, const fs::path& dir, const std::string& program_a, const std::string& program_b) {
  Figures f;
  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY", "0"}};
  VeskProcess b({(dir / "b").string()}, env, "", program_b);
  const Value ready_b = *quorvane::json::read(*b.read_line());
  const std::string ticket = quorvane::testing::loopback_ticket(ready_b["ticket"].get<std::string>());
  const std::string id_b = ready_b["id"].get<std::string>();
  VeskProcess a({(dir / "a").string()}, env, "", program_a);
  a.read_line();

  std::mutex mu;
  std::map<std::string, Clock::time_point> pending;  // quorvane: when its live append was written
  std::map<std::string, std::int64_t> held;          // quorvane: B's seq that A holds
  std::map<std::string, Clock::time_point> arrived;  // quorvane: when its last live append arrived
  std::map<long, Clock::time_point> sends;           // send id: when written
  std::atomic<bool> done{false};

  // B's core: lets A read every quorvane and answers every request at once.
  std::thread core_b([&] {
    while (auto text = b.read_line(std::chrono::seconds(3600))) {
      auto line = quorvane::json::read(*text);
      if (line && (*line)["op"] == "request")
        b.write_line(quorvane::json::write(Value{{"id", (*line)["id"]}, {"result", {{"ok", true}}}}));
    }
  });
  // A's core: notes each "feed.new" and each answer to a "send".
  std::thread core_a([&] {
    while (auto text = a.read_line(std::chrono::seconds(3600))) {
      auto read = quorvane::json::read(*text);
      if (!read) continue;
      const Value& line = *read;
      const auto now = Clock::now();
      std::lock_guard lock(mu);
      if (line["op"] == "feed.new") {
        const std::string m = line["m"].get<std::string>();
        for (const auto& [label, seq] : line["feeds"].items()) {
          if (label.rfind(id_b, 0) == 0) held[m] = std::max(held[m], seq.get<std::int64_t>());
        }
        if (auto it = pending.find(m); it != pending.end()) {
          f.live.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
          pending.erase(it);
          arrived[m] = now;
        }
      } else if (line.contains("id") && line["id"].is_number_integer()) {
        const long id = line["id"].get<long>();
        auto it = sends.find(id);
        if (it == sends.end()) continue;
        const bool ok = line.contains("result") && line["result"].is_object() && line["result"]["ok"] == true;
        if (ok) {
          f.send.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        } else {
          ++f.refused;
        }
        sends.erase(it);
      }
    }
  });

  long next_id = 1'000'000;
  auto op = [&](VeskProcess& p, Value request) {
    request["id"] = next_id++;
    p.write_line(quorvane::json::write(request));
  };
  for (int i = 0; i < n; ++i)
    op(b, Value{{"body", 1}, {"k", "value"}, {"m", room(i)}, {"node", "n"}, {"op", "feed.append"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) op(a, Value{{"m", room(i)}, {"op", "feed.follow"}, {"ticket", ticket}});
  auto all_hold = [&](std::int64_t seq) {
    std::lock_guard lock(mu);
    int count = 0;
    for (int i = 0; i < n; ++i) count += held.count(room(i)) && held[room(i)] >= seq;
    return count == n;
  };
  const auto sync_deadline = start + std::chrono::seconds(300);
  while (!all_hold(1) && Clock::now() < sync_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.sync_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Sends from A to B all through the live phase.
  std::thread sender([&] {
    long id = 1;
    while (!done) {
      {
        std::lock_guard lock(mu);
        sends[id] = Clock::now();
      }
      a.write_line(quorvane::json::write(Value{{"body", "ping"}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
      ++id;
      std::this_thread::sleep_for(kSendGap);
    }
  });
  const double cpu_a0 = cpu_seconds(a.pid()), cpu_b0 = cpu_seconds(b.pid());
  const auto live_start = Clock::now();
  // One live append per quorvane at most, spread over all of them.
  for (int i = 0; i < kLiveAppends; ++i) {
    const std::string m = room((i * 7919) % n);
    // With fewer quorvanes than appends, the last append to `m` arrives first, and the
    // follower's pause after it passes, so that its next poll is in place.
    for (const auto wait_until = Clock::now() + std::chrono::seconds(30);;) {
      std::unique_lock lock(mu);
      const auto last = arrived.find(m);
      const bool settled = last == arrived.end() || Clock::now() - last->second > std::chrono::milliseconds(300);
      if ((!pending.count(m) && settled) || Clock::now() > wait_until) {
        pending[m] = Clock::now();
        break;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    op(b, Value{{"body", 2 + i}, {"k", "value"}, {"m", m}, {"node", "n"}, {"op", "feed.append"}});
    std::this_thread::sleep_for(kAppendGap);
  }
  const auto live_deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (pending.empty() || Clock::now() > live_deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  f.live_s = std::chrono::duration<double>(Clock::now() - live_start).count();
  f.cpu_a = cpu_seconds(a.pid()) - cpu_a0;
  f.cpu_b = cpu_seconds(b.pid()) - cpu_b0;
  done = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard lock(mu);
    f.lost = static_cast<int>(pending.size());
    f.refused += static_cast<int>(sends.size());  // never answered
    f.complete = f.lost == 0;
    for (int i = 0; i < n; ++i) f.complete = f.complete && held.count(room(i)) && held[room(i)] >= 1;
  }
  a.close_stdin();
  b.close_stdin();
  a.wait_exit();
  b.wait_exit();
  core_a.join();
  core_b.join();
  return f;
}

void print(const char* name, int n, const Figures& f) {
  std::printf("%-10s %5d quorvanes: all held after %6.2f s; complete: %s\n", name, n, f.sync_s,
              f.complete ? "yes" : "NO");
  std::printf("%-10s append to feed.new: p50 %7.1f ms  p99 %7.1f ms  (%zu arrived, %d lost)\n", "",
              f.live.empty() ? 0.0 : percentile(f.live, 0.5), f.live.empty() ? 0.0 : percentile(f.live, 0.99),
              f.live.size(), f.lost);
  std::printf("%-10s send round trip:    p50 %7.1f ms  p99 %7.1f ms  (%zu answered, %d refused or unanswered)\n", "",
              f.send.empty() ? 0.0 : percentile(f.send, 0.5), f.send.empty() ? 0.0 : percentile(f.send, 0.99),
              f.send.size(), f.refused);
  std::printf("%-10s CPU over the %.1f s live phase: A %.2f s, B %.2f s\n", "", f.live_s, f.cpu_a, f.cpu_b);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::string program_a = argc > 2 ? argv[2] : quorvane::testing::vesk_binary();
  const std::string program_b = argc > 3 ? argv[3] : quorvane::testing::vesk_binary();
  char tmpl[] = "/tmp/vesk-bench-many-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::printf("A: %s\nB: %s\n", program_a.c_str(), program_b.c_str());
  const Figures one = run(1, dir / "one", program_a, program_b);
  print("baseline", 1, one);
  const Figures many = run(n, dir / "many", program_a, program_b);
  print("many", n, many);
  fs::remove_all(dir);
  return many.complete && many.refused == 0 ? 0 : 1;
}
