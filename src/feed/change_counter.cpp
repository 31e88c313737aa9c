/*
 * Counts changes under a mutex and wakes waiting coroutines: a wait that finds no change yet
 * registers a one-slot channel under that same mutex, and a bump signals it.
 */
#include "feed/change_counter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/within.h"

namespace quorvane {

namespace asio = boost::asio;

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
    // Registered under the lock of the comparison above, so no bump slips between the two; the
    // slot keeps a signal sent before async_receive starts.
    counter_->waiters_.insert(wakeup);
  }
  auto wake = within_deadline(deadline, wakeup->async_receive(asio::as_tuple(asio::use_awaitable)));
  co_await std::move(wake);
  std::lock_guard lock(counter_->mu_);
  counter_->waiters_.erase(wakeup);
  // The version decides, not how the wait ended: a bump that races the deadline still gives true.
  const bool moved = counter_->version_ != seen_;
  seen_ = counter_->version_;
  co_return moved;
}

}  // namespace quorvane
