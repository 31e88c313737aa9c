#include "peers/pending_asks.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/within.h"

namespace quorvane {

namespace asio = boost::asio;

PendingAsks::PendingAsks(AskBudget budget)
    : budget_{std::max<std::size_t>(1, budget.asks), std::max<std::size_t>(1, budget.bytes),
              std::max<std::size_t>(1, budget.bytes_per_machine)} {}

PendingAsks::Share::Share(Share&& other) noexcept
    : asks_(std::exchange(other.asks_, nullptr)), machine_(std::move(other.machine_)), bytes_(other.bytes_) {}

PendingAsks::Share& PendingAsks::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (asks_ != nullptr) asks_->give_back(machine_, bytes_);
    asks_ = std::exchange(other.asks_, nullptr);
    machine_ = std::move(other.machine_);
    bytes_ = other.bytes_;
  }
  return *this;
}

PendingAsks::Share::~Share() {
  if (asks_ != nullptr) asks_->give_back(machine_, bytes_);
}

std::optional<PendingAsks::Share> PendingAsks::take_share(const std::string& machine, std::size_t bytes) {
  std::lock_guard lock(budget_mu_);
  auto held = machine_bytes_.find(machine);
  const std::size_t of_machine = held == machine_bytes_.end() ? 0 : held->second;
  if (shares_ >= budget_.asks || bytes > budget_.bytes - std::min(budget_.bytes, share_bytes_) ||
      bytes > budget_.bytes_per_machine - std::min(budget_.bytes_per_machine, of_machine)) {
    return std::nullopt;
  }
  ++shares_;
  share_bytes_ += bytes;
  machine_bytes_[machine] = of_machine + bytes;
  return Share(this, machine, bytes);
}

void PendingAsks::give_back(const std::string& machine, std::size_t bytes) {
  std::lock_guard lock(budget_mu_);
  --shares_;
  share_bytes_ -= bytes;
  if (auto held = machine_bytes_.find(machine); held != machine_bytes_.end() && (held->second -= bytes) == 0) {
    machine_bytes_.erase(held);
  }
}

bool PendingAsks::deliver(const std::string& id, json::Value line) {
  std::lock_guard lock(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return false;
  // Capacity 1 and one delivery per entry: the send cannot find the channel full.
  it->second->try_send(boost::system::error_code(), std::move(line));
  asks_.erase(it);
  return true;
}

asio::awaitable<Result<json::Value>> PendingAsks::ask_core(OutQueue& out, const std::string& from, std::string body,
                                                           const std::string& sig, std::chrono::milliseconds limit) {
  const std::string id = "in-" + std::to_string(counter_.fetch_add(1) + 1);
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  {
    std::lock_guard lock(mu_);
    asks_[id] = channel;
  }
  out.put(json::Value{{"body", std::move(body)}, {"from", from}, {"id", id}, {"op", "request"}, {"sig", sig}});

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
