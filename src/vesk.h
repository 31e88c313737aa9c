// The vesk's shared state: created once at start-up after the endpoint is bound, then
// reached through a shared pointer by every task until the process ends.
//
// Members set at start-up are never reassigned. Each process-wide table carries its
// own lock (see its header); no lock is held while waiting for the network or the
// core, except ConnCache's during a dial.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/call_on.h"
#include "channel/core_channel.h"
#include "feed/allow_cache.h"
#include "feed/change_counter.h"
#include "feed/feed_ops.h"
#include "feed/settings.h"
#include "identity/key.h"
#include "net/endpoint.h"
#include "request/exchange.h"
#include "request/peer_slots.h"
#include "request/pending_asks.h"
#include "request/settings.h"
#include "store/store.h"

namespace quorvane {

struct Vesk {
  Vesk(const boost::asio::any_io_executor& runtime, const boost::asio::any_io_executor& store_threads,
       std::filesystem::path home_, MachineKey key_, std::unique_ptr<Store> store_, net::Endpoint endpoint_,
       OutQueue& out_, RequestSettings settings_ = {}, FeedSettings feed_settings_ = {})
      : runtime(runtime),
        store_threads(store_threads),
        home(std::move(home_)),
        key(std::move(key_)),
        id_text(key.id_text()),
        store(std::move(store_)),
        endpoint(std::move(endpoint_)),
        out(out_),
        settings(settings_),
        feed_settings(feed_settings_),
        peer_slots(settings.max_streams_per_machine),
        conn_cache(runtime),
        allow_cache(feed_settings.allow_ttl) {}

  boost::asio::any_io_executor runtime;        // where tasks run
  boost::asio::any_io_executor store_threads;  // where tasks' store calls run
  std::filesystem::path home;
  MachineKey key;
  std::string id_text;  // the machine id, 64 lowercase hexadecimal digits
  std::unique_ptr<Store> store;
  net::Endpoint endpoint;
  OutQueue& out;  // lines to the core; outlives every task
  const RequestSettings settings;
  const FeedSettings feed_settings;

  PeerSlots peer_slots;
  PendingAsks pending_asks;
  ConnCache conn_cache;
  ChangeCounter changes;
  AllowCache allow_cache;
  FollowTable follows;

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
