// Building and binding the vesk's endpoint: the machine key as its identity, the two
// ALPNs the vesk serves, and the relay mode.
//
// Called once at start-up, from the main thread; the endpoint then lives on the
// given executor.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "identity/key.h"
#include "net/endpoint.h"

namespace quorvane {

// How long start-up waits for the home relay when relays are on.
inline constexpr std::chrono::seconds kRelayWait{15};

// Relays are off only when QUORVANE_VESK_RELAY is exactly "0".
inline bool relays_on(const char* relay_env) { return relay_env == nullptr || std::string_view(relay_env) != "0"; }

// The relay mode: on or off, the relay servers (the first is the home relay) and the
// certificates that vouch for them (empty: the system's trust store).
struct RelayConfig {
  bool enabled = true;
  std::vector<net::RelayUrl> relays;
  std::string ca_file;
};

// The relay mode from the environment's values (null: the variable is unset):
// QUORVANE_VESK_RELAY, QUORVANE_VESK_RELAY_URLS (comma-separated https URLs) and
// QUORVANE_VESK_RELAY_CA (a PEM bundle). With relays off the other two are not read.
// Fails naming the variable when a URL is not an https URL or the bundle is unreadable.
Result<RelayConfig> relay_config(const char* relay_env, const char* urls_env, const char* ca_env);

// Takes the home for this process: an exclusive lock on the home folder, which the
// kernel holds until the process ends, however it ends, so no stale lock is ever left.
// Fails with "another vesk is using this home" while another process holds it.
Status lock_home(const std::filesystem::path& home);

// Binds the endpoint with the machine key, both ALPNs and the relay mode; with relays
// on and a relay list, waits up to `relay_wait` for the home relay (reaching it or not
// makes no difference). Fails with the endpoint's own text when it cannot bind.
Result<net::Endpoint> bind_endpoint(const boost::asio::any_io_executor& executor, const MachineKey& key,
                                    const RelayConfig& relays, std::chrono::milliseconds relay_wait = kRelayWait);

}  // namespace quorvane
