/*
 * Answers "where is this machine" from a cache of recent finds or by putting one question to the
 * relays, and decides when this machine's own record is due. A lookup moves from `look_up` through
 * `on_answer`, which keeps the best record so far, to `finish`, which caches the result and
 * answers the waiters. `finish` is reached when the last answer is in or when the timer fires. The
 * pending and cached maps have no lock, so calls must come on the strand that also runs the timer
 * handlers.
 */
#include "net/address_lookup.h"

#include <boost/asio/post.hpp>

#include "base/hex.h"
#include "net/log.h"

namespace quorvane::net::detail {

namespace asio = boost::asio;

// One question under way, shared by its `waiters`. `best` stays empty until a record passes the
// checks in `on_answer`.
struct AddressLookups::Pending {
  explicit Pending(const Strand& strand) : timer(strand) {}
  std::vector<Done> waiters;
  std::optional<LookupHit> best;
  std::size_t asked = 0;
  std::size_t answered = 0;
  bool window_started = false;
  Timer timer;  // the lookup's time limit, then the window after the first answer
};

bool fresher(const AddressRecord& candidate, const std::optional<LookupHit>& best) {
  return !best || candidate.seq > best->record.seq;
}

// With a minimum interval of 10 s and a republish interval of 60 s, a change 4 s after the last
// record waits, at 10 s it goes out, and without a change nothing is due until 60 s.
bool publish_due(bool first, bool changed, Clock::duration since_last, const RelaySettings& settings) {
  if (first) return true;
  if (since_last < settings.min_publish_interval) return false;
  return changed || since_last >= settings.republish_interval;
}

std::uint64_t unix_seconds() { return unix_microseconds() / 1'000'000; }

std::uint64_t unix_microseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // sequence number.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

AddressLookups::AddressLookups(const Strand& strand, const RelaySettings& settings, Ask ask)
    : strand_(strand), settings_(settings), ask_(std::move(ask)) {}

AddressLookups::~AddressLookups() { close(); }

void AddressLookups::reply(Done done, std::optional<LookupHit> hit) {
  // The handler holds `done` and `hit` but not `this`, so replies posted by `close` can still run
  // once the object is gone.
  asio::post(strand_, [done = std::move(done), hit = std::move(hit)]() mutable { done(std::move(hit)); });
}

void AddressLookups::look_up(const MachineId& id, Done done) {
  if (closed_) return reply(std::move(done), std::nullopt);
  const auto now = Clock::now();
  if (auto it = cache_.find(id); it != cache_.end()) {
    // A record can expire while its cache entry is still young, so both are checked; a stale entry
    // is dropped and the relays are asked again.
    if (now - it->second.at < settings_.lookup_cache && !it->second.hit.record.expired(unix_seconds())) {
      net_log().debug("lookup of {}: cached record from {}", hex_lower(id), it->second.hit.relay.url);
      return reply(std::move(done), it->second.hit);
    }
    cache_.erase(it);
  }
  // Joining comes before the limit check, so a machine already being looked up gains waiters even
  // when the limit is reached.
  if (auto it = pending_.find(id); it != pending_.end()) {
    it->second->waiters.push_back(std::move(done));
    return;
  }
  if (pending_.size() >= settings_.max_pending_lookups) {
    net_log().debug("lookup of {}: not asked, {} lookups are under way", hex_lower(id), pending_.size());
    return reply(std::move(done), std::nullopt);
  }
  // The pending entry is added only after this returns, so `ask_` must not call `on_answer` from
  // inside; that answer would be dropped as never asked.
  const std::size_t asked = ask_(id);
  if (asked == 0) {
    net_log().debug("lookup of {}: no relay to ask", hex_lower(id));
    return reply(std::move(done), std::nullopt);
  }
  net_log().debug("lookup of {}: asked {} relay(s)", hex_lower(id), asked);
  auto p = std::make_shared<Pending>(strand_);
  p->asked = asked;
  p->waiters.push_back(std::move(done));
  p->timer.expires_after(settings_.lookup_timeout);
  // The handler holds the entry weakly, so a wait does not keep alive the entry that owns its
  // timer. A cancelled wait arrives with `ec` set and does nothing.
  p->timer.async_wait([this, id, weak = std::weak_ptr<Pending>(p)](const boost::system::error_code& ec) {
    auto p = weak.lock();
    if (ec || !p) return;
    if (!p->best) net_log().debug("lookup of {}: no answer within {} ms", hex_lower(id), settings_.lookup_timeout.count());
    finish(id);
  });
  pending_.emplace(id, std::move(p));
}

void AddressLookups::on_answer(const RelayUrl& relay, const MachineId& id, std::span<const std::uint8_t> bytes) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // late, or never asked
  auto& p = *it->second;
  // Empty and rejected answers count too: with 3 relays asked, one "not found", one bad record and
  // one good one end the lookup without waiting for the timer.
  ++p.answered;
  if (bytes.empty()) {
    net_log().debug("lookup of {}: not found at {}", hex_lower(id), relay.url);
  } else if (auto record = read_address_record(bytes); !record) {
    net_log().debug("lookup of {}: {} answered with a bad record: {}", hex_lower(id), relay.url,
                    record.error().causes.empty() ? record.error().text : record.error().causes.front());
  } else if (record->id != id) {
    net_log().debug("lookup of {}: {} answered with another machine's record", hex_lower(id), relay.url);
  } else if (record->expired(unix_seconds())) {
    net_log().debug("lookup of {}: {} answered with an expired record", hex_lower(id), relay.url);
  } else if (fresher(*record, p.best)) {
    p.best = LookupHit{std::move(*record), relay};
  }
  if (p.answered >= p.asked) return finish(id);
  // The window opens once, at the first good record; a fresher one replaces `best` without
  // extending it.
  if (p.best && !p.window_started) {
    p.window_started = true;
    p.timer.expires_after(settings_.lookup_window);  // the pending wait ends; a new one starts
    p.timer.async_wait([this, id, weak = std::weak_ptr<Pending>(it->second)](const boost::system::error_code& ec) {
      auto p = weak.lock();
      if (ec || !p) return;
      finish(id);
    });
  }
}

