#include "endpoint/bind_endpoint.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

namespace quorvane {

std::vector<net::RelayUrl> default_relays() { return {}; }

Result<net::Endpoint> bind_endpoint(const boost::asio::any_io_executor& executor, const MachineKey& key, bool relays,
                                    std::chrono::milliseconds relay_wait) {
  net::EndpointOptions options;
  std::copy(key.seed().begin(), key.seed().end(), options.secret_key.begin());
  options.alpns = {kRequestAlpn, kFeedAlpn};
  options.relay.enabled = relays;
  if (relays) options.relay.relays = default_relays();
  auto endpoint = net::Endpoint::bind(executor, std::move(options));
  sodium_memzero(options.secret_key.data(), options.secret_key.size());
  if (!endpoint || !relays) return endpoint;

  // Wait for the home relay, at most `relay_wait`, on the runtime's threads.
  using namespace boost::asio::experimental::awaitable_operators;
  std::promise<void> done;
  auto waited = done.get_future();
  boost::asio::co_spawn(
      executor,
      [ep = *endpoint, relay_wait]() mutable -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, relay_wait);
        co_await (ep.wait_online() || timer.async_wait(boost::asio::use_awaitable));
      },
      [&done](std::exception_ptr) { done.set_value(); });
  waited.wait();
  return endpoint;
}

}  // namespace quorvane
