// Requests: the state of the request protocol, reached through a shared pointer by
// its tasks: what both protocols share, and the request protocol's own limits.
//
// Set once at start-up and never reassigned; any thread.
#pragma once

#include <memory>

#include "peers/peers.h"
#include "request/settings.h"

namespace quorvane {

struct Requests {
  std::shared_ptr<Peers> peers;
  const RequestSettings settings;
};

}  // namespace quorvane
