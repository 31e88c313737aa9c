// The vesk's shared state: created once at start-up after the endpoint is bound, then
// reached through a shared pointer by every task until the process ends.
//
// Members set at start-up are never reassigned. Each process-wide table carries its
// own lock (see its header); no lock is held while waiting for the network or the
// core, except ConnCache's during a dial.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core_channel.h"
#include "identity/key.h"
#include "net/endpoint.h"
#include "request/exchange.h"
#include "request/peer_slots.h"
#include "request/pending_asks.h"
#include "request/settings.h"
#include "store/store.h"

namespace quorvane {

struct Vesk;

// A stream task: the stream, the remote machine id text, the shared state. It owes one
// release_slot for the machine.
using StreamTask = std::function<boost::asio::awaitable<void>(net::Stream, std::string, std::shared_ptr<Vesk>)>;

struct Vesk {
  Vesk(const boost::asio::any_io_executor& runtime, std::filesystem::path home_, MachineKey key_,
       std::unique_ptr<Store> store_, net::Endpoint endpoint_, OutQueue& out_, RequestSettings settings_ = {})
      : home(std::move(home_)),
        key(std::move(key_)),
        id_text(key.id_text()),
        store(std::move(store_)),
        endpoint(std::move(endpoint_)),
        out(out_),
        settings(settings_),
        peer_slots(settings.max_streams_per_machine),
        conn_cache(runtime) {}

  std::filesystem::path home;
  MachineKey key;
  std::string id_text;  // the machine id, 64 lowercase hexadecimal digits
  std::unique_ptr<Store> store;
  net::Endpoint endpoint;
  OutQueue& out;  // lines to the core; outlives every task
  const RequestSettings settings;

  PeerSlots peer_slots;
  PendingAsks pending_asks;
  ConnCache conn_cache;
  // What serves a stream of the feed protocol; unset: the poll is refused.
  StreamTask serve_poll;
};

}  // namespace quorvane
