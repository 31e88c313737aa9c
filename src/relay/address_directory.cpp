#include "relay/address_directory.h"

#include <sodium.h>

#include "net/address_record.h"

namespace quorvane::relay {

AddressDirectory::IdHash::IdHash() { randombytes_buf(key.data(), key.size()); }

// Ids are chosen by clients, so they are hashed with a secret key.
std::size_t AddressDirectory::IdHash::operator()(const net::MachineId& id) const {
  std::uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), id.data(), id.size(), key.data());
  return static_cast<std::size_t>(h);
}

AddressDirectory::AddressDirectory(DirectoryLimits limits) : limits_(limits) {}

Status AddressDirectory::publish(const net::MachineId& publisher, std::span<const std::uint8_t> bytes,
                                 std::uint64_t now_unix, const std::string& group) {
  auto record = net::read_address_record(bytes);
  if (!record) return record.error();
  if (record->id != publisher) return Error("the record names another machine");
  if (record->expired(now_unix)) return Error("the record has expired");
  if (record->expiry - now_unix > limits_.max_lifetime_seconds) return Error("the record lives too long");

  auto it = entries_.find(record->id);
  if (it != entries_.end()) {
    if (record->seq <= it->second.seq) return Error("the record is not newer than the one held");
    erase(it);
  }
  for (auto g = groups_.find(group); g != groups_.end() && g->second.size() >= limits_.max_records_per_group;
       g = groups_.find(group)) {
    erase(entries_.find(g->second.front()));
  }
  while (!published_.empty() &&
         (entries_.size() >= limits_.max_records || bytes_ + bytes.size() > limits_.max_bytes)) {
    erase(entries_.find(published_.front()));
  }
  if (entries_.size() >= limits_.max_records || bytes_ + bytes.size() > limits_.max_bytes) {
    return Error("the directory has no room");  // limits of zero
  }
  published_.push_back(record->id);
  auto& in_group = groups_[group];
  in_group.push_back(record->id);
  Entry e{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), record->seq, record->expiry,
          std::prev(published_.end()), group, std::prev(in_group.end())};
  bytes_ += e.record.size();
  entries_.emplace(record->id, std::move(e));
  return Ok{};
}

std::optional<std::span<const std::uint8_t>> AddressDirectory::lookup(const net::MachineId& id,
                                                                      std::uint64_t now_unix) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expiry <= now_unix) {
    erase(it);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(it->second.record);
}

std::size_t AddressDirectory::sweep(std::uint64_t now_unix) {
  std::size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.expiry <= now_unix) {
      erase(it);
      ++dropped;
    }
    it = next;
  }
  return dropped;
}

void AddressDirectory::erase(Map::iterator it) {
  bytes_ -= it->second.record.size();
  published_.erase(it->second.order);
  if (auto g = groups_.find(it->second.group); g != groups_.end()) {
    g->second.erase(it->second.in_group);
    if (g->second.empty()) groups_.erase(g);
  }
  entries_.erase(it);
}

}  // namespace quorvane::relay
