// Direct paths under many seeds: each seed runs one pair of NAT kinds from the matrix on
// the simulated network, with a random loss (up to --max-loss on each machine's link),
// delay and jitter, and checks that the connection ends as the matrix expects: direct
// within 30 s of network time where a direct path is possible, still relayed (and
// working) after 30 s elsewhere. Prints, per pair, the share of runs that ended as
// expected and the distribution of the time from the dial to the direct path; then every
// miss with its seed. `--seed N` replays one run; `--log` prints the network layer's log.
//
//   bench_sim_sweep [--seeds 10000] [--first 1] [--max-loss 0.05] [--jobs 2] [--seed N] [--log]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/log.h"
#include "sim/two_machines.h"

using namespace quorvane::sim;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  std::uint64_t seed = 0;
  int pair = 0;
  bool expected = false;
  bool connected = false;
  bool direct = false;
  bool works = false;  // a stream round trip afterwards
  double to_direct_ms = -1;  // from the dial's success to the direct path
  double loss_a = 0, loss_b = 0;
};

Outcome run_one(std::uint64_t seed, double max_loss) {
  Outcome o;
  o.seed = seed;
  const Scenario s = swept_scenario(seed, max_loss);
  o.pair = static_cast<int>(seed % std::size(kNatMatrix));
  o.loss_a = s.link_a.loss;
  o.loss_b = s.link_b.loss;
  TwoMachines m(s);
  o.connected = m.connect(30s);
  if (!o.connected) return o;
  const auto start = Simulation::now();
  o.direct = m.run_until_direct(30s);
  if (o.direct) {
    o.to_direct_ms = std::chrono::duration<double, std::milli>(Simulation::now() - start).count();
  }
  o.works = m.echo(20s);
  o.expected = o.works && o.direct == kNatMatrix[o.pair].direct;
  return o;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seeds = 10'000, first = 1;
  double max_loss = 0.05;
  int jobs = 2;
  long replay = -1;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--log") {
      log = true;
      continue;
    }
    if (i + 1 == argc) break;
    ++i;
    if (flag == "--seeds") seeds = std::strtoull(argv[i], nullptr, 10);
    else if (flag == "--first") first = std::strtoull(argv[i], nullptr, 10);
    else if (flag == "--max-loss") max_loss = std::atof(argv[i]);
    else if (flag == "--jobs") jobs = std::max(1, std::atoi(argv[i]));
    else if (flag == "--seed") replay = std::atol(argv[i]);
  }
  quorvane::net::detail::net_log().set_level(log ? spdlog::level::debug : spdlog::level::off);
  if (replay >= 0) {
    const auto o = run_one(static_cast<std::uint64_t>(replay), max_loss);
    std::printf("seed %ld: %s / %s, loss %.3f / %.3f: %s, %s after %.0f ms, a round trip %s (expected %s): %s\n",
                replay, kNatMatrix[o.pair].nat_a.c_str(), kNatMatrix[o.pair].nat_b.c_str(), o.loss_a, o.loss_b,
                o.connected ? "connected" : "NOT CONNECTED", o.direct ? "direct" : "relayed", o.to_direct_ms,
                o.works ? "works" : "FAILS", kNatMatrix[o.pair].direct ? "direct" : "relayed",
                o.expected ? "as expected" : "MISS");
    return o.expected ? 0 : 1;
  }

  // Each job runs every jobs-th seed in a process of its own (the clock is the process's)
  // and writes one line per run to its pipe.
  const auto wall = std::chrono::steady_clock::now();
  std::vector<std::pair<pid_t, FILE*>> workers;
  for (int j = 0; j < jobs; ++j) {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      FILE* out = ::fdopen(fds[1], "w");
      for (std::uint64_t seed = first + static_cast<std::uint64_t>(j); seed < first + seeds;
           seed += static_cast<std::uint64_t>(jobs)) {
        const auto o = run_one(seed, max_loss);
        std::fprintf(out, "%llu %d %d %d %d %d %.3f %.4f %.4f\n", static_cast<unsigned long long>(o.seed), o.pair,
                     o.expected, o.connected, o.direct, o.works, o.to_direct_ms, o.loss_a, o.loss_b);
      }
      std::fclose(out);
      std::_Exit(0);
    }
    ::close(fds[1]);
    workers.emplace_back(pid, ::fdopen(fds[0], "r"));
  }
  std::vector<Outcome> all;
  for (auto& [pid, in] : workers) {
    unsigned long long seed;
    Outcome o;
    int expected, connected, direct, works;
    while (std::fscanf(in, "%llu %d %d %d %d %d %lf %lf %lf", &seed, &o.pair, &expected, &connected, &direct, &works,
                       &o.to_direct_ms, &o.loss_a, &o.loss_b) == 9) {
      o.works = works != 0;
      o.seed = seed;
      o.expected = expected != 0;
      o.connected = connected != 0;
      o.direct = direct != 0;
      all.push_back(o);
    }
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("a worker ended abnormally (status %d)\n", status);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  std::printf("%zu seeded runs (seeds %llu..%llu), loss 0..%.0f%% per link, delay 1..80 ms, jitter 0..20 ms; %.1f s\n",
              all.size(), static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + seeds - 1),
              max_loss * 100, seconds);
  std::printf("%-16s %-16s %-8s %6s %9s %8s %8s %8s %8s\n", "A", "B", "expect", "runs", "as exp.", "p50 ms", "p90 ms",
              "p99 ms", "max ms");
  std::size_t expected_total = 0;
  std::vector<Outcome> misses;
  for (std::size_t p = 0; p < std::size(kNatMatrix); ++p) {
    std::size_t runs = 0, ok = 0;
    std::vector<double> times;
    for (const auto& o : all) {
      if (o.pair != static_cast<int>(p)) continue;
      ++runs;
      if (o.expected) ++ok;
      else misses.push_back(o);
      if (o.direct) times.push_back(o.to_direct_ms);
    }
    expected_total += ok;
    std::printf("%-16s %-16s %-8s %6zu %8.2f%% %8.0f %8.0f %8.0f %8.0f\n", kNatMatrix[p].nat_a.c_str(), kNatMatrix[p].nat_b.c_str(),
                kNatMatrix[p].direct ? "direct" : "relayed", runs, runs ? 100.0 * ok / runs : 0.0,
                percentile(times, 0.5), percentile(times, 0.9), percentile(times, 0.99),
                times.empty() ? -1 : *std::max_element(times.begin(), times.end()));
  }
  std::printf("all pairs: %zu of %zu as expected (%.2f%%)\n", expected_total, all.size(),
              all.empty() ? 0.0 : 100.0 * expected_total / all.size());
  for (const auto& o : misses) {
    std::printf("miss: seed %llu (%s / %s, loss %.3f / %.3f): %s, %s, a round trip %s; replay with --seed %llu\n",
                static_cast<unsigned long long>(o.seed), kNatMatrix[o.pair].nat_a.c_str(),
                kNatMatrix[o.pair].nat_b.c_str(), o.loss_a, o.loss_b, o.connected ? "connected" : "not connected",
                o.direct ? "direct" : "relayed", o.works ? "works" : "fails", static_cast<unsigned long long>(o.seed));
  }
  return 0;
}
