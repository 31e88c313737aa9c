// The relay program on a NAT lab's public host R, for the tests and benchmarks that put
// machines behind the lab's NATs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/nat_lab.h"
#include "support/relay_certs.h"
#include "support/vesk_process.h"

namespace quorvane::testing {

// The lab relay's URL, as the machines' settings and tickets name it.
inline const std::string kLabRelayUrl = "https://198.18.0.10/";

// Starts quorvane-relay in R on port 443 with `cert` (and `extra` arguments) and returns it
// once it says it listens; null when it did not, with its words in `failure`.
inline std::unique_ptr<VeskProcess> start_lab_relay(const NatLab& lab, const TestCert& cert,
                                                    const std::vector<std::string>& extra = {},
                                                    std::string* failure = nullptr) {
  std::vector<std::string> args{"--cert", cert.cert_file, "--key", cert.key_file, "--listen", NatLab::kRelayAddress};
  args.insert(args.end(), extra.begin(), extra.end());
  auto c = lab.in("R", std::string(VESK_BINARY_DIR) + "/src/relay/quorvane-relay", args);
  auto relay = std::make_unique<VeskProcess>(c.args, std::map<std::string, std::string>{}, "", c.program);
  const auto line = relay->read_line(std::chrono::seconds(10));
  if (line && line->rfind("listening on", 0) == 0) return relay;
  if (failure != nullptr) *failure = line ? *line : relay->stderr_text();
  return nullptr;
}

// The settings that make a vesk use the lab relay as its home relay.
inline std::map<std::string, std::string> lab_relay_env(const TestCert& cert) {
  return {{"QUORVANE_VESK_RELAY_URLS", kLabRelayUrl}, {"QUORVANE_VESK_RELAY_CA", cert.cert_file}};
}

}  // namespace quorvane::testing
