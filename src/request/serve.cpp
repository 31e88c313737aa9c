#include "request/serve.h"

#include <algorithm>
#include <optional>

#include "base/hex.h"
#include "base/within.h"
#include "peers/write_answer.h"
#include "request/frame.h"

namespace quorvane {

namespace asio = boost::asio;

asio::awaitable<void> serve_request(net::Stream stream, std::string from, std::shared_ptr<Requests> requests) {
  Peers& peers = *requests->peers;
  const RequestSettings& settings = requests->settings;
  bool busy = false;  // beyond the budget of requests waiting for the core
  auto answer = co_await [&]() -> asio::awaitable<Result<json::Value>> {
    std::optional<PendingAsks::Share> share;
    Result<Frame> frame = Error("");
    {
      // The bytes read go as soon as the frame is read from them; the body then moves on
      // into the line to the core, so one copy of it at most waits for the core.
      auto read_op = within(settings.request_read_limit, stream.recv.read_to_end(settings.max_request));
      auto read = co_await std::move(read_op);
      if (!read.value) co_return Error("Timeout");
      auto& bytes = *read.value;
      if (!bytes) co_return bytes.error();
      share = peers.asks.take_share(from, bytes->size());
      if (!share) {
        busy = true;
        co_return Error("busy");
      }
      frame = read_frame(net::as_text(*bytes));
    }
    if (!frame) co_return frame.error();
    auto key = hex_decode(from);
    if (!key || key->size() != 32) co_return Error("the machine id is not a key");
    net::MachineId id;
    std::copy(key->begin(), key->end(), id.begin());
    if (Status checked = check_frame(*frame, id); !checked) co_return checked.error();
    co_return co_await peers.asks.ask_core(peers.out, from, std::move(frame->body), frame->sig,
                                           peers.settings.ask_limit);
  }();
  const json::Value reply =
      answer ? *answer : json::Value{{"ok", false}, {"text", "the vesk could not take that: " + answer.error().text}};
  // No temporaries inside a co_await (HACKING.md, GCC 12).
  const std::string reply_text = busy ? std::string(kTooManyRequests) : json::write(reply);
  // The slot is given back the moment the answer is out, not once the race with the
  // write limit has wound up: the asker may already be sending its next request.
  auto write = write_answer(stream.send, reply_text, peers.settings.write_limit,
                            [&peers, &from] { peers.slots.release_slot(from); });
  co_await std::move(write);
}

}  // namespace quorvane
