// bench_attack: attacks of hostile machines and relay clients, each run against a real
// vesk (or relay) process on loopback. For each it prints the victim's resident memory
// before and at its peak, the CPU the victim spent per second of the attack, and whether
// a fresh honest machine was still served while the attack went on.
//
// An attack lives in a file of its own under bench/attacks/ and registers itself:
//
//   static const bool registered = quorvane::bench::register_attack(
//       {"name", "what the attacker does", [](const AttackArgs& args) { ... return report; }});
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "net/endpoint.h"
#include "support/io_thread.h"
#include "support/loopback_ticket.h"
#include "support/test_core.h"

namespace quorvane::bench {

// What the runner gives an attack: a fresh folder for homes and files, and how long the
// attack should press (shortened by --quick).
struct AttackArgs {
  std::filesystem::path dir;
  std::chrono::seconds press{20};
};

// What an attack reports; the runner prints it as one row.
struct AttackReport {
  std::string victim = "vesk";  // "vesk" or "relay"
  long rss_before_kb = -1;      // the victim's resident memory before the attack
  long rss_peak_kb = -1;        // ... at its highest while the attack went on
  long rss_after_kb = -1;       // ... after the attacker stopped
  double cpu_cores = -1;        // the victim's CPU seconds per second of the attack
  bool honest_served = false;   // a fresh honest machine got what it asked for
  std::string honest;           // what the honest machine saw (e.g. "send answered in 12 ms")
  std::string bound;            // the bound the victim should stay under (e.g. "RSS < 200 MB")
};

struct Attack {
  std::string name;
  std::string what;
  std::function<AttackReport(const AttackArgs&)> run;
};

std::vector<Attack>& attacks();
bool register_attack(Attack attack);

// Resident memory of `pid` in kB (VmRSS), or -1 when it has gone.
long rss_kb(pid_t pid);
// CPU seconds `pid` has run so far.
double cpu_seconds(pid_t pid);

// Samples a victim's memory and CPU on a thread of its own from construction to stop().
class Watch {
 public:
  explicit Watch(pid_t pid);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Stops sampling; fills rss_before/peak and cpu_cores of `report`.
  void stop(AttackReport& report);

 private:
  pid_t pid_;
  long before_;
  double cpu_start_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// The victim's program: $QUORVANE_VICTIM_BIN when set (to measure an older build with
// the same attacks), else this build's vesk. Attackers that are vesks run
// $QUORVANE_ATTACKER_BIN when set, else this build's vesk.
std::string victim_program();
std::string attacker_program();

// A vesk on loopback with relays off, driven by a test core that answers requests (unless
// told not to) and allows every follow.
struct LoopbackVesk : quorvane::testing::TestCore {
  explicit LoopbackVesk(const std::filesystem::path& home, const std::string& program = attacker_program());
  std::string ticket() const { return quorvane::testing::loopback_ticket(ready_ticket()); }
};

// Closes a hostile machine's `endpoint` on `io`'s thread, then lets that thread end.
void close_and_finish(quorvane::testing::IoThread& io, net::Endpoint endpoint);

// A fresh honest machine asks `victim_ticket` one "send" with the given time limit;
// true when it was answered with a result, and `seen` says how and how fast.
bool honest_send(const std::filesystem::path& home, const std::string& victim_ticket, int timeout_s,
                 std::string& seen);

}  // namespace quorvane::bench
