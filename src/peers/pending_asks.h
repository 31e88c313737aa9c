// PendingAsks: the vesk's questions to its core that wait for an answer, by ask id
// ("in-N"), and `ask_core`, the one way to put such a question.
//
// Any thread. The map's plain mutex is held only for one insert, removal or hand-over;
// each question has its own one-shot channel, so answers may come in any order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/error.h"
#include "channel/core_channel.h"
#include "json/json.h"

namespace quorvane {

class PendingAsks {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, json::Value)>;

  // Hands the core's whole answer line to the question waiting under `id`, removing
  // it. False when no question waits under that id (the line is then dropped).
  bool deliver(const std::string& id, json::Value line);

  // Puts a "request" line to the core ({"body","from","id","op":"request","sig"}) and
  // waits up to `limit` for the answer. Returns the answer's "result" (null when it has
  // none), or "the core did not answer". Cancelled: the question is withdrawn and the
  // error returned.
  boost::asio::awaitable<Result<json::Value>> ask_core(OutQueue& out, const std::string& from, const std::string& body,
                                                       const std::string& sig, std::chrono::milliseconds limit);

  // Questions waiting now (for tests).
  std::size_t waiting();

 private:
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> asks_;
};

}  // namespace quorvane
