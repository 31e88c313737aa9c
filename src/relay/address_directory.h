// The relay's directory of address records: the newest valid record of each machine
// that published one here, so that other clients can find the machine by its id. Kept in
// memory only: a restarted relay starts empty and fills again as machines reconnect and
// publish.
//
// A record is taken only from the machine it names (the id its connection proved), with a
// valid signature, not yet expired, not living longer than `max_lifetime`, and with a
// sequence number above the one held. The directory holds at most `max_records` records
// and `max_bytes` of them; beyond either, the record published longest ago gives way.
// Records published from one group of addresses (an IPv4 address or an IPv6 /64) are
// also capped: beyond `max_records_per_group`, that group's own oldest record gives way,
// so keys made up by the thousand on one host cannot push every other machine out.
//
// Plain values that do no I/O; the relay server calls it from its strand only. Times are
// unix seconds passed in by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/address.h"

namespace quorvane::relay {

struct DirectoryLimits {
  // Records held at once; the one published longest ago gives way to a newcomer.
  std::size_t max_records = 100'000;
  // Bytes of records held at once, likewise.
  std::size_t max_bytes = 64 * 1024 * 1024;
  // Records published from one address group, at most.
  std::size_t max_records_per_group = 4'096;
  // A record whose expiry is further ahead than this is refused: it would outlive the
  // machine's next republish many times over.
  std::uint64_t max_lifetime_seconds = 24 * 3600;
};

class AddressDirectory {
 public:
  explicit AddressDirectory(DirectoryLimits limits = {});

  // Takes the record `bytes` published by the client that proved `publisher`, connected
  // from the address group `group`. Fails with
  // one line: "the record names another machine", "not a valid address record",
  // "the record has expired", "the record lives too long", "the record is not newer than
  // the one held".
  Status publish(const net::MachineId& publisher, std::span<const std::uint8_t> bytes, std::uint64_t now_unix,
                 const std::string& group);

  // The record of `id`, if one is held and has not expired (an expired one is dropped
  // here). Valid until the next call that changes the directory.
  std::optional<std::span<const std::uint8_t>> lookup(const net::MachineId& id, std::uint64_t now_unix);

  // Drops every expired record; returns how many.
  std::size_t sweep(std::uint64_t now_unix);

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct IdHash {
    std::array<unsigned char, 16> key;
    IdHash();
    std::size_t operator()(const net::MachineId& id) const;
  };
  struct Entry {
    std::vector<std::uint8_t> record;
    std::uint64_t seq = 0;
    std::uint64_t expiry = 0;
    std::list<net::MachineId>::iterator order;  // in published_
    std::string group;
    std::list<net::MachineId>::iterator in_group;  // in groups_[group]
  };
  using Map = std::unordered_map<net::MachineId, Entry, IdHash>;

  void erase(Map::iterator it);

  DirectoryLimits limits_;
  Map entries_;
  std::list<net::MachineId> published_;  // least recently published first
  std::unordered_map<std::string, std::list<net::MachineId>> groups_;  // likewise, per group
  std::size_t bytes_ = 0;
};

}  // namespace quorvane::relay
