/*
 * Accepts connections in one loop and their streams in a second loop per connection, spawning a
 * task for each so that a slow peer doesn't hold up the others. The protocol is settled once per
 * connection, and it selects both the slot counter and the serving task for its streams. A slot is
 * taken before the task is spawned, so streams arriving quickly are counted at once.
 */
#include "incoming.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/hex.h"
#include "base/task_end.h"
#include "feed/messages.h"
#include "feed/poll_server.h"
#include "peers/write_answer.h"
#include "request/frame.h"
#include "request/serve.h"

namespace quorvane {

namespace asio = boost::asio;

asio::awaitable<void> serve_connection(net::Connection connection, std::shared_ptr<Vesk> vesk) {
  const std::string& alpn = connection.alpn();
  const bool requests = alpn == kRequestAlpn;
  if (!requests && alpn != kFeedAlpn) {
    connection.close(kNoSuchProtocolCode, kNoSuchProtocol);
    co_return;
  }
  // The id in hex is the key under which slots are counted, so several connections from one
  // machine share its limit.
  const std::string from = hex_lower(connection.remote_id());
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return;
    auto& slots = vesk->peers->slots;
    if (!(requests ? slots.take_slot(from) : slots.take_poll_slot(from))) {
      // Refused without reading, by this task before the next stream is accepted.
      co_await write_answer(stream->send, requests ? kTooManyRequests : kTooManyPolls,
                            vesk->peers->settings.write_limit);
      // No slot was taken on this path, so there is none to release; the connection stays open for
      // further streams.
      continue;
    }
    if (requests) {
      asio::co_spawn(executor, serve_request(std::move(*stream), from, vesk->requests), task_end("a request"));
    } else {
      asio::co_spawn(executor, serve_poll(std::move(*stream), from, vesk->feeds), task_end("a poll"));
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Vesk> vesk) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await vesk->peers->endpoint.accept();
    if (!connection) co_return;
    asio::co_spawn(executor, serve_connection(std::move(*connection), vesk), task_end("a connection"));
  }
}

}  // namespace quorvane
