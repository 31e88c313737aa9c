// The relay under attack in the relay attacks: quorvane-relay, or the program that
// QUORVANE_VICTIM_RELAY_BIN names, on loopback with a test certificate, letting 5,000
// connections in from one address.
#pragma once

#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../attack.h"
#include "support/relay_certs.h"
#include "support/vesk_process.h"

namespace quorvane::bench {

struct VictimRelay {
  testing::TestCert cert;
  std::unique_ptr<testing::VeskProcess> process;
  std::uint16_t port = 0;  // 0 when it did not start; the report then says why
};

inline VictimRelay start_victim_relay(const AttackArgs& args, AttackReport& report) {
  using namespace std::chrono_literals;
  VictimRelay relay;
  relay.cert = testing::write_test_cert(args.dir, {"127.0.0.1"});
  const char* set = std::getenv("QUORVANE_VICTIM_RELAY_BIN");
  const std::string program =
      set && *set ? std::string(set) : std::string(VESK_BINARY_DIR) + "/src/relay/quorvane-relay";
  relay.process = std::make_unique<testing::VeskProcess>(
      std::vector<std::string>{"--cert", relay.cert.cert_file, "--key", relay.cert.key_file, "--listen", "127.0.0.1",
                               "--port", "0", "--max-connections-per-ip", "5000"},
      std::map<std::string, std::string>{}, "", program);
  const auto line = relay.process->read_line(10s);
  if (!line || line->rfind("listening on 127.0.0.1:", 0) != 0) {
    report.honest = "the relay did not start: " + relay.process->stderr_text();
    return relay;
  }
  relay.port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  return relay;
}

}  // namespace quorvane::bench
