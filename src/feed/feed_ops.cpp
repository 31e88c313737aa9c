/*
 * Answers the core's feed requests from the record store and the table of follows. An append is
 * only handed on here, to be stored and answered by the flush. A follow starts a background
 * follower and enters it in the table with a status object that both hold: the follower writes its
 * progress there, and the status op reads it. The ops that use the table hold its mutex from
 * lookup to change.
 */
#include "feed/feed_ops.h"

#include "base/hex.h"
#include "ticket/ticket.h"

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

}  // namespace

Result<Value> feed_heads(const Value& request, Feeds& feeds) {
  auto heads = feeds.store->heads(text_of(request, "m"));
  if (!heads) return heads.error();
  return Value{{"heads", heads_object(*heads)}};
}

void feed_append(Value id, const Value& request, Feeds& feeds) {
  Value body;
  if (request.is_object()) {
    // A missing body stays null and missing texts go in empty: no request is turned down at this
    // point.
    if (auto it = request.find("body"); it != request.end()) body = *it;
  }
  feeds.own_appends.add(std::move(id), OwnAppend{text_of(request, "m"), text_of(request, "k"), text_of(request, "node"),
                                                 std::move(body)});
}

void flush_appends(Feeds& feeds) {
  feeds.own_appends.flush(*feeds.store, feeds.peers->key, feeds.peers->out, feeds.changes);
}

Result<Value> feed_follow(const Value& request, const std::shared_ptr<Feeds>& feeds) {
  const std::string m = text_of(request, "m");
  const std::string ticket = text_of(request, "ticket");
  auto address = read_ticket(ticket);
  if (!address) return Error("that is not a ticket");
  const std::string peer = hex_lower(address->id);

  FollowTable& table = feeds->follows;
  std::lock_guard lock(table.mu);
  if (auto it = table.entries.find(m); it != table.entries.end()) {
    // Asking again with the same ticket leaves a running follower alone; a finished follower or a
    // different ticket leads to a fresh start.
    if (it->second.ticket == ticket && !it->second.follower.finished()) return Value{{"peer", peer}};
    it->second.follower.abort();
    table.entries.erase(it);
  }
  // Each start gets its own status object. abort() only posts the cancellation, so the old
  // follower may still write for a moment, and then it writes to its old object, not to the new
  // entry's.
  auto status = std::make_shared<FollowStatus>();
  Follower follower = Follower::start(feeds, m, ticket, peer, status);
  table.entries.emplace(m, FollowTable::Entry{ticket, peer, std::move(follower), std::move(status)});
  return Value{{"peer", peer}};
}

Result<Value> feed_status(Feeds& feeds) {
  Value following = Value::object();
  std::lock_guard lock(feeds.follows.mu);
  for (const auto& [m, entry] : feeds.follows.entries) {
    // An error can stand beside "connected" true, as when a batch arrived but could not be stored.
    std::lock_guard status_lock(entry.status->mu);
    following[m] = Value{{"connected", entry.status->connected},
                         {"error", entry.status->error},
                         {"got", entry.status->got},
                         {"last", entry.status->last ? Value(*entry.status->last) : Value()},
                         {"peer", entry.peer},
                         {"ticket", entry.ticket}};
  }
  // A failed count shows as 0 and does not fail the whole op.
  auto count = feeds.store->count_records();
  return Value{{"following", std::move(following)}, {"key", feeds.peers->id_text}, {"records", count ? *count : 0}};
}

Result<Value> feed_unfollow(const Value& request, Feeds& feeds) {
  const std::string m = text_of(request, "m");
  std::lock_guard lock(feeds.follows.mu);
  // A quorvane that is not followed is answered "ok" too, so the op can be repeated.
  if (auto it = feeds.follows.entries.find(m); it != feeds.follows.entries.end()) {
    it->second.follower.abort();
    feeds.follows.entries.erase(it);
  }
  return Value{{"ok", true}};
}

}  // namespace quorvane
