/*
 * Runs a coroutine that repeatedly asks the home relay host which address it sees for this
 * machine, and answers the same question for others. Each pass of rounds() resolves the host,
 * sends the requests ReflexiveRounds makes, waits on timer_ and judges what came in, while
 * take_response() feeds in answers on the same strand. Verdicts go through judge_round(), which
 * stores them under mutex_ for address() and mapping_varies() and then calls on_round_. After
 * stop() the loop ends at its next check of stopped_.
 */
#include "net/reflexive_probe.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/backoff.h"
#include "base/task_end.h"
#include "net/log.h"
#include "net/relay_client.h"
#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace asio = boost::asio;

namespace {

// The home relay host's addresses, IPv4 first: the literal of its URL, or what its name
// resolves to. Empty when it cannot be resolved now.
asio::awaitable<std::vector<SocketAddress>> relay_host_addresses(const RelayTarget& target, const Strand& strand) {
  std::vector<SocketAddress> out;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target.host, ec);
  if (!ec) {
    asio::ip::udp::endpoint e(ip, 0);
    if (auto a = from_sockaddr(e.data())) out.push_back(*a);
    co_return out;
  }
  asio::ip::udp::resolver resolver(strand);
  auto op = resolver.async_resolve(target.host, "", asio::as_tuple(asio::use_awaitable));
  auto [rec, results] = co_await std::move(op);
  if (rec) co_return out;
  for (const auto& r : results) {
    if (auto a = from_sockaddr(r.endpoint().data())) out.push_back(*a);
  }
  // The sort is stable, so within a family the resolver's own order is kept and rounds() takes its
  // first address of a family this machine has.
  std::stable_sort(out.begin(), out.end(),
                   [](const SocketAddress& x, const SocketAddress& y) { return x.family < y.family; });
  co_return out;
}

bool has_family(const std::vector<SocketAddress>& locals, SocketAddress::Family f) {
  return std::any_of(locals.begin(), locals.end(), [f](const SocketAddress& a) { return a.family == f; });
}

}  // namespace

ReflexiveProbe::ReflexiveProbe(const Strand& strand, const EndpointOptions& options, Send send, OnRound on_round)
    : strand_(strand), options_(options), send_(std::move(send)), on_round_(std::move(on_round)) {}

void ReflexiveProbe::start(std::vector<SocketAddress> locals) {
  locals_ = std::move(locals);
  if (options_.relay.stun_ports.empty()) return;
  timer_ = std::make_unique<Timer>(strand_);
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->rounds(); }, task_end(net_log(), "the reflexive probe"));
}

void ReflexiveProbe::stop() {
  assert_on_strand(strand_);
  // The flag is set before the cancel so that the coroutine finds it on waking. A lookup under way
  // is not cancelled; the check after it drops its result.
  stopped_ = true;
  if (timer_) timer_->cancel();
}

std::optional<SocketAddress> ReflexiveProbe::address() const {
  std::lock_guard lock(mutex_);
  return reflexive_;
}

bool ReflexiveProbe::mapping_varies() const {
  std::lock_guard lock(mutex_);
  return mapping_varies_;
}

