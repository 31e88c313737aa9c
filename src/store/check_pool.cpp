/*
 * Spreads the calls of a job over the calling thread and the helpers. for_each queues a shared Job
 * and works on it too, while helpers join whichever job is at the front; an atomic counter hands
 * out the indices and a second one tells the caller when all calls have returned.
 */
#include "store/check_pool.h"

#include <algorithm>
#include <atomic>

namespace quorvane {

namespace {

// Indices are handed out in small runs so helpers meet on the counter rarely.
constexpr std::size_t kRun = 8;

}  // namespace

struct CheckPool::Job {
  Job(std::size_t count, const std::function<void(std::size_t)>& f) : n(count), fn(&f) {}
  const std::size_t n;
  const std::function<void(std::size_t)>* fn;  // valid until done == n
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;
};

CheckPool::CheckPool(unsigned helpers) {
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void CheckPool::for_each(std::size_t n, const std::function<void(std::size_t)>& fn) {
  auto job = std::make_shared<Job>(n, fn);
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(job);
  }
  wake_.notify_all();
  run(*job);
  std::unique_lock<std::mutex> g(job->mu);
  job->finished.wait(g, [&] { return job->done.load() == job->n; });
}

void CheckPool::run(Job& job) {
  for (;;) {
    // With n = 20 the runs start at 0, 8 and 16, the last cut to four indices; a later claim gets
    // 24 or more and leaves without touching fn.
    const std::size_t first = job.next.fetch_add(kRun);
    if (first >= job.n) return;
    const std::size_t end = std::min(first + kRun, job.n);
    for (std::size_t i = first; i < end; ++i) (*job.fn)(i);
    if (job.done.fetch_add(end - first) + (end - first) == job.n) {
      // Taking the lock keeps the notification from falling between the waiter's test and its
      // sleep.
      std::lock_guard<std::mutex> g(job.mu);
      job.finished.notify_all();
    }
  }
}

void CheckPool::serve() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> g(mu_);
      wake_.wait(g, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = jobs_.front();
    }
    run(*job);
    std::lock_guard<std::mutex> g(mu_);
    // Another helper may have removed this job already, so only a matching front is popped.
    if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();  // every index handed out
  }
}

}  // namespace quorvane
