#include "feed/poll_server.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "feed/messages.h"
#include "vesk.h"

namespace quorvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

double clamp_wait(double wait, double max) {
  if (!(wait > 0)) return 0;  // negative, zero and NaN
  return std::min(wait, max);
}

namespace {

// What one answer is made of.
struct Selection {
  RecordsAfter after;
  std::map<std::string, std::int64_t> heads;
};

// Whether `from` may read quorvane `m`: the cached decision, or the core's.
asio::awaitable<bool> allowed(Vesk& vesk, const std::string& from, const std::string& m) {
  if (auto known = vesk.allow_cache.lookup(from, m)) co_return *known;
  const std::string question = json::write(json::Value{{"op", "feed.allow"}, {"quorvane", m}});
  const std::string no_sig;
  auto result = co_await vesk.pending_asks.ask_core(vesk.out, from, question, no_sig, vesk.settings.ask_limit);
  bool yes = false;
  if (result && result->is_object()) {
    auto ok = result->find("ok");
    yes = ok != result->end() && ok->is_boolean() && ok->get<bool>();
  }
  vesk.allow_cache.remember(from, m, yes);
  co_return yes;
}

asio::awaitable<std::string> answer_poll(net::RecvStream& recv, const std::string& from, Vesk& vesk) {
  const FeedSettings& settings = vesk.feed_settings;
  asio::steady_timer timer(co_await asio::this_coro::executor, settings.poll_read_limit);
  auto read_op = recv.read_to_end(settings.max_poll);
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto read = co_await (std::move(read_op) || std::move(expire));
  if (read.index() == 1) co_return write_failure("timeout");
  auto& bytes = std::get<0>(read);
  if (!bytes) co_return write_failure(bytes.error().text);
  auto poll = read_poll(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!poll) co_return write_failure(poll.error().text);

  if (!co_await allowed(vesk, from, poll->m)) co_return write_refusal();

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(clamp_wait(poll->wait, settings.max_wait)));
  auto changes = vesk.changes.subscribe();
  for (;;) {
    // The records and the heads in one trip to the store's threads.
    auto select = vesk.on_store([&]() -> Result<Selection> {
      auto after = vesk.store->records_after(poll->m, poll->have, settings.answer_budget);
      if (!after) return after.error();
      auto heads = vesk.store->heads(poll->m);
      if (!heads) return heads.error();
      return Selection{std::move(*after), std::move(*heads)};
    });
    auto selected = co_await std::move(select);
    if (!selected) co_return write_failure(selected.error().text);
    if (selected->after.records.empty() && Clock::now() < deadline) {
      co_await changes.changed(deadline);
      continue;
    }
    co_return write_records_answer(selected->after.records, selected->heads, selected->after.more);
  }
}

}  // namespace

asio::awaitable<void> serve_poll(net::Stream stream, std::string from, std::shared_ptr<Vesk> vesk) {
  const std::string answer = co_await answer_poll(stream.recv, from, *vesk);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
  // A failed write is nobody's to report: the asker has gone.
  co_await stream.send.write_all_and_finish({bytes, answer.size()});
  vesk->peer_slots.release_slot(from);
}

}  // namespace quorvane
