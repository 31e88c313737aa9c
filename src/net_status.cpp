/*
 * Reduces the endpoint's list of connection paths to one per machine and queues the result as a
 * JSON answer. The task keeps the awaited list in its own frame, since the result is built through
 * pointers into it.
 */
#include "net_status.h"

#include <map>

#include "base/hex.h"
#include "channel/core_channel.h"

namespace quorvane {

json::Value net_status_result(const std::vector<net::PathStatus>& paths) {
  std::map<net::MachineId, const net::PathStatus*> shown;
  for (const auto& p : paths) {
    auto [it, fresh] = shown.emplace(p.remote, &p);
    // The first path seen stays unless it is relayed and a direct one follows: of relay, direct A,
    // direct B, direct A is shown.
    if (!fresh && p.direct && !it->second->direct) it->second = &p;
  }
  json::Value machines = json::Value::object();
  for (const auto& [id, p] : shown) {
    machines[hex_lower(id)] = json::Value{
        {"path", p->direct ? "direct" : "relay"},
        {"address", p->address},
        {"rtt", p->rtt_ms},
        {"punch_failure", p->last_punch_failure.empty() ? json::Value() : json::Value(p->last_punch_failure)},
        {"source", p->by_lookup ? "lookup" : "ticket"},
        // Whole seconds are enough to tell a fresh record from a stale one.
        {"record_age", p->by_lookup ? json::Value(static_cast<std::uint64_t>(p->record_age_s)) : json::Value()}};
  }
  return json::Value{{"machines", std::move(machines)}};
}

boost::asio::awaitable<void> net_status_task(json::Value id, std::shared_ptr<Peers> peers) {
  auto status = peers->endpoint.status();
  const auto paths = co_await std::move(status);
  answer(peers->out, id, net_status_result(paths));
}

}  // namespace quorvane