void AddressLookups::finish(const MachineId& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Taking the entry out of the map first means a later answer or a second `finish` for this id
  // finds nothing, so each waiter is answered once.
  auto p = std::move(it->second);
  pending_.erase(it);
  p->timer.cancel();
  if (p->best) {
    net_log().debug("lookup of {}: found at {} (sequence {}, {} direct address(es){})", hex_lower(id),
                    p->best->relay.url, p->best->record.seq, p->best->record.direct.size(),
                    p->best->record.home_relay.empty() ? "" : ", home relay " + p->best->record.home_relay);
    if (cache_.size() >= settings_.max_cached_lookups) {
      // The entry found longest ago makes room.
      auto oldest = cache_.begin();
      for (auto c = cache_.begin(); c != cache_.end(); ++c) {
        if (c->second.at < oldest->second.at) oldest = c;
      }
      // With a cache limit of 0 the map is empty here and `oldest` is the end iterator, which must
      // not be erased.
      if (oldest != cache_.end()) cache_.erase(oldest);
    }
    if (settings_.max_cached_lookups > 0) cache_.insert_or_assign(id, Cached{*p->best, Clock::now()});
  } else if (p->answered >= p->asked) {
    net_log().debug("lookup of {}: not found", hex_lower(id));
  }
  // Failures are not cached, so the next `look_up` after an empty result asks the relays again.
  for (auto& w : p->waiters) reply(std::move(w), p->best);
}

void AddressLookups::forget(const MachineId& id) { cache_.erase(id); }

void AddressLookups::close() {
  if (closed_) return;
  closed_ = true;
  auto all = std::move(pending_);
  pending_.clear();
  cache_.clear();
  for (auto& [id, p] : all) {
    p->timer.cancel();
    for (auto& w : p->waiters) reply(std::move(w), std::nullopt);
  }
}

}  // namespace quorvane::net::detail
