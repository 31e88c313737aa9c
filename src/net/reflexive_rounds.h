// The rounds of binding requests that learn this machine's address as its NAT maps it,
// without I/O: told that a round starts with these targets (the home relay host's STUN
// ports), what came back, and that the answer wait is over, it gives the requests to send
// and the round's verdict.
//
// Two ports of one host that see two different mapped addresses mean the NAT maps each
// destination anew: then the verdict names no reflexive address, though the first mapped
// address seen is still handed on as a guess.
//
// Threads: one owner at a time.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "net/address.h"
#include "net/stun.h"

namespace quorvane::net::detail {

class ReflexiveRounds {
 public:
  // Fills a new transaction id.
  using NewId = std::function<void(stun::TransactionId&)>;

  struct Request {
    stun::TransactionId id{};
    SocketAddress to;
  };
  struct Verdict {
    std::optional<SocketAddress> reflexive;  // none: the mapping depends on the destination
    SocketAddress guess;                     // the first mapped address of the round
    bool operator==(const Verdict&) const = default;
  };

  // `new_id` gives the requests' transaction ids; by default random ones.
  explicit ReflexiveRounds(NewId new_id = {});

  // A new round with a binding request to each of `targets`: the requests to send. What
  // the last round had not seen yet is forgotten.
  std::vector<Request> start(std::span<const SocketAddress> targets);
  // A binding response from `from` for transaction `id`, seeing this machine at `mapped`:
  // false when it answers none of this round's requests (someone else's, or from another
  // address than the request went to). When it answers the round's last request, the
  // round's verdict comes in `verdict`.
  bool take_response(const SocketAddress& from, const stun::TransactionId& id, const SocketAddress& mapped,
                     std::optional<Verdict>& verdict);
  // The answer wait is over: the verdict on what has come, none when nothing did. An
  // answer that comes later still counts for the round until the next one starts.
  std::optional<Verdict> wait_over() const;

 private:
  NewId new_id_;
  std::vector<Request> pending_;       // this round's requests not answered yet
  std::vector<SocketAddress> mapped_;  // this round's answers, one per port
};

}  // namespace quorvane::net::detail
