// ChangeCounter: wakes every held poll when records are stored. A waiter subscribes
// first and then waits; a bump between the two is not lost, since the subscription
// remembers the version it saw.
//
// Any thread: bump() never waits; waiting suspends only the waiting task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quorvane {

class ChangeCounter {
 public:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  class Subscription {
   public:
    // Returns once the counter has moved past the version last seen, or at `deadline`;
    // true when it moved. Cancelled: returns false.
    boost::asio::awaitable<bool> changed(std::chrono::steady_clock::time_point deadline);

   private:
    friend class ChangeCounter;
    Subscription(ChangeCounter& counter, std::uint64_t seen) : counter_(&counter), seen_(seen) {}
    ChangeCounter* counter_;
    std::uint64_t seen_;
  };

  void bump();
  Subscription subscribe();
  std::uint64_t version();

 private:
  std::mutex mu_;
  std::uint64_t version_ = 0;
  std::set<std::shared_ptr<Wakeup>> waiters_;
};

}  // namespace quorvane
