// The vesk's shared state: created once at start-up after the endpoint is bound, then
// reached through a shared pointer by every task until the process ends.
//
// Members set at start-up are never reassigned. Each process-wide table carries its
// own lock (see its header); no lock is held while waiting for the network or the
// core.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core_channel.h"
#include "identity/key.h"
#include "net/endpoint.h"
#include "store/store.h"

namespace quorvane {

struct Vesk {
  std::filesystem::path home;
  MachineKey key;
  std::string id_text;  // the machine id, 64 lowercase hexadecimal digits
  std::unique_ptr<Store> store;
  net::Endpoint endpoint;
  OutQueue& out;  // lines to the core; outlives every task
};

}  // namespace quorvane
