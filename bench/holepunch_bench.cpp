// Direct paths in a NAT lab (network namespaces; needs root). For each pair of NAT types
// (and one side on the public segment), machine A first reaches machine B through the
// relay; the benchmark prints whether the connection ended on a direct path, the time from
// that first contact to the direct path, and the share of the bytes of a 20,000-record
// replication that crossed the relay (counted in A's NAT: TCP to the relay's port against
// every other UDP flow but STUN).
//
// `bench_holepunch [records] [pair...]`, a pair as "full/symmetric" or "port-restricted/public".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lab_machines.h"
#include "support/lab_relay.h"

namespace {

namespace fs = std::filesystem;
using quorvane::json::Value;
using quorvane::testing::NatLab;
using quorvane::testing::TestCore;
using quorvane::testing::VeskProcess;
using namespace quorvane::bench;
using namespace std::chrono_literals;

// How long a pair may take to go direct before it counts as relayed.
constexpr auto kDirectLimit = 15s;

struct Pair {
  std::string a, b;  // NAT types; b "public" runs B on the public segment
  bool direct_expected;
};

const std::vector<Pair> kPairs = {
    {"full", "full", true},
    {"restricted", "restricted", true},
    {"port-restricted", "port-restricted", true},
    {"full", "port-restricted", true},
    {"restricted", "port-restricted", true},
    {"symmetric", "full", true},
    {"symmetric", "restricted", true},
    {"symmetric", "port-restricted", false},
    {"symmetric", "symmetric", false},
    {"port-restricted", "public", true},
    {"symmetric", "public", true},
};

// Counters in A's NAT for the bytes A exchanges with the relay (TCP port 443) and over any
// other UDP flow but STUN (the direct path).
const char* kCounters = R"(table ip benchcount {
  counter relay {}
  counter direct {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    tcp dport 443 counter name relay
    tcp sport 443 counter name relay
    udp dport != { 3478, 3479 } udp sport != { 3478, 3479 } counter name direct
  }
})";

double counter_bytes(const NatLab& lab, const char* name) {
  const std::string file = "/tmp/vesk-bench-holepunch-counter-" + std::to_string(::getpid());
  lab.run("NA", std::string("nft list counter ip benchcount ") + name + " > " + file);
  std::ifstream in(file);
  std::string word;
  double bytes = -1;
  while (in >> word) {
    if (word == "bytes") in >> bytes;
  }
  fs::remove(file);
  return bytes;
}

// A's view of its connection with machine `b`: {path, rtt ms}; path empty when none.
std::pair<std::string, double> path_to(TestCore& a, const std::string& b) {
  const Value answer = a.op(Value{{"op", "net.status"}});
  if (!answer.contains("result") || !answer["result"]["machines"].contains(b)) return {"", 0};
  const Value& m = answer["result"]["machines"][b];
  return {m["path"].get<std::string>(), m["rtt"].get<double>()};
}

struct Outcome {
  bool ran = false;
  std::string path;          // at the end of the replication
  double to_direct_s = -1;   // from the first send to the first "direct" seen
  double relay_rtt_ms = -1;  // the first send's round trip, through the relay
  double relay_share = -1;   // of the replication's bytes
  double replication_s = -1;
};

