#include "feed/follower.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/wall_clock.h"
#include "feed/feeds.h"
#include "feed/messages.h"

namespace quorvane {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The least time between two warnings of one follower about bad records.
constexpr std::chrono::seconds kBadWarningGap{60};

milliseconds pause_after(CycleEnd end, Backoff& backoff, bool more, const FeedSettings& settings) {
  switch (end) {
    case CycleEnd::kExchangeFailed:
    case CycleEnd::kServedNothing:
      return backoff.next();
    case CycleEnd::kNotJson:
      return backoff.peek();
    case CycleEnd::kRefused:
      return settings.refused_pause;
    case CycleEnd::kServed:
      break;
  }
  backoff.reset();
  return more ? milliseconds(0) : settings.served_pause;
}

struct Follower::Task {
  explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted on the strand only
  std::atomic<bool> finished{false};
};

namespace {

void set_status(FollowStatus& status, bool connected, std::string error) {
  std::lock_guard lock(status.mu);
  status.connected = connected;
  status.error = std::move(error);
}

// One cycle: poll, read, store. Returns how it ended and whether "more" was asked.
asio::awaitable<std::pair<CycleEnd, bool>> cycle(Feeds& feeds, const std::string& m, const std::string& ticket,
                                                 FollowStatus& status, Clock::time_point& warned) {
  Peers& peers = *feeds.peers;
  Poll poll;
  poll.m = m;
  auto read_heads = feeds.on_store([&] { return feeds.store->heads(m); });
  auto heads = co_await std::move(read_heads);
  if (heads) poll.have = std::move(*heads);
  poll.wait = feeds.settings.follow_wait;
  const std::string request = write_poll(poll);
  const std::string alpn = kFeedAlpn;

  // A held poll whose connection dies shows at once, not only after the new dial.
  auto answer = co_await peers.connections.exchange(peers.endpoint, peers.settings, ticket, alpn, request,
                                                    feeds.settings.follow_answer_limit,
                                                    [&](const Error& lost) { set_status(status, false, lost.text); });
  if (!answer) {
    set_status(status, false, answer.error().text);
    co_return std::pair{CycleEnd::kExchangeFailed, false};
  }
  auto reply = read_poll_reply(*answer);
  if (!reply) {
    set_status(status, false, "the other machine's answer was not JSON");
    co_return std::pair{CycleEnd::kNotJson, false};
  }
  if (!reply->served) {
    set_status(status, false, reply->text);
    co_return std::pair{CycleEnd::kRefused, false};
  }

  // The store call runs to its end, and the report below is given before the next
  // suspension, where an abort takes effect.
  const bool came = !reply->records.empty();
  // Only records of the followed quorvane: the other machine answers the poll of "m".
  auto store = feeds.on_store([&] { return feeds.store->ingest(std::move(reply->records), m); });
  auto report = co_await std::move(store);
  if (!report) {
    set_status(status, true, "could not store what came: " + report.error().text);
    co_return std::pair{CycleEnd::kServedNothing, reply->more};
  }
  {
    std::lock_guard lock(status.mu);
    status.connected = true;
    status.error.clear();
    status.last = now_seconds();
    status.got += report->took;
  }
  if (report->took != 0) {
    feeds.changes.bump();
    json::Value feeds = json::Value::object();
    for (const auto& [label, seq] : report->feeds) feeds[label] = seq;
    peers.out.put(json::Value{
        {"bad", report->bad}, {"feeds", std::move(feeds)}, {"m", m}, {"op", "feed.new"}, {"took", report->took}});
  }
  // One warning a minute at most: a machine that serves the same bad records again
  // would otherwise fill the log.
  if (report->bad != 0 && Clock::now() - warned >= kBadWarningGap) {
    warned = Clock::now();
    vesk_log().warn("{} record(s) of {} from {} were bad", report->bad, m, ticket);
  }
  // An answer that stored nothing although it carried records or said "more" (all bad,
  // held already, or after a fork; or "more" with nothing at all) brings nothing the
  // next poll at once would not bring again: it backs off.
  const bool nothing_new = report->took == 0 && (came || reply->more);
  co_return std::pair{nothing_new ? CycleEnd::kServedNothing : CycleEnd::kServed, reply->more};
}

asio::awaitable<void> follow(std::shared_ptr<Feeds> feeds, std::string m, std::string ticket,
                             std::shared_ptr<FollowStatus> status) {
  Backoff backoff(feeds->settings.backoff_start, feeds->settings.backoff_max);
  Clock::time_point warned = Clock::now() - kBadWarningGap;  // when bad records were last logged
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto [end, more] = co_await cycle(*feeds, m, ticket, *status, warned);
    const milliseconds pause = pause_after(end, backoff, more, feeds->settings);
    if (pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

Follower Follower::start(std::shared_ptr<Feeds> feeds, std::string m, std::string ticket,
                         std::shared_ptr<FollowStatus> status) {
  auto task = std::make_shared<Task>(feeds->peers->runtime);
  asio::co_spawn(
      task->strand, follow(std::move(feeds), std::move(m), std::move(ticket), std::move(status)),
      asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) { task->finished = true; }));
  return Follower(task);
}

void Follower::abort() const {
  asio::post(task_->strand, [task = task_] { task->cancel.emit(asio::cancellation_type::terminal); });
}

bool Follower::finished() const { return task_->finished; }

}  // namespace quorvane
