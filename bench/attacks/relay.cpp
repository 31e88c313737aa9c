// Attacks on a relay by its clients: many authenticated clients that each hold a frame
// of nearly 64 KiB incomplete and trickle one byte a second into it, so they never idle
// out.
#include <sodium.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../attack.h"
#include "victim_relay.h"
#include "support/relay_certs.h"
#include "support/relay_raw_client.h"
#include "support/vesk_process.h"

namespace quorvane::bench {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RawClient;

// Fills the relay with half-sent frames for `args.press`, counts which of those connections
// survive, then tests whether two ordinary clients can still exchange a frame while the survivors
// stay connected.
AttackReport trickled_frames(const AttackArgs& args) {
  AttackReport report;
  report.victim = "relay";
  VictimRelay victim = start_victim_relay(args, report);
  // `start_victim_relay` has already put the reason in `report.honest`, so the report goes back as
  // it is.
  if (victim.port == 0) return report;
  testing::VeskProcess& relay = *victim.process;
  const testing::TestCert& cert = victim.cert;
  const std::uint16_t port = victim.port;
  Watch watch(relay.pid());

  const int count = args.press >= 20s ? 1200 : 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  // The last four bytes, 0x0000ffff, announce 65,535 bytes of payload. The 65,000 sent at once
  // leave 535 missing, so at one byte a second a frame stays incomplete for about 535 s; a longer
  // press would complete it.
  const Bytes header{static_cast<std::uint8_t>(net::relay::FrameType::kSend), 0x00, 0x00, 0xff, 0xff};
  const Bytes body(65'000, 'x');
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<RawClient>();
    testing::Key key;
    // A client that fails to connect or is not accepted is dropped, so `held` can be lower than
    // `count`.
    if (!c->connect_tls(port, cert.cert_file)) continue;
    auto verdict = c->authenticate(port, key);
    if (!verdict || verdict->type != net::relay::FrameType::kAccepted) continue;
    c->write(header);
    c->write(body);
    clients.push_back(std::move(c));
  }
  const std::size_t held = clients.size();
  const auto until = std::chrono::steady_clock::now() + args.press;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& c : clients) c->write(Bytes{'x'});
    std::this_thread::sleep_for(1s);
  }
  // Which attackers are still open: a closed one sees its end at once.
  std::size_t open = 0;
  // Clients are checked one after another, so 1,200 open ones can take about 12 s.
  for (auto& c : clients) open += c->closed_within(10ms) ? 0 : 1;

  // An honest pair still gets a frame through.
  testing::Key a, b;
  RawClient ca, cb;
  bool served = ca.connect_tls(port, cert.cert_file) && cb.connect_tls(port, cert.cert_file);
  auto accepted = [&](RawClient& c, const testing::Key& key) {
    auto verdict = c.authenticate(port, key);
    return verdict && verdict->type == net::relay::FrameType::kAccepted;
  };
  // Both must be accepted before the send, since the frame is addressed to `b.id`.
  served = served && accepted(ca, a) && accepted(cb, b);
  if (served) {
    ca.send(net::relay::FrameType::kSend, testing::id_and(b.id, testing::bytes_of("hello")));
    served = cb.read_frame_of(net::relay::FrameType::kReceive, 2s).has_value();
  }
  watch.stop(report);
  // Dropping the clients and waiting a second makes the next memory figure show what the relay
  // keeps after the load is gone.
  clients.clear();
  std::this_thread::sleep_for(1s);
  report.rss_after_kb = rss_kb(relay.pid());
  report.honest_served = served;
  report.honest = std::to_string(held) + " clients held a 64 KB frame open, " + std::to_string(open) +
                  " still open after " + std::to_string(args.press.count()) + " s; an honest frame " +
                  (served ? "was relayed" : "was NOT relayed");
  report.bound = "incomplete frames closed after 10 s, 32 MiB in all";
  return report;
}

// Initializing this constant registers the attack during static initialization, with no explicit
// call.
const bool registered = register_attack(
    {"relay-trickled-frames", "relay clients each hold a 64 KB frame incomplete, one byte a second", trickled_frames});

}  // namespace
}  // namespace quorvane::bench
