#include "core_ops.h"

#include <array>

#include <boost/asio/co_spawn.hpp>

#include "base/task_end.h"
#include "base/utf8.h"
#include "channel/core_channel.h"
#include "feed/feed_ops.h"
#include "feed/feed_read.h"
#include "net_status.h"
#include "request/send.h"

namespace quorvane {
namespace {

using json::Value;

Result<Value> ticket(const Value&, const std::shared_ptr<Vesk>& vesk) {
  return Value{{"id", vesk->peers->id_text}, {"ticket", vesk->peers->own_ticket()}};
}

boost::asio::awaitable<void> send(Value, Value request, std::shared_ptr<Vesk> vesk) {
  return send_task(std::move(request), vesk->requests);
}

void append(Value id, const Value& request, const std::shared_ptr<Vesk>& vesk) {
  feed_append(std::move(id), request, *vesk->feeds);
}

Result<Value> heads(const Value& request, const std::shared_ptr<Vesk>& vesk) {
  return feed_heads(request, *vesk->feeds);
}

Result<Value> follow(const Value& request, const std::shared_ptr<Vesk>& vesk) {
  return feed_follow(request, vesk->feeds);
}

Result<Value> unfollow(const Value& request, const std::shared_ptr<Vesk>& vesk) {
  return feed_unfollow(request, *vesk->feeds);
}

Result<Value> status(const Value&, const std::shared_ptr<Vesk>& vesk) { return feed_status(*vesk->feeds); }

boost::asio::awaitable<void> read(Value id, Value request, std::shared_ptr<Vesk> vesk) {
  auto result = co_await feed_read(std::move(request), vesk->feeds);
  answer(vesk->peers->out, id, std::move(result));
}

boost::asio::awaitable<void> net_status(Value id, Value, std::shared_ptr<Vesk> vesk) {
  return net_status_task(std::move(id), vesk->peers);
}

constexpr std::array kCoreOps = {
    CoreOp{"ticket", RunsOn::kReader, "this machine's id and ticket", ticket},
    CoreOp{"send", RunsOn::kTask, "a request to the core of the machine a ticket names; its answer", nullptr, nullptr,
           send},
    CoreOp{"feed.append", RunsOn::kGathered, "sign and store the next record of this machine's feed", nullptr, append},
    CoreOp{"feed.heads", RunsOn::kReader, "each feed of a quorvane held here, with its highest seq", heads},
    CoreOp{"feed.follow", RunsOn::kReader, "copy a quorvane's records from the machine a ticket names", follow},
    CoreOp{"feed.unfollow", RunsOn::kReader, "stop following a quorvane", unfollow},
    CoreOp{"feed.status", RunsOn::kReader, "what is followed, how it goes, and the records held", status},
    CoreOp{"feed.read", RunsOn::kTask, "the records of a quorvane, page by page", nullptr, nullptr, read},
    CoreOp{"net.status", RunsOn::kTask, "the path and round trip of each open connection", nullptr, nullptr,
           net_status},
};

}  // namespace

std::span<const CoreOp> core_ops() { return kCoreOps; }

const CoreOp* find_core_op(std::string_view name) {
  for (const CoreOp& op : kCoreOps) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

void flush_gathered(const std::shared_ptr<Vesk>& vesk) { flush_appends(*vesk->feeds); }

void dispatch_core_line(const std::shared_ptr<Vesk>& vesk, const std::string& op, const Value& id, Value request) {
  if (const CoreOp* known = find_core_op(op)) {
    if (known->runs_on == RunsOn::kGathered) {
      known->gather(id, request, vesk);
      return;
    }
    // What was gathered before this op comes before it.
    flush_gathered(vesk);
    if (known->runs_on == RunsOn::kReader) {
      answer(vesk->peers->out, id, known->on_reader(request, vesk));
    } else {
      boost::asio::co_spawn(vesk->peers->runtime, known->as_task(id, std::move(request), vesk),
                            task_end(known->name.data()));
    }
  } else if (!op.empty()) {
    warn_ignored("its op \"" + std::string(utf8_prefix(op, 40)) + "\" is not one this vesk knows", json::write(request));
  } else if (id.is_string()) {
    // Not an op: perhaps the core's answer to one of our questions.
    if (!vesk->peers->asks.deliver(id.get<std::string>(), std::move(request))) {
      warn_ignored("no question waits for this answer: too late, or not an id this vesk asked with",
                   "{\"id\":" + json::write(id) + ",…}");
    }
  } else {
    warn_ignored("it has no \"op\"", json::write(request));
  }
}

}  // namespace quorvane
