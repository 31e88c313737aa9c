// Feeds: the state of the feed protocol, reached through a shared pointer by its tasks:
// what both protocols share, the record store and the threads its calls run on, and
// the feed protocol's own tables (the change counter that wakes held polls, the core's
// read permissions, the followed quorvanes).
//
// Members set at start-up are never reassigned; each table carries its own lock (see
// its header).
#pragma once

#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/call_on.h"
#include "feed/allow_cache.h"
#include "feed/answer_buffers.h"
#include "feed/change_counter.h"
#include "feed/follow_table.h"
#include "feed/own_appends.h"
#include "feed/poll_answers.h"
#include "feed/poll_turns.h"
#include "feed/settings.h"
#include "peers/peers.h"
#include "store/store.h"

namespace quorvane {

struct Feeds {
  Feeds(std::shared_ptr<Peers> peers_, const boost::asio::any_io_executor& store_threads_,
        std::unique_ptr<Store> store_, FeedSettings settings_ = {})
      : peers(std::move(peers_)),
        store_threads(store_threads_),
        store(std::move(store_)),
        settings(settings_),
        allow_cache(settings.allow_ttl, settings.allow_cache_per_machine, settings.allow_cache_total),
        poll_turns(settings.held_polls_per_machine, settings.brief_polls_per_machine),
        held_polls(settings.max_held_per_machine),
        poll_answers(settings.poll_answers_kept, settings.poll_answers_bytes),
        answer_buffers(settings.answer_buffers_kept) {}

  std::shared_ptr<Peers> peers;
  boost::asio::any_io_executor store_threads;  // where tasks' store calls run
  std::unique_ptr<Store> store;
  const FeedSettings settings;

  ChangeCounter changes;
  AllowCache allow_cache;
  FollowTable follows;
  PollTurns poll_turns;  // this vesk's polls in flight at each other machine
  HeldPolls held_polls;  // the polls of each other machine held here
  PollAnswers poll_answers;  // answers shared by polls that ask the same
  AnswerBuffers answer_buffers;  // for the answers to this vesk's polls
  OwnAppends own_appends;  // the core-channel thread only

  // Runs `call` (a call of `store`) on the store's threads and resumes the task with its
  // result. A store call may wait for the store's lock, or check thousands of signatures,
  // and the runtime's few threads carry the network meanwhile. The call runs to its end
  // even when the task is aborted while waiting: an ingest is never cut short.
  template <class Call>
  boost::asio::awaitable<std::invoke_result_t<Call&>> on_store(Call call) {
    return call_on(store_threads, std::move(call));
  }
};

}  // namespace quorvane
