#include "feed/follower.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/task_end.h"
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

Heads heads_after(const Heads& have, std::span<const Record* const> read, std::string_view m) {
  Heads heads = have;
  // The id of each feed's end as this batch moves it. Before that the end is the
  // store's, whose id only the store knows: the first record past it is taken as
  // naming it, and each after that must name the one before, as the store requires.
  std::map<std::string_view, std::string_view> ends;
  for (const Record* r : read) {
    if (r->m != m) continue;
    const auto head = heads.find(r->by);
    const std::int64_t end = head == heads.end() ? 0 : head->second;
    const auto id = ends.find(r->by);
    if (r->seq != end + 1 || (id != ends.end() && r->prev != id->second)) continue;
    heads[r->by] = r->seq;
    ends[r->by] = r->id;
  }
  return heads;
}

bool came_as_foreseen(const IngestReport& report, const Heads& have, const Heads& foreseen, std::string_view m) {
  for (const auto& [feed, seq] : foreseen) {
    if (const auto was = have.find(feed); was != have.end() && was->second >= seq) continue;
    const auto now = report.feeds.find(feed_label(feed, m));
    if (now == report.feeds.end() || now->second < seq) return false;
  }
  return true;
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

// What one poll brought: the answer read (or "not JSON"), or the exchange's error; the
// heads the poll asked after, whether it was a brief one (no wait, see PollTurns), and
// whether the answer carried records and their text's size (kept here, as the records
// are moved on to the store).
struct Fetched {
  bool exchanged = false;  // when false, `reply` holds the exchange's error
  Result<PollReply> reply;
  Heads have;
  bool brief = false;
  bool came = false;
  std::size_t bytes = 0;
};

// What the follower polls.
struct FollowOf {
  std::shared_ptr<Feeds> feeds;
  std::string m, ticket, peer;
  std::shared_ptr<FollowStatus> status;
};

// One poll of `of.m` after `have`, in a turn at `of.peer`. `catching_up`: it follows an
// answer that said "more", so its own answer is likely to be large, and it is read into
// a kept buffer (AnswerBuffers); any other poll's answer is likely small, and a buffer of
// megabytes would only be pinned for the length of its wait.
asio::awaitable<Fetched> fetch(const FollowOf& of, Heads have, bool catching_up) {
  Feeds& feeds = *of.feeds;
  Peers& peers = *feeds.peers;
  const auto& status = of.status;
  Poll poll;
  poll.m = of.m;
  poll.have = std::move(have);
  // The followers of one machine share a few held polls there; the others poll briefly
  // in turn, so that they never take all the slots that machine gives this one.
  PollTurns::Turn turn = co_await feeds.poll_turns.take(of.peer);
  const bool brief = !turn.held();
  poll.wait = brief ? 0.0 : feeds.settings.follow_wait;
  const std::string request = write_poll(poll);
  const std::string alpn = kFeedAlpn;
  // A held poll whose connection dies shows at once, not only after the new dial.
  auto lost = [status](const Error& error) { set_status(*status, false, error.text); };
  auto exchanging =
      peers.connections.exchange(peers.endpoint, peers.settings, of.ticket, alpn, request,
                                 feeds.settings.follow_answer_limit, lost,
                                 catching_up ? feeds.answer_buffers.take() : std::vector<std::uint8_t>{});
  auto answer = co_await std::move(exchanging);
  turn.give_back();
  if (!answer) {
    // Perhaps the end of this follow's catching up: nothing is kept for it.
    feeds.answer_buffers.let_go();
    co_return Fetched{false, answer.error(), std::move(poll.have), brief};
  }
  // Read here, so that an answer fetched ahead is read while the batch before it is stored.
  Fetched fetched{true, read_poll_reply(net::as_text(*answer)), std::move(poll.have), brief};
  if (fetched.reply && fetched.reply->served) {
    fetched.came = !fetched.reply->records.empty();
    for (const auto& r : fetched.reply->records) fetched.bytes += r.text.size();
  }
  if (fetched.reply && fetched.reply->more) {
    feeds.answer_buffers.give_back(std::move(*answer));
  } else {
    feeds.answer_buffers.let_go();
  }
  co_return fetched;
}

// The next poll, sent while an answer that said "more" is checked and stored, after the
// heads its records will give; and then the check of its own records, run while that
// answer's batch is stored. It runs as a task of its own on the follower's strand;
// everything here is touched on that strand only.
struct Ahead {
  // Whether the records of the poll sent ahead are checked before the batch it was sent
  // after is stored: told once that batch is checked.
  enum class Check : std::uint8_t { kUndecided, kYes, kNo };

  explicit Ahead(const asio::any_io_executor& strand) : changed(strand, asio::steady_timer::time_point::max()) {}
  bool dropped = false;  // the follower no longer wants it: it is not started, or stops
  bool started = false;
  bool done = false;
  Heads have;  // what the poll asks after
  std::optional<Fetched> fetched;
  Check check = Check::kUndecided;
  std::optional<CheckedBatch> checked;  // its records, once checked
  std::shared_ptr<Ahead> next;          // the poll that check sent ahead in turn
  asio::cancellation_signal cancel;
  // Cancelled when `check` is decided and when the task is done: the task waits for the
  // one, the follower for the other, each checking its own condition again on waking.
  asio::steady_timer changed;
};

// Drops a poll sent ahead, and the one its check sent ahead in turn: an exchange under way
// is cancelled, one not started yet is not started, and a check not started is not run.
void drop(const std::shared_ptr<Ahead>& ahead) {
  if (!ahead) return;
  ahead->dropped = true;
  if (ahead->started && !ahead->done) ahead->cancel.emit(asio::cancellation_type::terminal);
  drop(ahead->next);
}

// Drops the poll it holds when the follower goes on without it, or ends.
struct AheadDrop {
  AheadDrop() = default;
  explicit AheadDrop(std::shared_ptr<Ahead> a) : ahead(std::move(a)) {}
  AheadDrop(AheadDrop&& other) noexcept : ahead(std::exchange(other.ahead, nullptr)) {}
  AheadDrop& operator=(AheadDrop&& other) noexcept {
    if (this != &other) {
      drop(ahead);
      ahead = std::exchange(other.ahead, nullptr);
    }
    return *this;
  }
  AheadDrop(const AheadDrop&) = delete;
  AheadDrop& operator=(const AheadDrop&) = delete;
  ~AheadDrop() { drop(ahead); }
  std::shared_ptr<Ahead> ahead;
};

// What the follower stores next: a poll's answer; and, when it came by a poll sent ahead,
// its records as checked already and the poll that check sent ahead in turn.
struct Prepared {
  Fetched fetched;
  std::optional<CheckedBatch> checked{};
  AheadDrop ahead{};
};

void start_ahead(const asio::any_io_executor& strand, const FollowOf& of, std::shared_ptr<Ahead> ahead);

// What a check, told the records of a batch it will offer the store, does to send `ahead`
// after the heads they give from `have`. It is called on a check thread.
Store::ReadRecords send_ahead(const FollowOf& of, std::shared_ptr<Ahead> ahead, Heads have) {
  return [of, ahead = std::move(ahead), have = std::move(have)](std::span<const Record* const> good) {
    Heads next = heads_after(have, good, of.m);
    if (next == have) return;  // nothing here extends a feed: the next poll would ask the same
    const asio::any_io_executor strand = ahead->changed.get_executor();
    asio::post(strand, [strand, of, ahead, next = std::move(next)]() mutable {
      ahead->have = std::move(next);
      start_ahead(strand, of, ahead);
    });
  };
}

asio::awaitable<void> run_ahead(FollowOf of, std::shared_ptr<Ahead> ahead) {
  auto fetching = fetch(of, ahead->have, true);
  ahead->fetched = co_await std::move(fetching);
  Fetched& fetched = *ahead->fetched;
  if (!fetched.exchanged || !fetched.reply || !fetched.reply->served || !fetched.came) co_return;
  while (ahead->check == Ahead::Check::kUndecided && !ahead->dropped) {
    boost::system::error_code ignored;
    co_await ahead->changed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (ahead->check != Ahead::Check::kYes || ahead->dropped) co_return;
  // Checked against the heads it was sent after: a batch of new records then needs no
  // lookup under the store's lock, which the batch before holds while it is stored.
  Store::ReadRecords read_records;
  if (fetched.reply->more) {
    ahead->next = std::make_shared<Ahead>(ahead->changed.get_executor());
    read_records = send_ahead(of, ahead->next, ahead->have);
  }
  Store& store = *of.feeds->store;
  auto checking = of.feeds->on_store(
      [&] { return store.check(std::move(fetched.reply->records), of.m, read_records, &ahead->have); });
  ahead->checked = co_await std::move(checking);
}

// Starts the poll ahead on `strand`, unless the follower has dropped it.
void start_ahead(const asio::any_io_executor& strand, const FollowOf& of, std::shared_ptr<Ahead> ahead) {
  if (ahead->dropped) return;
  ahead->started = true;
  auto task = run_ahead(of, ahead);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(ahead->cancel.slot(),
                                              [ahead, end = task_end("a poll sent ahead")](std::exception_ptr e) {
                                                ahead->done = true;
                                                ahead->changed.cancel();
                                                end(std::move(e));  // a cancellation ends it quietly
                                              }));
}

// How a cycle ended, whether "more" was asked, the record text taken, whether its poll
// was a brief one, and what to store next when a poll was sent ahead.
struct Cycle {
  CycleEnd end;
  bool more = false;
  std::size_t bytes = 0;
  bool brief = false;
  std::optional<Prepared> next{};
};

// Checks and stores what one poll brought. With `ahead_allowed`, an answer that says
// "more" has the next poll sent while its records are checked, and that poll's records
// checked while these are stored (see Ahead).
asio::awaitable<Cycle> settle(const FollowOf& of, Clock::time_point& warned, Prepared prepared, bool ahead_allowed) {
  Feeds& feeds = *of.feeds;
  FollowStatus& status = *of.status;
  Peers& peers = *feeds.peers;
  const std::string& m = of.m;
  Fetched& fetched = prepared.fetched;
  const bool brief = fetched.brief;
  auto& reply = fetched.reply;
  if (!fetched.exchanged) {
    set_status(status, false, reply.error().text);
    co_return Cycle{CycleEnd::kExchangeFailed};
  }
  if (!reply) {
    set_status(status, false, "the other machine's answer was not JSON");
    co_return Cycle{CycleEnd::kNotJson};
  }
  if (!reply->served) {
    set_status(status, false, reply->text);
    co_return Cycle{CycleEnd::kRefused};
  }

  // The next poll goes out from the store's thread once this batch is read, before its
  // signatures are checked, after the heads the batch gives should the store take every
  // record that extends its feed. A batch that came by a poll sent ahead was checked
  // already, and sent its own poll ahead then.
  AheadDrop ahead = std::move(prepared.ahead);
  std::optional<CheckedBatch> checked = std::move(prepared.checked);
  if (!checked) {
    Store::ReadRecords read_records;
    if (ahead_allowed && reply->more) {
      ahead.ahead = std::make_shared<Ahead>(co_await asio::this_coro::executor);
      read_records = send_ahead(of, ahead.ahead, fetched.have);
    }
    // Only records of the followed quorvane: the other machine answers the poll of "m".
    auto checking = feeds.on_store([&] { return feeds.store->check(std::move(reply->records), m, read_records); });
    checked = co_await std::move(checking);
  }
  // The poll sent ahead has its records checked while this batch is stored, unless this
  // batch had bad records: what that poll was sent after is then unlikely to be stored,
  // and a machine that serves bad records gets no more checks than without it.
  if (ahead.ahead) {
    ahead.ahead->check = checked->bad() == 0 ? Ahead::Check::kYes : Ahead::Check::kNo;
    ahead.ahead->changed.cancel();
  }

  // The store call runs to its end, and the report below is given before the next
  // suspension, where an abort takes effect.
  const bool came = fetched.came;
  const std::size_t bytes = fetched.bytes;
  auto store = feeds.on_store([&] { return feeds.store->store_checked(std::move(*checked)); });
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
    vesk_log().warn("{} record(s) of {} from {} were bad", report->bad, m, of.ticket);
  }
  // An answer that stored nothing although it carried records or said "more" (all bad,
  // held already, or after a fork; or "more" with nothing at all) brings nothing the
  // next poll at once would not bring again: it backs off.
  const bool nothing_new = report->took == 0 && (came || reply->more);
  const CycleEnd end = nothing_new ? CycleEnd::kServedNothing
                      : report->took != 0 ? CycleEnd::kServedNew
                                          : CycleEnd::kServed;
  Cycle cycle{end, reply->more, bytes, brief};

  // The poll sent ahead is kept only when the store took what it was sent after: then
  // its answer is what a poll sent now would bring, and it is stored as any other, its
  // check included. Otherwise it is dropped unread, and the next poll asks after the
  // real heads.
  if (ahead.ahead && ahead.ahead->started && end == CycleEnd::kServedNew &&
      came_as_foreseen(*report, fetched.have, ahead.ahead->have, m)) {
    const std::shared_ptr<Ahead> a = ahead.ahead;
    while (!a->done) {
      boost::system::error_code ignored;
      co_await a->changed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (a->fetched) {
      cycle.next.emplace(Prepared{std::move(*a->fetched), std::move(a->checked), AheadDrop(std::move(a->next))});
    }
  }
  co_return cycle;
}

asio::awaitable<void> follow(FollowOf of) {
  Feeds& feeds = *of.feeds;
  Backoff backoff(feeds.settings.backoff_start, feeds.settings.backoff_max);
  Clock::time_point warned = Clock::now() - kBadWarningGap;  // when bad records were last logged
  FollowQuota quota(feeds.settings.follow_quota_bytes, feeds.settings.follow_quota_window);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Prepared> next;  // what a poll sent ahead brought
  // A poll is sent ahead only after a cycle that stored new records: a machine that
  // serves bad records or a fork gets no more polls than without it.
  bool ahead_allowed = true;
  bool catching_up = false;  // the last answer said "more"
  for (;;) {
    std::optional<Prepared> prepared = std::move(next);
    next.reset();
    if (!prepared) {
      auto read_heads = feeds.on_store([&] { return feeds.store->heads(of.m); });
      auto heads = co_await std::move(read_heads);
      auto fetching = fetch(of, heads ? std::move(*heads) : Heads{}, catching_up);
      Fetched fetched = co_await std::move(fetching);
      prepared.emplace(Prepared{std::move(fetched)});
    }
    auto settling = settle(of, warned, std::move(*prepared), ahead_allowed);
    Cycle done = co_await std::move(settling);
    ahead_allowed = done.end == CycleEnd::kServedNew;
    catching_up = done.more;
    next = std::move(done.next);
    Clock::duration pause = pause_after(done.end, backoff, done.more, feeds.settings);
    // A brief poll was not held: the next one waits a little longer, for the other
    // followers of that machine to have their turns.
    if (done.brief && done.end == CycleEnd::kServed && !done.more)
      pause = feeds.settings.brief_pause;
    if (const auto owed = quota.take(done.bytes, Clock::now()); owed > pause) {
      pause = owed;
      next.reset();  // not kept in memory for the rest of the window: polled again after it
      std::lock_guard lock(of.status->mu);
      of.status->error = quota_text(feeds.settings.follow_quota_bytes, feeds.settings.follow_quota_window);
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
      task->strand,
      follow(FollowOf{std::move(feeds), std::move(m), std::move(ticket), std::move(peer), std::move(status)}),
      asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) { task->finished = true; }));
  return Follower(task);
}

void Follower::abort() const {
  asio::post(task_->strand, [task = task_] { task->cancel.emit(asio::cancellation_type::terminal); });
}

bool Follower::finished() const { return task_->finished; }

}  // namespace quorvane
