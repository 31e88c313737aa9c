#include "feed/poll_server.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "base/within.h"
#include "feed/messages.h"
#include "peers/write_answer.h"

namespace quorvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double clamp_wait(double wait, double max) {
  if (!(wait > 0)) return 0;  // negative, zero and NaN
  return std::min(wait, max);
}

namespace {

// Whether `from` may read quorvane `m`: the cached decision, or the core's.
asio::awaitable<bool> allowed(Feeds& feeds, const std::string& from, const std::string& m) {
  Peers& peers = *feeds.peers;
  if (auto known = feeds.allow_cache.lookup(from, m)) co_return *known;
  const std::string question = json::write(json::Value{{"op", "feed.allow"}, {"quorvane", m}});
  const std::string no_sig;
  auto result = co_await peers.asks.ask_core(peers.out, from, question, no_sig, peers.settings.ask_limit);
  bool yes = false;
  if (result && result->is_object()) {
    auto ok = result->find("ok");
    yes = ok != result->end() && ok->is_boolean() && ok->get<bool>();
  }
  feeds.allow_cache.remember(from, m, yes);
  co_return yes;
}

using Answer = std::shared_ptr<const std::string>;

Answer shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The answer's bytes, shared with the answers kept for other polls rather than copied.
asio::awaitable<Answer> answer_poll(net::RecvStream& recv, const std::string& from, Feeds& feeds) {
  const FeedSettings& settings = feeds.settings;
  auto read_op = within(settings.poll_read_limit, recv.read_to_end(settings.max_poll));
  auto read = co_await std::move(read_op);
  if (!read.value) co_return shared(write_failure("timeout"));
  auto& bytes = *read.value;
  if (!bytes) co_return shared(write_failure(bytes.error().text));
  auto poll = read_poll(net::as_text(*bytes));
  if (!poll) co_return shared(write_failure(poll.error().text));

  if (!co_await allowed(feeds, from, poll->m)) co_return shared(write_refusal());

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(clamp_wait(poll->wait, settings.max_wait)));
  auto changes = feeds.changes.subscribe();
  // A place among the polls of `from` held here, taken before the first wait and kept to
  // the answer; without one the poll is answered at once.
  struct Place {
    HeldPolls& polls;
    const std::string& from;
    bool taken = false;
    ~Place() {
      if (taken) polls.give_back(from);
    }
  } place{feeds.held_polls, from};
  // Polls that ask the same of an unchanged store share one answer (PollAnswers).
  const std::string key = write_poll(Poll{poll->m, poll->have, 0});
  for (;;) {
    // The records and the heads in one trip to the store's threads, written there.
    auto select = feeds.on_store([&]() -> Result<PollAnswers::Answer> {
      const std::uint64_t version = feeds.changes.version();
      if (auto kept = feeds.poll_answers.find(key, version)) return std::move(*kept);
      // Written straight from the store's rows: no record is gathered or copied first.
      std::optional<RecordsAnswer> writing;
      const std::size_t room = RecordsAnswer::room_for(settings.answer_budget, settings.answer_budget / 256);
      auto more = feeds.store->visit_after(
          poll->m, poll->have, settings.answer_budget,
          [&](const std::map<std::string, std::int64_t>& heads) { writing.emplace(heads, room); },
          [&](std::string_view text, std::string_view sig) { writing->add(text, sig); });
      if (!more) return more.error();
      const bool empty = writing->empty();
      PollAnswers::Answer answer{std::make_shared<const std::string>(std::move(*writing).finish(*more)), empty};
      feeds.poll_answers.keep(key, version, answer);
      return answer;
    });
    auto selected = co_await std::move(select);
    if (!selected) co_return shared(write_failure(selected.error().text));
    if (selected->empty && Clock::now() < deadline &&
        (place.taken || (place.taken = feeds.held_polls.take(from)))) {
      co_await changes.changed(deadline);
      continue;
    }
    co_return selected->text;
  }
}

}  // namespace

asio::awaitable<void> serve_poll(net::Stream stream, std::string from, std::shared_ptr<Feeds> feeds) {
  const Answer answer = co_await answer_poll(stream.recv, from, *feeds);
  // The slot is given back the moment the answer is out (see serve_request).
  auto write = write_answer(stream.send, answer, feeds->peers->settings.write_limit,
                            [&feeds, &from] { feeds->peers->slots.release_poll_slot(from); });
  co_await std::move(write);
}

}  // namespace quorvane
