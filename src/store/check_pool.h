// CheckPool: a fixed set of helper threads for Store::check, the
// signature checks that run before the store's lock is taken.
//
// Any thread may call `for_each`, several at once: the calling thread works on its
// own job beside every idle helper, and helpers serve the jobs waiting in turn. The
// pool owns its helper threads; the destructor stops and joins them, and may run
// only once no `for_each` is under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

class CheckPool {
 public:
  // Starts `helpers` threads besides the callers'.
  explicit CheckPool(unsigned helpers);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Calls fn(i) once for every i in [0, n), on the calling thread and the helpers;
  // returns when every call has returned. `fn` must not throw.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  struct Job;

  static void run(Job& job);
  void serve();

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane
