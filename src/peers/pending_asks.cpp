#include "peers/pending_asks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/within.h"

namespace quorvane {

namespace asio = boost::asio;

bool PendingAsks::deliver(const std::string& id, json::Value line) {
  std::lock_guard lock(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return false;
  // Capacity 1 and one delivery per entry: the send cannot find the channel full.
  it->second->try_send(boost::system::error_code(), std::move(line));
  asks_.erase(it);
  return true;
}

asio::awaitable<Result<json::Value>> PendingAsks::ask_core(OutQueue& out, const std::string& from,
                                                           const std::string& body, const std::string& sig,
                                                           std::chrono::milliseconds limit) {
  const std::string id = "in-" + std::to_string(counter_.fetch_add(1) + 1);
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  {
    std::lock_guard lock(mu_);
    asks_[id] = channel;
  }
  out.put(json::Value{{"body", body}, {"from", from}, {"id", id}, {"op", "request"}, {"sig", sig}});

  auto receive = within(limit, channel->async_receive(asio::as_tuple(asio::use_awaitable)));
  auto outcome = co_await std::move(receive);
  if (outcome.value) {
    auto& [ec, line] = *outcome.value;
    if (!ec) {
      if (line.is_object()) {
        if (auto it = line.find("result"); it != line.end()) co_return std::move(*it);
      }
      co_return json::Value();
    }
  }
  {
    std::lock_guard lock(mu_);
    asks_.erase(id);
  }
  co_return Error("the core did not answer");
}

std::size_t PendingAsks::waiting() {
  std::lock_guard lock(mu_);
  return asks_.size();
}

}  // namespace quorvane
