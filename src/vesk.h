// The vesk's shared state: what both protocols share, and each protocol's own state,
// created once at start-up after the endpoint is bound and reached through shared
// pointers by every task until the process ends.
#pragma once

#include <memory>

#include "feed/feeds.h"
#include "peers/peers.h"
#include "request/requests.h"

namespace quorvane {

struct Vesk {
  std::shared_ptr<Peers> peers;
  std::shared_ptr<Requests> requests;
  std::shared_ptr<Feeds> feeds;
};

}  // namespace quorvane
