// The core's feed ops: "feed.heads", "feed.append", "feed.follow", "feed.status" and
// "feed.unfollow", and FollowTable, the quorvanes this machine follows.
//
// The ops run on the core-channel thread, one at a time; none waits on the network.
// FollowTable's mutex is taken before any FollowStatus mutex, never the other way.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "feed/follower.h"
#include "json/json.h"

namespace quorvane {

struct Vesk;

class FollowTable {
 public:
  struct Entry {
    std::string ticket;  // as the core gave it
    std::string peer;    // the followed machine's id
    Follower follower;
    std::shared_ptr<FollowStatus> status;
  };

  std::mutex mu;
  std::map<std::string, Entry> entries;  // by quorvane id
};

// Whether `op` is one of the five feed ops.
bool is_feed_op(const std::string& op);

// Runs a feed op on its request object; the result, or the error text for the core.
Result<json::Value> run_feed_op(const std::string& op, const json::Value& request, const std::shared_ptr<Vesk>& vesk);

}  // namespace quorvane
