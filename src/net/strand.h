// The strand every socket, connection and relay client of one endpoint lives on, and the
// check that a "strand only" function was entered on it (debug builds; nothing in release).
//
// Any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>

namespace quorvane::net::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// At the entry of a strand-only function: a call from another thread is a race.
inline void assert_on_strand([[maybe_unused]] const Strand& strand) { assert(strand.running_in_this_thread()); }

}  // namespace quorvane::net::detail
