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
    case CycleEnd::kServedNew:
      break;
  }
  backoff.reset();
  return more || end == CycleEnd::kServedNew ? milliseconds(0) : settings.served_pause;
}

FollowQuota::Clock::duration FollowQuota::take(std::size_t bytes, Clock::time_point now) {
  if (!start_ || now >= *start_ + window_) {
    start_ = now;
    used_ = 0;
  }
  used_ += bytes;
  if (used_ < bytes_) return Clock::duration::zero();
  return *start_ + window_ - now;
}

std::string quota_text(std::size_t bytes, std::chrono::milliseconds window) {
  return "this follow took its quota of " + std::to_string(bytes / (1024 * 1024)) + " MiB of records in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) +
         " s: the next poll waits for the rest of that time";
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

// How a cycle ended, whether "more" was asked, the record text taken, and whether its
// poll was a brief one (no wait, see PollTurns).
struct Cycle {
  CycleEnd end;
  bool more = false;
  std::size_t bytes = 0;
  bool brief = false;
};

// One cycle: poll, read, store.
asio::awaitable<Cycle> cycle(Feeds& feeds, const std::string& m, const std::string& ticket,
                             const std::string& peer, FollowStatus& status, Clock::time_point& warned) {
  Peers& peers = *feeds.peers;
  Poll poll;
  poll.m = m;
  auto read_heads = feeds.on_store([&] { return feeds.store->heads(m); });
  auto heads = co_await std::move(read_heads);
  if (heads) poll.have = std::move(*heads);
  // The followers of one machine share a few held polls there; the others poll briefly
  // in turn, so that they never take all the slots that machine gives this one.
  PollTurns::Turn turn = co_await feeds.poll_turns.take(peer);
  const bool brief = !turn.held();
  poll.wait = brief ? 0.0 : feeds.settings.follow_wait;
  const std::string request = write_poll(poll);
  const std::string alpn = kFeedAlpn;

  // A held poll whose connection dies shows at once, not only after the new dial.
  auto answer = co_await peers.connections.exchange(peers.endpoint, peers.settings, ticket, alpn, request,
                                                    feeds.settings.follow_answer_limit,
                                                    [&](const Error& lost) { set_status(status, false, lost.text); });
  turn.give_back();
  if (!answer) {
    set_status(status, false, answer.error().text);
    co_return Cycle{CycleEnd::kExchangeFailed};
  }
  auto reply = read_poll_reply(*answer);
  if (!reply) {
    set_status(status, false, "the other machine's answer was not JSON");
    co_return Cycle{CycleEnd::kNotJson};
  }
  if (!reply->served) {
    set_status(status, false, reply->text);
    co_return Cycle{CycleEnd::kRefused};
  }

  // The store call runs to its end, and the report below is given before the next
  // suspension, where an abort takes effect.
  const bool came = !reply->records.empty();
  std::size_t bytes = 0;
  for (const auto& r : reply->records) bytes += r.text.size();
  // Only records of the followed quorvane: the other machine answers the poll of "m".
  auto store = feeds.on_store([&] { return feeds.store->ingest(std::move(reply->records), m); });
  auto report = co_await std::move(store);
  if (!report) {
    set_status(status, true, "could not store what came: " + report.error().text);
    co_return Cycle{CycleEnd::kServedNothing, reply->more, bytes, brief};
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
  const CycleEnd end = nothing_new ? CycleEnd::kServedNothing
                      : report->took != 0 ? CycleEnd::kServedNew
                                          : CycleEnd::kServed;
  co_return Cycle{end, reply->more, bytes, brief};
}

asio::awaitable<void> follow(std::shared_ptr<Feeds> feeds, std::string m, std::string ticket, std::string peer,
                             std::shared_ptr<FollowStatus> status) {
  Backoff backoff(feeds->settings.backoff_start, feeds->settings.backoff_max);
  Clock::time_point warned = Clock::now() - kBadWarningGap;  // when bad records were last logged
  FollowQuota quota(feeds->settings.follow_quota_bytes, feeds->settings.follow_quota_window);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Cycle done = co_await cycle(*feeds, m, ticket, peer, *status, warned);
    Clock::duration pause = pause_after(done.end, backoff, done.more, feeds->settings);
    // A brief poll was not held: the next one waits a little longer, for the other
    // followers of that machine to have their turns.
    if (done.brief && done.end == CycleEnd::kServed && !done.more)
      pause = feeds->settings.brief_pause;
    if (const auto owed = quota.take(done.bytes, Clock::now()); owed > pause) {
      pause = owed;
      std::lock_guard lock(status->mu);
      status->error = quota_text(feeds->settings.follow_quota_bytes, feeds->settings.follow_quota_window);
    }
    if (pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

Follower Follower::start(std::shared_ptr<Feeds> feeds, std::string m, std::string ticket, std::string peer,
                         std::shared_ptr<FollowStatus> status) {
  auto task = std::make_shared<Task>(feeds->peers->runtime);
  asio::co_spawn(
      task->strand, follow(std::move(feeds), std::move(m), std::move(ticket), std::move(peer), std::move(status)),
      asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) { task->finished = true; }));
  return Follower(task);
}

void Follower::abort() const {
  asio::post(task_->strand, [task = task_] { task->cancel.emit(asio::cancellation_type::terminal); });
}

bool Follower::finished() const { return task_->finished; }

}  // namespace quorvane
