// Own appends: "feed.append" answered per second by a vesk whose core keeps 64 in flight,
// and one at a time, next to "feed.heads" (a store read answered on the same reader) in
// the same run. Every answered append is on disk, so one at a time each pays a sync;
// 64 in flight share one sync per run of lines the vesk reads.
//   bench_append [path of a quorvane-vesk to measure instead of the built one]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "json/json.h"
#include "support/vesk_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::json::Value;
using quorvane::testing::VeskProcess;

// Ops per second for `count` lines of `line_for(i)`, keeping `in_flight` unanswered.
template <class LineFor>
double rate(VeskProcess& vesk, int count, int in_flight, LineFor line_for) {
  const auto start = Clock::now();
  int sent = 0, answered = 0;
  while (answered < count) {
    std::string lines;
    while (sent < count && sent - answered < in_flight) lines += line_for(sent++) + "\n";
    if (!lines.empty()) vesk.write(lines);
    if (!vesk.read_line(std::chrono::seconds(30))) {
      std::fprintf(stderr, "the vesk did not answer\n");
      std::exit(1);
    }
    ++answered;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::string program = argc > 1 ? argv[1] : quorvane::testing::vesk_binary();
  VeskProcess vesk({(dir / "home").string()}, {{"QUORVANE_VESK_RELAY", "0"}}, "", program);
  vesk.read_line();
  const auto append = [](int i) {
    return quorvane::json::write(Value{{"body", Value{{"n", i}, {"text", "an item of a shared list"}}},
                                       {"id", i},
                                       {"k", "value"},
                                       {"m", "list"},
                                       {"node", "item/" + std::to_string(i % 100)},
                                       {"op", "feed.append"}});
  };
  const auto heads = [](int i) { return R"({"id":)" + std::to_string(i) + R"(,"m":"list","op":"feed.heads"})"; };

  const double heads_rate = rate(vesk, 2000, 64, heads);
  const double in_flight = rate(vesk, 4000, 64, append);
  const double one_at_a_time = rate(vesk, 300, 1, append);
  std::printf("program: %s\n", program.c_str());
  std::printf("feed.heads, 64 in flight (baseline):  %9.0f /s\n", heads_rate);
  std::printf("feed.append, 64 in flight:            %9.0f /s  (%.2f of the baseline)\n", in_flight,
              in_flight / heads_rate);
  std::printf("feed.append, one at a time:           %9.0f /s  (%.2f of the baseline)\n", one_at_a_time,
              one_at_a_time / heads_rate);
  vesk.close_stdin();
  vesk.wait_exit();
  std::filesystem::remove_all(dir);
  return 0;
}
