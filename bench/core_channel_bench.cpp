// The core channel: 100,000 "ticket" requests piped through one vesk, answers per
// second, next to the rate of `jq -c .` over the same lines in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/vesk_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::testing::VeskProcess;

constexpr int kRequests = 100'000;

// Lines per second through `p`: all requests written from a second thread while the
// answers are read here.
double lines_per_second(VeskProcess& p, const std::string& input, int skip_first) {
  for (int i = 0; i < skip_first; ++i) p.read_line();
  const auto start = Clock::now();
  std::thread writer([&] {
    p.write(input);
    p.close_stdin();
  });
  int got = 0;
  while (got < kRequests && p.read_line(std::chrono::seconds(30))) ++got;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  if (got != kRequests) std::fprintf(stderr, "only %d of %d answers\n", got, kRequests);
  return got / secs;
}

}  // namespace

int main() {
  std::string input;
  for (int i = 0; i < kRequests; ++i) input += "{\"id\":" + std::to_string(i) + ",\"op\":\"ticket\"}\n";

  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  double vesk_rate = 0, jq_rate = 0;
  {
    VeskProcess vesk({(dir / "home").string()}, {{"QUORVANE_VESK_RELAY", "0"}});
    vesk_rate = lines_per_second(vesk, input, 1);
  }
  {
    VeskProcess jq({"-c", "."}, {}, "", "jq");
    jq_rate = lines_per_second(jq, input, 0);
  }
  std::filesystem::remove_all(dir);
  std::printf("vesk: %9.0f \"ticket\" answers/s\n", vesk_rate);
  std::printf("jq -c .: %6.0f lines/s (same lines, same run)\n", jq_rate);
  std::printf("ratio: %.2f (target >= 1.0)\n", vesk_rate / jq_rate);
  return 0;
}
