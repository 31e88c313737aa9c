// Building and binding the vesk's endpoint: the machine key as its identity, the two
// ALPNs the vesk serves, and the relay mode.
//
// Called once at start-up, from the main thread; the endpoint then lives on the
// given executor.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "error.h"
#include "identity/key.h"
#include "net/endpoint.h"

namespace quorvane {

// The ALPN of requests between cores, and of feed polls; accepted in this order.
inline constexpr char kRequestAlpn[] = "quorvane/2";
inline constexpr char kFeedAlpn[] = "quorvane/feed/1";

// How long start-up waits for the home relay when relays are on.
inline constexpr std::chrono::seconds kRelayWait{15};

// Relays are off only when QUORVANE_VESK_RELAY is exactly "0".
inline bool relays_on(const char* relay_env) { return relay_env == nullptr || std::string_view(relay_env) != "0"; }

// The relay servers used when relays are on. There are none yet: with relays on the
// endpoint then behaves as with relays off, and the wait for the home relay ends at once.
std::vector<net::RelayUrl> default_relays();

// Binds the endpoint with the machine key, both ALPNs and the relay mode; with relays
// on, waits up to `relay_wait` for the home relay (reaching it or not makes no
// difference). Fails with the endpoint's own text when it cannot bind.
Result<net::Endpoint> bind_endpoint(const boost::asio::any_io_executor& executor, const MachineKey& key, bool relays,
                                    std::chrono::milliseconds relay_wait = kRelayWait);

}  // namespace quorvane
