#include "feed/change_counter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void ChangeCounter::bump() {
  std::lock_guard lock(mu_);
  ++version_;
  for (const auto& w : waiters_) w->try_send(boost::system::error_code());
}

ChangeCounter::Subscription ChangeCounter::subscribe() {
  std::lock_guard lock(mu_);
  return Subscription(*this, version_);
}

std::uint64_t ChangeCounter::version() {
  std::lock_guard lock(mu_);
  return version_;
}

asio::awaitable<bool> ChangeCounter::Subscription::changed(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<Wakeup>(executor, 1);
  {
    std::lock_guard lock(counter_->mu_);
    if (counter_->version_ != seen_) {
      seen_ = counter_->version_;
      co_return true;
    }
    counter_->waiters_.insert(wakeup);
  }
  asio::steady_timer timer(executor, deadline);
  auto wake = wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await (std::move(wake) || std::move(expire));
  std::lock_guard lock(counter_->mu_);
  counter_->waiters_.erase(wakeup);
  const bool moved = counter_->version_ != seen_;
  seen_ = counter_->version_;
  co_return moved;
}

}  // namespace quorvane
