// The one table of the core's ops: each op's name, where it runs and its handler. It
// mirrors the op table of the README.
//
// Ops that run on the reader are answered by the core-channel thread before the next
// line is read: they must be quick and never wait on the network (a slow one stalls the
// channel). Gathered ops ("feed.append") are queued on the reader and carried out
// together, in order, once the run of lines the reader has read is served, or before any
// other op runs. Ops that run as tasks are spawned on the runtime and put their own one
// answer on the output queue.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "json/json.h"
#include "vesk.h"

namespace quorvane {

enum class RunsOn { kReader, kGathered, kTask };

struct CoreOp {
  std::string_view name;
  RunsOn runs_on;
  // What the op does, in one line of `--help`.
  std::string_view summary;
  // kReader: the answer's "result", or the error text for the core.
  Result<json::Value> (*on_reader)(const json::Value& request, const std::shared_ptr<Vesk>& vesk) = nullptr;
  // kGathered: queues the line, to be answered under `id` by flush_gathered.
  void (*gather)(json::Value id, const json::Value& request, const std::shared_ptr<Vesk>& vesk) = nullptr;
  // kTask: the task that answers the line with `id`.
  boost::asio::awaitable<void> (*as_task)(json::Value id, json::Value request, std::shared_ptr<Vesk> vesk) = nullptr;
};

// Every op the core may send, in the README's order.
std::span<const CoreOp> core_ops();

// The op named `name`; null for a name the vesk does not know.
const CoreOp* find_core_op(std::string_view name);

// One line from the core, on the core-channel thread: runs its op, or, for a line with
// no op the vesk knows and a string id, hands it to the question waiting under that id
// (it may be the core's answer to one of the vesk's questions). Other lines get no
// answer.
// Carries out and answers every gathered op, in order. On the core-channel thread, when
// the reader has served what it read.
void flush_gathered(const std::shared_ptr<Vesk>& vesk);

void dispatch_core_line(const std::shared_ptr<Vesk>& vesk, const std::string& op, const json::Value& id,
                        json::Value request);

}  // namespace quorvane