Outcome run_pair(const Pair& pair, const fs::path& dir, int records) {
  Outcome out;
  const bool b_public = pair.b == "public";
  NatLab lab({.nat_a = pair.a, .nat_b = b_public ? "port-restricted" : pair.b});
  if (!lab.ok()) {
    std::fprintf(stderr, "the NAT lab did not come up\n");
    return out;
  }
  take_down_on_interrupt(lab);
  const auto cert = quorvane::testing::write_test_cert(dir / "cert", {NatLab::kRelayAddress});
  std::string failure;
  const auto relay = quorvane::testing::start_lab_relay(lab, cert, {}, &failure);
  if (!relay) {
    std::fprintf(stderr, "the relay did not start: %s\n", failure.c_str());
    return out;
  }
  const auto env = quorvane::testing::lab_relay_env(cert);
  fs::remove_all(dir / "a");
  fs::remove_all(dir / "b");
  auto ca = lab.in("A", quorvane::testing::vesk_binary(), {(dir / "a").string()});
  auto cb = lab.in(b_public ? "R" : "B", quorvane::testing::vesk_binary(), {(dir / "b").string()});
  TestCore a(ca.args, env, ca.program, 30s);
  TestCore b(cb.args, env, cb.program, 30s);
  b.answer_requests = true;
  if (a.id().empty() || b.id().empty()) {
    std::fprintf(stderr, "a vesk did not start\n");
    return out;
  }
  append_records(b, "q", records);
  const std::string ticket = relay_only(b.ready_ticket());

  // First contact: one send through the relay; then watch the path.
  const auto start = Clock::now();
  const Value sent = a.op(Value{{"body", "hello"}, {"op", "send"}, {"ticket", ticket}});
  if (!sent.contains("result")) {
    std::fprintf(stderr, "the first send failed: %s\n", quorvane::json::write(sent).c_str());
    return out;
  }
  out.relay_rtt_ms = micros(Clock::now() - start) / 1000;
  while (Clock::now() - start < kDirectLimit) {
    if (path_to(a, b.id()).first == "direct") {
      out.to_direct_s = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }

  lab.run("NA", std::string("nft -f - <<EOT\n") + kCounters + "\nEOT");
  const double relay_before = counter_bytes(lab, "relay"), direct_before = counter_bytes(lab, "direct");
  out.replication_s = follow_seconds(a, b, "q", ticket, records);
  const double relay_bytes = counter_bytes(lab, "relay") - relay_before;
  const double direct_bytes = counter_bytes(lab, "direct") - direct_before;
  if (relay_bytes >= 0 && direct_bytes >= 0 && relay_bytes + direct_bytes > 0) {
    out.relay_share = relay_bytes / (relay_bytes + direct_bytes);
  }
  out.path = path_to(a, b.id()).first;
  out.ran = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int records = 20'000;
  if (argc > 1) records = std::atoi(argv[1]);
  std::vector<Pair> pairs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    for (const auto& p : kPairs) {
      if (p.a + "/" + p.b == arg) pairs.push_back(p);
    }
  }
  if (pairs.empty()) pairs = kPairs;
  if (const auto why = NatLab::unavailable(); !why.empty()) {
    std::printf("bench_holepunch skipped: %s\n", why.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/vesk-bench-holepunch-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::printf("%-34s %-7s %-9s %-10s %-12s %-13s %s\n", "NAT of A / NAT of B", "ended", "to direct", "relay RTT",
              "via relay", "replication", "target");
  for (const auto& pair : pairs) {
    const Outcome o = run_pair(pair, dir, records);
    const std::string name = pair.a + " / " + pair.b;
    if (!o.ran) {
      std::printf("%-34s did not run\n", name.c_str());
      continue;
    }
    char to_direct[32] = "-", share[32] = "-";
    if (o.to_direct_s >= 0) std::snprintf(to_direct, sizeof to_direct, "%.2f s", o.to_direct_s);
    if (o.relay_share >= 0) std::snprintf(share, sizeof share, "%.2f%%", 100 * o.relay_share);
    std::string verdict;
    if (pair.direct_expected) {
      const bool met = o.path == "direct" && o.to_direct_s >= 0 && o.to_direct_s < 2 + o.relay_rtt_ms / 1000 &&
                       o.relay_share >= 0 && o.relay_share < 0.05;
      verdict =
          met ? "met (direct < 2 s + relay RTT, < 5% via relay)" : "NOT met (direct < 2 s + relay RTT, < 5% via relay)";
    } else {
      verdict = o.path == "relay" ? "relayed, as this pair must be" : "direct (expected relayed)";
    }
    std::printf("%-34s %-7s %-9s %7.1f ms %-12s %8.2f s   %s\n", name.c_str(), o.path.c_str(), to_direct,
                o.relay_rtt_ms, share, o.replication_s, verdict.c_str());
  }
  fs::remove_all(dir);
  return 0;
}
