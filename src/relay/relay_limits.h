// The relay's per-client limits as plain values that do no I/O: the read-rate token
// bucket, the peer-gone answer limit and the bounded queue of frames to one client.
// The relay server owns one of each per client and calls them from its strand only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "net/address.h"

namespace quorvane::relay {

using Clock = std::chrono::steady_clock;

// What the per-address connection limit counts by: an IPv4 address (IPv4-mapped IPv6
// addresses as IPv4), or an IPv6 address's /64 prefix, as one host usually holds a
// whole /64.
boost::asio::ip::address connection_group(const boost::asio::ip::address& ip);

// Bytes a client may have read: `rate` bytes a second, at most `burst` saved up. The
// bucket starts full.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst, Clock::time_point now);
  // The whole bytes available now.
  std::size_t available(Clock::time_point now);
  // Spends `n` bytes (at most what is available).
  void take(std::size_t n);
  // How long until `n` bytes (capped at the burst) are available.
  Clock::duration time_until(std::size_t n, Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  double rate_, burst_, tokens_;
  Clock::time_point last_;
};

// Whether the relay may answer one more kSend to an absent machine with kPeerGone: at
// most one per destination per `per_destination`, and `per_second` in any second.
class PeerGoneLimit {
 public:
  PeerGoneLimit(Clock::duration per_destination, std::size_t per_second)
      : per_destination_(per_destination), per_second_(per_second) {}
  // True if an answer about `dest` may go now; it is then counted.
  bool allow(const net::MachineId& dest, Clock::time_point now);

 private:
  struct Sent {
    Clock::time_point at;
    net::MachineId dest;
  };
  Clock::duration per_destination_;
  std::size_t per_second_;
  std::vector<Sent> recent_;  // the answers of the last second, oldest first; at most per_second_
};

// Encoded frames waiting to be written to one client, at most `max_bytes` and
// `max_frames`; when full, the oldest frames give way to the new one.
class FrameQueue {
 public:
  FrameQueue(std::size_t max_bytes, std::size_t max_frames) : max_bytes_(max_bytes), max_frames_(max_frames) {}
  // Adds a frame; returns how many old frames were dropped to make room. `room`, when
  // smaller, bounds the queue's bytes in place of max_bytes (the relay's total is short).
  std::size_t push(std::vector<std::uint8_t> frame, std::size_t room = SIZE_MAX);
  void clear();
  // Appends whole frames from the front to `out` while `out` is below `target` bytes.
  void take_into(std::vector<std::uint8_t>& out, std::size_t target);
  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return frames_.size(); }

 private:
  std::size_t max_bytes_, max_frames_;
  std::size_t bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> frames_;
};

}  // namespace quorvane::relay
