#include "request/serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "startup.h"
#include "feed/poll_server.h"
#include "identity/key.h"

namespace quorvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> write_and_finish(net::SendStream& send, std::string_view bytes) {
  // Failures to write or finish are nobody's to report: the other machine has gone.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  co_await send.write_all_and_finish({data, bytes.size()});
}

// Refuses a stream beyond the machine's limit without reading it.
asio::awaitable<void> refuse_stream(net::Stream stream, std::string_view refusal) {
  co_await write_and_finish(stream.send, refusal);
}

}  // namespace

Result<Frame> read_frame(std::string_view bytes) {
  auto value = json::read(bytes);
  if (!value) return Error("JSON");
  const json::Value* body = nullptr;
  const json::Value* sig = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("body"); it != value->end()) body = &*it;
    if (auto it = value->find("sig"); it != value->end()) sig = &*it;
  } else if (value->is_array() && value->size() == 2) {
    body = &(*value)[0];
    sig = &(*value)[1];
  }
  if (!body || !sig || !body->is_string() || !sig->is_string()) return Error("JSON");
  return Frame{body->get<std::string>(), sig->get<std::string>()};
}

Status check_frame(const Frame& frame, const net::MachineId& from) {
  auto sig = hex_decode(frame.sig);
  if (!sig) return Error("Hex");
  if (sig->size() != 64) return Error("Signature");
  if (!verify_strict(from, frame.body,
                     std::span<const std::uint8_t, 64>(reinterpret_cast<const std::uint8_t*>(sig->data()), 64))) {
    return Error("Signature");
  }
  return Ok{};
}

asio::awaitable<void> serve_request(net::Stream stream, std::string from, std::shared_ptr<Vesk> vesk) {
  auto answer = co_await [&]() -> asio::awaitable<Result<json::Value>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, vesk->settings.request_read_limit);
    auto read = co_await (stream.recv.read_to_end(vesk->settings.max_request) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) co_return Error("Timeout");
    auto& bytes = std::get<0>(read);
    if (!bytes) co_return bytes.error();
    auto frame = read_frame(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!frame) co_return frame.error();
    auto key = hex_decode(from);
    if (!key || key->size() != 32) co_return Error("the machine id is not a key");
    net::MachineId id;
    std::copy(key->begin(), key->end(), id.begin());
    if (Status checked = check_frame(*frame, id); !checked) co_return checked.error();
    co_return co_await vesk->pending_asks.ask_core(vesk->out, from, frame->body, frame->sig,
                                                   vesk->settings.ask_limit);
  }();
  const json::Value reply =
      answer ? *answer : json::Value{{"ok", false}, {"text", "the vesk could not take that: " + answer.error().text}};
  // Temporaries are kept out of co_await expressions: GCC 12 can destroy them twice.
  const std::string reply_text = json::write(reply);
  co_await write_and_finish(stream.send, reply_text);
  vesk->peer_slots.release_slot(from);
}

asio::awaitable<void> serve_connection(net::Connection connection, std::shared_ptr<Vesk> vesk) {
  const std::string& alpn = connection.alpn();
  const bool requests = alpn == kRequestAlpn;
  if (!requests && alpn != kFeedAlpn) {
    connection.close(kNoSuchProtocolCode, kNoSuchProtocol);
    co_return;
  }
  const std::string from = hex_lower(connection.remote_id());
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return;
    if (!vesk->peer_slots.take_slot(from)) {
      // Written by this task before the next stream is accepted.
      co_await refuse_stream(std::move(*stream), requests ? kTooManyRequests : kTooManyPolls);
      continue;
    }
    if (requests) {
      asio::co_spawn(executor, serve_request(std::move(*stream), from, vesk), asio::detached);
    } else {
      asio::co_spawn(executor, serve_poll(std::move(*stream), from, vesk), asio::detached);
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Vesk> vesk) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await vesk->endpoint.accept();
    if (!connection) co_return;
    asio::co_spawn(executor, serve_connection(std::move(*connection), vesk), asio::detached);
  }
}

}  // namespace quorvane
