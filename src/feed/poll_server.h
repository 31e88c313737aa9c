// The poll server: answers other machines' polls with the records they lack, after
// asking the core (once a minute per machine and quorvane) whether they may read
// them; holds a poll with nothing new until something is stored or its wait ends.
//
// One task per poll on the runtime; it ends once its answer is written.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "feed/feeds.h"
#include "net/stream.h"

namespace quorvane {

// The refusal of a poll stream beyond the per-machine limit, byte for byte.
inline constexpr char kTooManyPolls[] = R"({"ok":false,"text":"too many polls at once from this machine: slow down"})";

// Serves one poll stream of the machine `from`, whose slot is taken, then releases the
// slot.
boost::asio::awaitable<void> serve_poll(net::Stream stream, std::string from, std::shared_ptr<Feeds> feeds);

// The wait a poll asks for, held to [0, max].
double clamp_wait(double wait, double max);

}  // namespace quorvane
