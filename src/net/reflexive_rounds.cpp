/*
 * Keeps the requests of one round and the addresses reported back, moving each request from
 * pending_ to mapped_ as its answer arrives, and derives the verdict from mapped_ alone.
 */
#include "net/reflexive_rounds.h"

#include <sodium.h>

#include <algorithm>

namespace quorvane::net::detail {

ReflexiveRounds::ReflexiveRounds(NewId new_id) : new_id_(std::move(new_id)) {
  if (!new_id_) new_id_ = [](stun::TransactionId& id) { randombytes_buf(id.data(), id.size()); };
}

std::vector<ReflexiveRounds::Request> ReflexiveRounds::start(std::span<const SocketAddress> targets) {
  pending_.clear();
  mapped_.clear();
  for (const auto& to : targets) {
    Request r;
    new_id_(r.id);
    r.to = to;
    pending_.push_back(r);
  }
  return pending_;
}

bool ReflexiveRounds::take_response(const SocketAddress& from, const stun::TransactionId& id,
                                    const SocketAddress& mapped, std::optional<Verdict>& verdict) {
  verdict.reset();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id != id || it->to != from) continue;
    // Erasing the request makes a repeated response return false, so no port counts twice.
    pending_.erase(it);
    mapped_.push_back(mapped);
    if (pending_.empty()) verdict = wait_over();
    return true;
  }
  return false;
}

std::optional<ReflexiveRounds::Verdict> ReflexiveRounds::wait_over() const {
  if (mapped_.empty()) return std::nullopt;
  // Each address is compared with the first: ports 4000 and 4001 on one IP give no reflexive
  // address and a guess with 4000. A single answer cannot vary.
  const bool varies =
      std::any_of(mapped_.begin(), mapped_.end(), [&](const SocketAddress& a) { return a != mapped_.front(); });
  Verdict v;
  if (!varies) v.reflexive = mapped_.front();
  v.guess = mapped_.front();
  return v;
}

}  // namespace quorvane::net::detail
