// Start-up: the time from exec to the "ready" line (relays off), next to the time from
// exec to exit of /bin/true in the same run, and the vesk's peak resident memory
// once it is ready.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/vesk_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::testing::VeskProcess;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  const std::filesystem::path home = std::filesystem::path(mkdtemp(tmpl)) / "home";
  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY", "0"}};
  constexpr int kRuns = 40;

  {
    VeskProcess first({home.string()}, env);
    first.read_line();
  }  // creates the key

  std::vector<double> ready_ms, true_ms;
  long rss_kb = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    VeskProcess vesk({home.string()}, env);
    if (!vesk.read_line()) {
      std::fprintf(stderr, "the vesk did not start\n");
      return 1;
    }
    ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    rss_kb = std::max(rss_kb, vesk.peak_rss_kb());

    const auto t0 = Clock::now();
    VeskProcess yes({}, {}, "", "/bin/true");
    yes.wait_exit();
    true_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::filesystem::remove_all(home.parent_path());

  const double ready = median(ready_ms), baseline = median(true_ms);
  std::printf("exec to \"ready\" line (median of %d):  %7.2f ms\n", kRuns, ready);
  std::printf("exec to exit of /bin/true (median):   %7.2f ms\n", baseline);
  std::printf("start-up above the baseline:          %7.2f ms (target <= 20 ms)\n", ready - baseline);
  std::printf("peak resident memory once ready:      %7.2f MB (target < 16 MB)\n", rss_kb / 1024.0);
  return 0;
}
