// "send" between two vesk processes on loopback, each with a core driver: the round
// trip of a 100-byte body (core A → vesk A → vesk B → core B → back) and sends per
// second with 32 in flight, next to the bare endpoint's round trip, a TCP ping-pong and
// the cost of signing and verifying, all measured in this run.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "baselines.h"
#include "support/loopback_ticket.h"
#include "support/vesk_process.h"

namespace {

using quorvane::json::Value;
using quorvane::testing::VeskProcess;
using namespace quorvane::bench;

constexpr std::size_t kBody = 100;
constexpr int kRoundTrips = 2000;
constexpr int kInFlight = 32;
constexpr int kThroughputSends = 20000;

// B's core: answers every request at once with a short result, until its output ends.
void answer_requests(VeskProcess& b) {
  while (auto line = b.read_line(std::chrono::hours(1))) {
    auto v = quorvane::json::read(*line);
    if (v && (*v)["op"] == "request") b.write_line(R"({"id":")" + (*v)["id"].get<std::string>() + R"(","result":1})");
  }
}

}  // namespace

int main() {
  const auto tcp = tcp_round_trips(kRoundTrips, kBody);  // forks: before any thread
  const auto [sign, verify] = sign_and_verify_seconds(kBody);
  const auto bare = endpoint_round_trips(kRoundTrips, kBody);

  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY", "0"}};
  VeskProcess a({(dir / "a").string()}, env), b({(dir / "b").string()}, env);
  a.read_line();
  const std::string ticket = quorvane::testing::loopback_ticket((*quorvane::json::read(*b.read_line()))["ticket"]);
  std::thread core_b([&] { answer_requests(b); });

  std::string body_text(kBody - 10, 'x');
  auto send_line = [&](int id) {
    return quorvane::json::write(Value{{"body", {{"pad", body_text}}}, {"id", id}, {"op", "send"}, {"ticket", ticket}});
  };
  // Only B's core's own answer counts: a refusal or an error is an answer too, and a fast one.
  int failed = 0;
  auto answered_by_b = [&]() {
    auto line = a.read_line(std::chrono::seconds(30));
    if (!line) return false;
    auto v = quorvane::json::read(*line);
    if (!v || !v->contains("result") || (*v)["result"] != 1) {
      if (++failed <= 3) std::fprintf(stderr, "a send not answered by B's core: %s\n", line->c_str());
    }
    return true;
  };
  std::vector<double> rtt;
  for (int i = 0; i < kRoundTrips + kRoundTrips / 10; ++i) {
    const auto start = Clock::now();
    a.write_line(send_line(i));
    if (!answered_by_b()) return 1;
    if (i >= kRoundTrips / 10) rtt.push_back(micros(Clock::now() - start));
  }

  // 32 in flight: a new send for every answer.
  const auto start = Clock::now();
  int sent = 0, answered = 0;
  for (; sent < kInFlight; ++sent) a.write_line(send_line(sent));
  while (answered < kThroughputSends) {
    if (!answered_by_b()) return 1;
    ++answered;
    if (sent < kThroughputSends) a.write_line(send_line(sent++));
  }
  const double rate = kThroughputSends / std::chrono::duration<double>(Clock::now() - start).count();

  a.close_stdin();
  b.close_stdin();
  a.wait_exit();
  b.wait_exit();
  core_b.join();
  std::filesystem::remove_all(dir);

  const double tcp_median = percentile(tcp, 0.5);
  const double bound = 4 * tcp_median + (sign + verify) * 1e6;
  std::printf("TCP ping-pong, 100 bytes (median):              %8.1f us\n", tcp_median);
  std::printf("bare endpoint, 100 bytes on a fresh stream:     %8.1f us median, %8.1f us p99\n", percentile(bare, 0.5),
              percentile(bare, 0.99));
  std::printf("sign + verify of a 100-byte body (libsodium):   %8.1f us (%.0f pairs/s)\n", (sign + verify) * 1e6,
              1 / (sign + verify));
  std::printf("send round trip, core A to core B and back:     %8.1f us median, %8.1f us p99\n", percentile(rtt, 0.5),
              percentile(rtt, 0.99));
  std::printf("  target: median <= 4 x TCP + sign + verify = %.1f us: %s\n", bound,
              percentile(rtt, 0.5) <= bound ? "met" : "NOT met");
  std::printf("sends per second, %d in flight:                 %8.0f /s\n", kInFlight, rate);
  std::printf("  target: >= half the sign+verify rate = %.0f /s: %s\n", 0.5 / (sign + verify),
              rate >= 0.5 / (sign + verify) ? "met" : "NOT met");
  std::printf("sends not answered by B's core:                 %8d\n", failed);
  return failed == 0 ? 0 : 1;
}
