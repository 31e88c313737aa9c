// Attacks on a relay's directory of address records: machines made up by the thousand on
// one host, each publishing the largest record the relay takes, while one client floods
// the relay with lookups. An honest machine on another address published its record
// before; a fresh client then looks it up.
#include <sodium.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../attack.h"
#include "victim_relay.h"
#include "net/address_record.h"
#include "support/address_records.h"
#include "support/relay_certs.h"
#include "support/relay_raw_client.h"
#include "support/vesk_process.h"

namespace quorvane::bench {
namespace {

using namespace std::chrono_literals;
using net::relay::FrameType;
using testing::Bytes;
using testing::RawClient;

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The largest record a relay takes: the longest URL and the most addresses.
Bytes largest_record(const testing::Key& key) {
  std::vector<net::SocketAddress> many(net::kMaxRecordAddresses, net::SocketAddress::ipv6({}, 65535));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].bytes[15] = static_cast<std::uint8_t>(i);
  return testing::signed_record(key.secret, 1, unix_now() + 3600,
                                "https://" + std::string(net::kMaxRecordRelayUrl - 9, 'r') + "/", many);
}

// A client authenticated as `key`; from 127.0.N.1 when `host_byte` is N > 0.
std::unique_ptr<RawClient> authenticated(std::uint16_t port, const std::string& ca, const testing::Key& key,
                                         std::uint32_t host_byte = 0) {
  auto c = std::make_unique<RawClient>();
  c->source_host_byte = host_byte;
  if (!c->connect_tls(port, ca)) return nullptr;
  auto verdict = c->authenticate(port, key);
  if (!verdict || verdict->type != FrameType::kAccepted) return nullptr;
  return c;
}

AttackReport directory_fill(const AttackArgs& args) {
  AttackReport report;
  report.victim = "relay";
  VictimRelay victim = start_victim_relay(args, report);
  if (victim.port == 0) return report;
  testing::VeskProcess& relay = *victim.process;
  const testing::TestCert& cert = victim.cert;
  const std::uint16_t port = victim.port;

  testing::Key honest;
  const Bytes honest_record = testing::signed_record(honest.secret, 1, unix_now() + 3600, "https://relay.example/",
                                                     {net::SocketAddress::ipv4({192, 0, 2, 1}, 4433)});
  {
    auto c = authenticated(port, cert.cert_file, honest, 2);  // from an address of its own
    if (c) c->send(FrameType::kPublish, honest_record);
    if (c) c->read_frame(200ms);  // let the relay take it before the connection goes
  }
  Watch watch(relay.pid());
  testing::Key flooder_key;
  auto flooder = authenticated(port, cert.cert_file, flooder_key);
  int published = 0;
  long lookups = 0;
  const auto until = std::chrono::steady_clock::now() + args.press;
  while (std::chrono::steady_clock::now() < until) {
    testing::Key made_up;
    if (auto c = authenticated(port, cert.cert_file, made_up)) {
      c->send(FrameType::kPublish, largest_record(made_up));
      ++published;
    }
    if (flooder) {
      Bytes id(32);
      for (int i = 0; i < 20; ++i, ++lookups) {
        randombytes_buf(id.data(), id.size());
        flooder->send(FrameType::kLookup, id);
      }
    }
  }
  // A fresh client looks the honest machine up.
  testing::Key asker;
  bool served = false;
  if (auto c = authenticated(port, cert.cert_file, asker)) {
    c->send(FrameType::kLookup, Bytes(honest.id.begin(), honest.id.end()));
    auto answer = c->read_frame_of(FrameType::kLookupAnswer, 2s);
    served = answer && Bytes(answer->payload.begin() + 32, answer->payload.end()) == honest_record;
  }
  watch.stop(report);
  flooder.reset();
  std::this_thread::sleep_for(1s);
  report.rss_after_kb = rss_kb(relay.pid());
  report.honest_served = served;
  report.honest = std::to_string(published) + " made-up machines published " + std::to_string(largest_record(asker).size()) +
                  "-byte records, " + std::to_string(lookups) + " lookups flooded; the honest record " +
                  (served ? "was found" : "was NOT found");
  report.bound = "4,096 records per address, 100,000 and 64 MiB in all; 10 lookups/s per client";
  return report;
}

const bool registered = register_attack({"relay-directory-fill",
                                         "made-up machines publish the largest records while one client floods lookups",
                                         directory_fill});

}  // namespace
}  // namespace quorvane::bench
