#include "feed/feed_ops.h"

#include <cmath>

#include "ticket/ticket.h"
#include "identity/key.h"
#include "vesk.h"

namespace quorvane {
namespace {

using json::Value;

// A request key read as text: the empty text when missing or not a string.
std::string text_of(const Value& request, const char* key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Value heads_object(const std::map<std::string, std::int64_t>& heads) {
  Value object = Value::object();
  for (const auto& [feed, seq] : heads) object[feed] = seq;
  return object;
}

Result<Value> feed_heads(const Value& request, Vesk& vesk) {
  auto heads = vesk.store->heads(text_of(request, "m"));
  if (!heads) return heads.error();
  return Value{{"heads", heads_object(*heads)}};
}

Result<Value> feed_append(const Value& request, Vesk& vesk) {
  Value body;
  if (request.is_object()) {
    if (auto it = request.find("body"); it != request.end()) body = *it;
  }
  auto record = vesk.store->append_own(vesk.key, text_of(request, "m"), text_of(request, "k"),
                                       text_of(request, "node"), body);
  if (!record) return record.error();
  vesk.changes.bump();
  const Value at = std::isfinite(record->at) ? Value(record->at) : Value();
  return Value{{"at", at}, {"id", record->id}, {"seq", record->seq}};
}

Result<Value> feed_follow(const Value& request, const std::shared_ptr<Vesk>& vesk) {
  const std::string m = text_of(request, "m");
  const std::string ticket = text_of(request, "ticket");
  auto address = read_ticket(ticket);
  if (!address) return Error("that is not a ticket");
  const std::string peer = hex_lower(address->id);

  FollowTable& table = vesk->follows;
  std::lock_guard lock(table.mu);
  if (auto it = table.entries.find(m); it != table.entries.end()) {
    if (it->second.ticket == ticket && !it->second.follower.finished()) return Value{{"peer", peer}};
    it->second.follower.abort();
    table.entries.erase(it);
  }
  auto status = std::make_shared<FollowStatus>();
  Follower follower = Follower::start(vesk, m, ticket, status);
  table.entries.emplace(m, FollowTable::Entry{ticket, peer, std::move(follower), std::move(status)});
  return Value{{"peer", peer}};
}

Result<Value> feed_status(Vesk& vesk) {
  Value following = Value::object();
  std::lock_guard lock(vesk.follows.mu);
  for (const auto& [m, entry] : vesk.follows.entries) {
    std::lock_guard status_lock(entry.status->mu);
    following[m] = Value{{"connected", entry.status->connected},
                         {"error", entry.status->error},
                         {"got", entry.status->got},
                         {"last", entry.status->last ? Value(*entry.status->last) : Value()},
                         {"peer", entry.peer},
                         {"ticket", entry.ticket}};
  }
  auto count = vesk.store->count_records();
  return Value{{"following", std::move(following)}, {"key", vesk.id_text}, {"records", count ? *count : 0}};
}

Result<Value> feed_unfollow(const Value& request, Vesk& vesk) {
  const std::string m = text_of(request, "m");
  std::lock_guard lock(vesk.follows.mu);
  if (auto it = vesk.follows.entries.find(m); it != vesk.follows.entries.end()) {
    it->second.follower.abort();
    vesk.follows.entries.erase(it);
  }
  return Value{{"ok", true}};
}

}  // namespace

bool is_feed_op(const std::string& op) {
  return op == "feed.heads" || op == "feed.append" || op == "feed.follow" || op == "feed.status" ||
         op == "feed.unfollow";
}

Result<Value> run_feed_op(const std::string& op, const Value& request, const std::shared_ptr<Vesk>& vesk) {
  if (op == "feed.heads") return feed_heads(request, *vesk);
  if (op == "feed.append") return feed_append(request, *vesk);
  if (op == "feed.follow") return feed_follow(request, vesk);
  if (op == "feed.status") return feed_status(*vesk);
  return feed_unfollow(request, *vesk);
}

}  // namespace quorvane
