// PendingAsks: the vesk's questions to its core that wait for an answer, by ask id
// ("in-N"), and `ask_core`, the one way to put such a question.
//
// Any thread. The map's plain mutex is held only for one insert, removal or hand-over;
// each question has its own one-shot channel, so answers may come in any order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/error.h"
#include "channel/core_channel.h"
#include "json/json.h"

namespace quorvane {

// How much of other machines' requests may wait for the core at once, per machine and
// in all: machine ids cost nothing, so a core that is slow to answer must not let a few
// made-up machines fill the vesk's memory with bodies. Each field at least 1.
struct AskBudget {
  std::size_t asks = 512;                            // requests waiting, all machines
  std::size_t bytes = 256 * 1024 * 1024;             // bytes of their bodies, all machines
  std::size_t bytes_per_machine = 32 * 1024 * 1024;  // bytes of the bodies of one machine
};

class PendingAsks {
 public:
  explicit PendingAsks(AskBudget budget = {});

  // A request's part of the budget, from the moment its body is read until it is done
  // waiting for the core; given back when dropped. Move-only; the PendingAsks must
  // outlive it.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

   private:
    friend class PendingAsks;
    Share(PendingAsks* asks, std::string machine, std::size_t bytes)
        : asks_(asks), machine_(std::move(machine)), bytes_(bytes) {}
    PendingAsks* asks_;
    std::string machine_;
    std::size_t bytes_;
  };

  // Takes a share of `bytes` for a request of `machine`; none when that would pass the
  // machine's bytes, the total bytes or the number of requests. Never waits.
  std::optional<Share> take_share(const std::string& machine, std::size_t bytes);

  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, json::Value)>;

  // Hands the core's whole answer line to the question waiting under `id`, removing
  // it. False when no question waits under that id (the line is then dropped).
  bool deliver(const std::string& id, json::Value line);

  // Puts a "request" line to the core ({"body","from","id","op":"request","sig"}) and
  // waits up to `limit` for the answer. Returns the answer's "result" (null when it has
  // none), or "the core did not answer". Cancelled: the question is withdrawn and the
  // error returned.
  // `body` is moved into the line, so no copy of it is held while the core is waited for.
  boost::asio::awaitable<Result<json::Value>> ask_core(OutQueue& out, const std::string& from, std::string body,
                                                       const std::string& sig, std::chrono::milliseconds limit);

  // Questions waiting now (for tests).
  std::size_t waiting();

 private:
  void give_back(const std::string& machine, std::size_t bytes);

  const AskBudget budget_;
  std::mutex budget_mu_;  // a leaf: guards the three counts below
  std::size_t shares_ = 0, share_bytes_ = 0;
  std::map<std::string, std::size_t> machine_bytes_;

  std::atomic<std::uint64_t> counter_{0};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> asks_;
};

}  // namespace quorvane
