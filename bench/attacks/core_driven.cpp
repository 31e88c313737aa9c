// Attacks that other vesks can mount with nothing but their cores' ops: unreachable
// machines a victim follows, requests its core never answers, and quorvane ids of
// hundreds of kilobytes.
#include <sodium.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../attack.h"
#include "support/silent_port.h"

namespace quorvane::bench {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The victim follows quorvanes at three machines that never answer (their dials time out
// and are tried again), while its core sends to a healthy machine: how long do those
// sends take?
AttackReport dead_peers(const AttackArgs& args) {
  AttackReport report;
  LoopbackVesk victim(args.dir / "victim", victim_program());
  LoopbackVesk healthy(args.dir / "healthy");
  std::vector<std::unique_ptr<testing::SilentPort>> silent;
  Watch watch(victim.process.pid());
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<testing::SilentPort>());
    net::EndpointAddress dead;
    std::array<std::uint8_t, 64> secret{};
    crypto_sign_keypair(dead.id.data(), secret.data());
    const std::string ticket = silent.back()->ticket_for(write_ticket(dead));
    victim.op(Value{{"op", "feed.follow"}, {"m", "q" + std::to_string(i)}, {"ticket", ticket}});
  }
  const auto until = std::chrono::steady_clock::now() + args.press;
  long worst_ms = 0;
  int sends = 0, failed = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    const Value answer =
        victim.op(Value{{"op", "send"}, {"ticket", healthy.ticket()}, {"body", Value{{"n", sends}}}, {"timeout", 5}});
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
    ++sends;
    if (!answer.is_object() || !answer.contains("result")) ++failed;
    std::this_thread::sleep_for(200ms);
  }
  watch.stop(report);
  report.rss_after_kb = rss_kb(victim.process.pid());
  report.honest_served = failed == 0 && worst_ms < 1000;
  report.honest = std::to_string(sends) + " sends to a healthy machine, " + std::to_string(failed) +
                  " failed, slowest " + std::to_string(worst_ms) + " ms";
  report.bound = "every send under 1 s";
  return report;
}

// Attacking machines send requests of nearly 4 MiB each to a victim whose core never
// answers; meanwhile an honest machine's request must still reach the core.
AttackReport unanswered_requests(const AttackArgs& args) {
  AttackReport report;
  quorvane::testing::TestCore victim({(args.dir / "victim").string()}, {{"QUORVANE_VESK_RELAY", "0"}},
                                     victim_program());
  const std::string victim_ticket = quorvane::testing::loopback_ticket(victim.ready_ticket());
  Watch watch(victim.process.pid());
  const int attackers = args.press >= 20s ? 10 : 4;
  const std::string pad(4'000'000, 'x');
  std::vector<std::unique_ptr<LoopbackVesk>> machines;
  for (int a = 0; a < attackers; ++a) {
    machines.push_back(std::make_unique<LoopbackVesk>(args.dir / ("attacker" + std::to_string(a))));
    for (int i = 0; i < 40; ++i) {
      machines.back()->process.write_line(json::write(Value{{"id", "a" + std::to_string(i)},
                                                            {"op", "send"},
                                                            {"ticket", victim_ticket},
                                                            {"body", Value{{"pad", pad}}},
                                                            {"timeout", 120}}));
    }
  }
  std::this_thread::sleep_for(args.press);
  LoopbackVesk honest(args.dir / "honest");
  const auto start = std::chrono::steady_clock::now();
  honest.process.write_line(json::write(Value{
      {"id", "honest"}, {"op", "send"}, {"ticket", victim_ticket}, {"body", Value{{"hello", 1}}}, {"timeout", 10}}));
  // The victim's core answers the honest machine's request only.
  const Value asked = victim.next(
      [&](const Value& line) { return line.contains("from") && line["from"] == honest.id(); }, 10s);
  if (asked.is_object()) {
    victim.process.write_line(json::write(Value{{"id", asked["id"]}, {"result", Value{{"ok", true}}}}));
  }
  const Value answer =
      honest.next([](const Value& line) { return line.contains("id") && line["id"] == "honest"; }, 15s);
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  watch.stop(report);
  machines.clear();
  std::this_thread::sleep_for(2s);
  report.rss_after_kb = rss_kb(victim.process.pid());
  report.honest_served = answer.is_object() && answer.contains("result");
  report.honest = std::to_string(attackers) + " attackers x 40 requests of 4 MB; honest send " +
                  (report.honest_served ? "answered" : "not answered") + " after " + std::to_string(ms) + " ms";
  report.bound = "RSS < 300 MB";
  return report;
}

// An attacking machine follows the victim's quorvanes under ids of 300 KB, each new.
AttackReport long_quorvane_ids(const AttackArgs& args) {
  AttackReport report;
  LoopbackVesk victim(args.dir / "victim", victim_program());
  Watch watch(victim.process.pid());
  LoopbackVesk attacker(args.dir / "attacker");
  const int follows = args.press >= 20s ? 1500 : 300;
  for (int i = 0; i < follows; ++i) {
    std::string m = std::to_string(i) + std::string(300'000, 'm');
    attacker.process.write_line(
        json::write(Value{{"id", i}, {"op", "feed.follow"}, {"m", std::move(m)}, {"ticket", victim.ticket()}}));
  }
  std::this_thread::sleep_for(args.press);
  std::string seen;
  report.honest_served = honest_send(args.dir / "honest", victim.ticket(), 10, seen);
  watch.stop(report);
  report.rss_after_kb = rss_kb(victim.process.pid());
  report.honest = std::to_string(follows) + " follows with 300 KB ids; " + seen;
  report.bound = "RSS < 200 MB";
  return report;
}

const bool registered = [] {
  register_attack({"dead-peers", "the victim follows three machines that never answer while it sends to a healthy one",
                   dead_peers});
  register_attack({"unanswered-requests", "machines send 4 MB requests to a victim whose core never answers",
                   unanswered_requests});
  register_attack({"long-quorvane-ids", "a machine follows the victim's quorvanes under 300 KB ids, each new",
                   long_quorvane_ids});
  return true;
}();

}  // namespace
}  // namespace quorvane::bench
