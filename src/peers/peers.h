// Peers: what both protocols between machines share, created once at start-up after
// the endpoint is bound and reached through a shared pointer by every task until the
// process ends: the machine key, the endpoint, the lines to the core, and the tables
// of the other machines (slots in flight, questions waiting for the core, open
// connections).
//
// Members set at start-up are never reassigned. Each table carries its own lock (see
// its header); no lock is held while waiting for the network or the core.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "channel/core_channel.h"
#include "identity/key.h"
#include "net/endpoint.h"
#include "peers/conn_cache.h"
#include "peers/peer_slots.h"
#include "peers/pending_asks.h"
#include "peers/settings.h"

namespace quorvane {

struct Peers {
  Peers(const boost::asio::any_io_executor& runtime, MachineKey key, net::Endpoint endpoint, OutQueue& out,
        PeerSettings settings = {});

  // This machine's ticket: its id and the endpoint's current addresses. The addresses
  // are read from the machine's interfaces at most once per second: they change
  // rarely, while a core may ask for tickets often. Any thread.
  std::string own_ticket();

  boost::asio::any_io_executor runtime;  // where tasks run
  MachineKey key;
  std::string id_text;  // the machine id, 64 lowercase hexadecimal digits
  net::Endpoint endpoint;
  OutQueue& out;  // lines to the core; outlives every task
  const PeerSettings settings;

  PeerSlots slots;
  PendingAsks asks;
  ConnCache connections;

 private:
  std::mutex ticket_mu_;
  std::string ticket_;  // guarded by ticket_mu_
  std::chrono::steady_clock::time_point ticket_read_at_;
};

}  // namespace quorvane
