// Serving an endpoint in tests and benchmarks: every stream of every connection it
// accepts goes to one stream task, each on its own coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/endpoint.h"

namespace quorvane::testing {

// `serve_stream` is a function of a net::Stream returning awaitable<void>. Ends when the
// endpoint is closed.
template <class ServeStream>
boost::asio::awaitable<void> serve_endpoint(net::Endpoint endpoint, ServeStream serve_stream) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await endpoint.accept();
    if (!connection) co_return;
    auto serve_connection = [](net::Connection c, ServeStream serve) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto stream = co_await c.accept_stream();
        if (!stream) co_return;
        asio::co_spawn(ex, serve(std::move(*stream)), asio::detached);
      }
    };
    asio::co_spawn(executor, serve_connection(std::move(*connection), serve_stream), asio::detached);
  }
}

// Answers a stream with what it carried.
inline boost::asio::awaitable<void> echo_stream(net::Stream s) {
  auto request = co_await s.recv.read_to_end(1 << 20);
  if (!request) co_return;
  auto written = co_await s.send.write_all_and_finish(*request);
  (void)written;
}

}  // namespace quorvane::testing
