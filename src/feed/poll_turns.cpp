/*
 * Counts the polls in flight for each machine and lets coroutines queue for a turn, handed out as
 * a move-only object that gives itself back when destroyed. `PollTurns::take` tries the held
 * count, then the brief count, and otherwise queues a channel and suspends. `give_back` passes a
 * brief turn to the head of that queue or lowers a count, and entries that fall idle are erased.
 * `HeldPolls` is a bare counter without a queue, so its caller must pair each successful `take`
 * with one `give_back`.
 */
#include "feed/poll_turns.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane {

namespace asio = boost::asio;

// The source loses its pointer, so its destructor gives nothing back and the turn stays counted
// once.
PollTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), machine_(std::move(other.machine_)), held_(other.held_) {}

PollTurns::Turn& PollTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn held so far goes back first; overwriting it would leave its count raised for good.
    give_back();
    turns_ = std::exchange(other.turns_, nullptr);
    machine_ = std::move(other.machine_);
    held_ = other.held_;
  }
  return *this;
}

void PollTurns::Turn::give_back() {
  // Clearing the pointer first makes a second call, such as the destructor's after an early return
  // of the turn, do nothing.
  if (auto* turns = std::exchange(turns_, nullptr)) turns->give_back(machine_, held_);
}

// A limit of 0 is raised to 1: with no brief turns, a waiter would never be handed one.
PollTurns::PollTurns(std::uint32_t held, std::uint32_t brief)
    : held_limit_(std::max<std::uint32_t>(held, 1)), brief_limit_(std::max<std::uint32_t>(brief, 1)) {}

asio::awaitable<PollTurns::Turn> PollTurns::take(const std::string& machine) {
  // Made before the lock, which must not be held across a `co_await`. Room for one message lets a
  // turn handed over between the unlock and the receive wait in the channel.
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mu_);
    auto& m = machines_[machine];
    if (m.held < held_limit_) {
      ++m.held;
      co_return Turn(this, machine, true);
    }
    if (m.brief < brief_limit_ && m.waiting.empty()) {
      ++m.brief;
      co_return Turn(this, machine, false);
    }
    m.waiting.push_back(wakeup);
  }
  // A brief turn given back is handed to the first in line without being counted free, so
  // the count stays at its limit and the wakeup carries the turn.
  auto [ec] = co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Aborted while in line: leave the line. A waiter that was handed a turn all the same
    // returns it, and its caller drops it unused.
    std::lock_guard lock(mu_);
    auto it = machines_.find(machine);
    if (it != machines_.end()) {
      auto& line = it->second.waiting;
      if (auto w = std::find(line.begin(), line.end(), wakeup); w != line.end()) {
        line.erase(w);
        drop_if_idle(it);
        co_return Turn();
      }
    }
  }
  co_return Turn(this, machine, false);
}

void PollTurns::give_back(const std::string& machine, bool held) {
  std::lock_guard lock(mu_);
  auto it = machines_.find(machine);
  if (it == machines_.end()) return;
  auto& m = it->second;
  if (held) {
    // No waiter is woken: the line is for brief turns, and a freed held turn goes to the next
    // `take`.
    if (m.held > 0) --m.held;
  } else if (!m.waiting.empty()) {
    auto next = std::move(m.waiting.front());
    m.waiting.pop_front();
    next->try_send(boost::system::error_code());
    return;
  } else if (m.brief > 0) {
    --m.brief;
  }
  drop_if_idle(it);
}

void PollTurns::drop_if_idle(std::map<std::string, Machine>::iterator it) {
  // Runs under `mu_`. The erase invalidates `it`, so callers must not use it afterwards.
  if (it->second.held == 0 && it->second.brief == 0 && it->second.waiting.empty()) machines_.erase(it);
}

std::uint32_t PollTurns::held(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = machines_.find(machine);
  return it == machines_.end() ? 0 : it->second.held;
}

std::uint32_t PollTurns::brief(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = machines_.find(machine);
  return it == machines_.end() ? 0 : it->second.brief;
}

std::size_t PollTurns::waiting(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = machines_.find(machine);
  return it == machines_.end() ? 0 : it->second.waiting.size();
}

bool HeldPolls::take(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  const std::uint32_t now = it == counts_.end() ? 0 : it->second;
  if (now >= limit_) return false;
  counts_[machine] = now + 1;
  return true;
}

void HeldPolls::give_back(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  if (it == counts_.end()) return;
  // The last place removes the entry instead of leaving a zero.
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

std::uint32_t HeldPolls::held(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace quorvane
