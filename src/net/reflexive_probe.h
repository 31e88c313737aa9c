// The STUN side of the QUIC socket: learns this machine's address as its NAT maps it, by
// sending binding requests from the QUIC socket to the home relay host's STUN ports every
// `stun_interval`, sooner after a round that got no answer (the rounds and their verdicts
// are ReflexiveRounds'; this looks up the host, sends and waits), and answers the binding
// requests other machines send it, at most `stun_answers_per_second` per source.
//
// When the mapping depends on the destination no reflexive address is named, though the
// first one seen is still handed on as a guess (a NAT that filters by address only lets
// probes in once this machine has sent to that address).
//
// Threads: strand only, except address() and mapping_varies() (any thread). Owned by the
// endpoint core; it reaches the socket only through the `send` it was given, which
// must not be called once stop() has.
#pragma once

#include <boost/asio/awaitable.hpp>
#include "net/clock.h"
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "net/address.h"
#include "net/endpoint_options.h"
#include "net/reflexive_rounds.h"
#include "net/strand.h"
#include "net/stun.h"

namespace quorvane::net::detail {

class ReflexiveProbe : public std::enable_shared_from_this<ReflexiveProbe> {
 public:
  using Send = std::function<void(const SocketAddress& to, std::span<const std::uint8_t> data)>;
  // After every round that got an answer: the reflexive address (none when the mapping
  // varies) and the first mapped address seen.
  using OnRound = std::function<void(const std::optional<SocketAddress>& reflexive, const SocketAddress& guess)>;

  ReflexiveProbe(const Strand& strand, const EndpointOptions& options, Send send, OnRound on_round);

  // Starts the rounds when the home relay names STUN ports; `locals` are the bound
  // sockets' addresses (a host address of another family is not probed). Called once
  // while the endpoint starts, before its transport delivers anything.
  void start(std::vector<SocketAddress> locals);
  // Ends the rounds; nothing more is sent.
  void stop();

  // Any thread: the reflexive address of the last round; none before the first answers,
  // when the mapping depends on the destination, or without relays.
  std::optional<SocketAddress> address() const;
  // Any thread: whether the last round found the mapping to depend on the destination.
  bool mapping_varies() const;

  // A binding request from `remote`, of `size` bytes: answered unless larger than the
  // request or over the source's rate. True when it was answered.
  bool answer(const SocketAddress& remote, const stun::TransactionId& id, std::size_t size);
  // A binding response from `remote`: true when it answers one of this round's requests
  // (and is taken in), false when it is someone else's.
  bool take_response(const SocketAddress& remote, const stun::TransactionId& id, const SocketAddress& mapped);

 private:
  boost::asio::awaitable<void> rounds();
  void judge_round(const ReflexiveRounds::Verdict& v);
  bool answer_allowed(const SocketAddress& remote);

  Strand strand_;
  const EndpointOptions& options_;  // the core's, which outlives this
  Send send_;
  OnRound on_round_;
  std::vector<SocketAddress> locals_;
  bool stopped_ = false;
  bool answered_ = false;  // the round under way has had a verdict
  std::unique_ptr<Timer> timer_;

  ReflexiveRounds rounds_;
  struct Source {
    Clock::time_point window_start;
    std::uint32_t count = 0;
  };
  std::map<SocketAddress, Source> sources_;  // who asked us lately, for the rate limit

  mutable std::mutex mutex_;
  std::optional<SocketAddress> reflexive_;  // guarded by mutex_
  bool mapping_varies_ = false;             // guarded by mutex_
};

}  // namespace quorvane::net::detail
