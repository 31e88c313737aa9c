// The core's feed ops: "feed.heads", "feed.append", "feed.follow", "feed.status" and
// "feed.unfollow". Each takes the core's request object and returns the answer's
// "result", or the error text for the core; "feed.append" is gathered and answered by
// flush_appends.
//
// They run on the core-channel thread, one at a time; none waits on the network.
#pragma once

#include <memory>

#include "base/error.h"
#include "feed/feeds.h"
#include "json/json.h"

namespace quorvane {

// {"heads": {feed id: highest seq}} of quorvane "m".
Result<json::Value> feed_heads(const json::Value& request, Feeds& feeds);
// Gathers the next record of this machine's feed in "m", to be signed, stored and
// answered ({"at","id","seq"}) under `id` by the next flush_appends.
void feed_append(json::Value id, const json::Value& request, Feeds& feeds);
// Stores and answers every gathered append (see OwnAppends).
void flush_appends(Feeds& feeds);
// Follows "m" at the machine "ticket" names; {"peer": its id}. Fails with "that is not
// a ticket".
Result<json::Value> feed_follow(const json::Value& request, const std::shared_ptr<Feeds>& feeds);
// {"following": {m: {"connected","error","got","last","peer","ticket"}}, "key", "records"}.
Result<json::Value> feed_status(Feeds& feeds);
// Stops following "m"; {"ok": true}.
Result<json::Value> feed_unfollow(const json::Value& request, Feeds& feeds);

}  // namespace quorvane