asio::awaitable<void> ReflexiveProbe::rounds() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto target = parse_relay_url(options_.relay.relays.front().url);
  if (!target) co_return;
  // A round that learns nothing (its probes or their answers lost, or the host not
  // resolvable) is tried again soon, then less often, rather than a whole interval later:
  // until one answers this machine cannot name its mapped address for punching. The
  // first pause is as long as a round's wait, so a slow answer still has that long.
  Backoff again(std::min(options_.relay.stun_answer_wait, options_.relay.stun_interval),
                options_.relay.stun_interval);
  while (!stopped_) {
    answered_ = false;
    auto lookup = relay_host_addresses(*target, strand_);
    auto hosts = co_await std::move(lookup);
    if (stopped_) break;
    auto host = std::find_if(hosts.begin(), hosts.end(),
                             [this](const SocketAddress& a) { return has_family(locals_, a.family); });
    std::vector<SocketAddress> targets;
    if (host != hosts.end()) {
      for (std::uint16_t port : options_.relay.stun_ports) {
        // The targets share one address and differ only in port, so different mapped addresses in
        // the answers come from the mapping, not from asking two hosts.
        targets.push_back(*host);
        targets.back().port = port;
      }
    }
    // start() runs even without targets: it forgets the last round's requests, so late answers to
    // them no longer match.
    for (const auto& r : rounds_.start(targets)) send_(r.to, stun::binding_request(r.id));
    if (host != hosts.end()) {
      timer_->expires_after(options_.relay.stun_answer_wait);
      auto wait = timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      if (stopped_) break;
      // This matters for a round with only some answers, say one of two. When all came in time,
      // take_response() has judged already and the same verdict is judged again.
      if (auto verdict = rounds_.wait_over()) judge_round(*verdict);
    } else {
      net_log().debug("cannot learn the mapped address: the home relay's host {} has no address now", target->host);
    }
    if (answered_) again.reset();
    timer_->expires_after(answered_ ? options_.relay.stun_interval : again.next());
    auto wait = timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
}

void ReflexiveProbe::judge_round(const ReflexiveRounds::Verdict& v) {
  answered_ = true;
  const bool varies = !v.reflexive;
  {
    std::lock_guard lock(mutex_);
    if (v.reflexive != reflexive_ || varies != mapping_varies_) {
      net_log().debug("mapped address {}{}", v.reflexive ? to_string(*v.reflexive) : std::string("unknown"),
                      varies ? " (depends on the destination)" : "");
    }
    reflexive_ = v.reflexive;
    mapping_varies_ = varies;
  }
  // Called after the lock is released: mutex_ is not recursive, so a callback that reads address()
  // would otherwise deadlock.
  on_round_(v.reflexive, v.guess);
}

bool ReflexiveProbe::answer(const SocketAddress& remote, const stun::TransactionId& id, std::size_t size) {
  assert_on_strand(strand_);
  // The answer is never larger than the request, so nobody can use us to amplify.
  auto response = stun::binding_response(id, remote);
  // The size test comes first, so a request too short to be answered does not use up its source's
  // allowance.
  if (response.size() > size || !answer_allowed(remote)) return false;
  send_(remote, response);
  return true;
}

bool ReflexiveProbe::take_response(const SocketAddress& remote, const stun::TransactionId& id,
                                   const SocketAddress& mapped) {
  assert_on_strand(strand_);
  std::optional<ReflexiveRounds::Verdict> verdict;
  if (!rounds_.take_response(remote, id, mapped, verdict)) return false;
  if (verdict) judge_round(*verdict);
  return true;
}

// Counts answers per source in windows of one second. With a limit of 5, the sixth request in a
// window is refused, and one that comes 1 s or more after the window's start opens a new window
// with count 1.
bool ReflexiveProbe::answer_allowed(const SocketAddress& remote) {
  auto now = Clock::now();
  auto it = sources_.find(remote);
  if (it == sources_.end()) {
    if (sources_.size() >= options_.max_stun_sources) {
      // Old entries are dropped only when the table is full. If none is old enough the new source
      // gets no answer, while sources already listed keep their allowance.
      std::erase_if(sources_, [now](const auto& e) { return now - e.second.window_start >= std::chrono::seconds(1); });
      if (sources_.size() >= options_.max_stun_sources) return false;
    }
    it = sources_.emplace(remote, Source{now, 0}).first;
  }
  if (now - it->second.window_start >= std::chrono::seconds(1)) it->second = Source{now, 0};
  if (it->second.count >= options_.stun_answers_per_second) return false;
  ++it->second.count;
  return true;
}

}  // namespace quorvane::net::detail
