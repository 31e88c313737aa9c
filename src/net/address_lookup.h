// Finding a machine by its id: the endpoint asks the relays it is connected to for the
// machine's address record, takes the first answer that verifies (a fresher record that
// comes within a short window after it wins instead), and keeps what it found for a short
// while. Lookups of one machine under way at once share one question to the relays.
//
// Threads: strand only; `done` callbacks run on the strand, never inside the call that
// started the lookup.
#pragma once

#include "net/clock.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/address_record.h"
#include "net/endpoint_options.h"
#include "net/strand.h"

namespace quorvane::net::detail {

struct LookupHit {
  AddressRecord record;
  RelayUrl relay;  // the relay whose answer won
};

// Whether `candidate` should replace `best` as the answer of a lookup: the higher
// sequence number wins; on a tie the one held wins.
bool fresher(const AddressRecord& candidate, const std::optional<LookupHit>& best);

// Whether this machine publishes a new address record now: the first one at once; then
// when its addresses changed or the last record is due for renewal, but never sooner than
// `min_publish_interval` after the last one.
bool publish_due(bool first, bool changed, Clock::duration since_last,
                 const RelaySettings& settings);

// The wall clock in unix seconds, and in microseconds (a record's sequence number).
std::uint64_t unix_seconds();
std::uint64_t unix_microseconds();

class AddressLookups {
 public:
  using Done = std::function<void(std::optional<LookupHit>)>;
  // Sends a lookup of the id to every relay it can; returns how many were asked.
  using Ask = std::function<std::size_t(const MachineId& id)>;

  AddressLookups(const Strand& strand, const RelaySettings& settings, Ask ask);
  ~AddressLookups();

  // Looks `id` up: from the cache while fresh, else by asking the relays. `done` gets the
  // record found, or none (nothing asked, every relay said "not found", no answer in time,
  // too many lookups under way, or closed).
  void look_up(const MachineId& id, Done done);
  // One relay's answer for `id`: the record's bytes (unchecked here) or empty.
  void on_answer(const RelayUrl& relay, const MachineId& id, std::span<const std::uint8_t> record);
  // Drops the cached record of `id`: its addresses did not work.
  void forget(const MachineId& id);
  // Ends every lookup under way with none; later lookups find nothing.
  void close();

  std::size_t pending() const { return pending_.size(); }
  std::size_t cached() const { return cache_.size(); }

 private:
  struct Pending;
  struct Cached {
    LookupHit hit;
    Clock::time_point at;
  };
  void finish(const MachineId& id);
  void reply(Done done, std::optional<LookupHit> hit);

  Strand strand_;
  const RelaySettings settings_;
  Ask ask_;
  bool closed_ = false;
  std::map<MachineId, std::shared_ptr<Pending>> pending_;
  std::map<MachineId, Cached> cache_;
};

}  // namespace quorvane::net::detail
