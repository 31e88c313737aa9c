// FollowTable: the quorvanes this machine follows, each with its follower and the
// status "feed.status" shows.
//
// Any thread. The table's mutex is taken before any FollowStatus mutex, never the other
// way round, and never across a wait.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "feed/follower.h"

namespace quorvane {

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

}  // namespace quorvane
