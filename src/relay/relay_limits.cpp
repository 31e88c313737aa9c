#include "relay/relay_limits.h"

#include <algorithm>
#include <cmath>

namespace quorvane::relay {

boost::asio::ip::address connection_group(const boost::asio::ip::address& ip) {
  if (!ip.is_v6()) return ip;
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
  last_ = now;
}

std::size_t TokenBucket::available(Clock::time_point now) {
  refill(now);
  return tokens_ <= 0 ? 0 : static_cast<std::size_t>(tokens_);
}

void TokenBucket::take(std::size_t n) { tokens_ -= static_cast<double>(n); }

Clock::duration TokenBucket::time_until(std::size_t n, Clock::time_point now) {
  refill(now);
  double want = std::min(static_cast<double>(n), burst_);
  if (tokens_ >= want || rate_ <= 0) return Clock::duration::zero();
  auto wait = std::chrono::duration<double>((want - tokens_) / rate_);
  return std::chrono::ceil<Clock::duration>(wait);
}

bool PeerGoneLimit::allow(const net::MachineId& dest, Clock::time_point now) {
  auto fresh =
      std::find_if(recent_.begin(), recent_.end(), [&](const Sent& s) { return now - s.at < std::chrono::seconds(1); });
  recent_.erase(recent_.begin(), fresh);
  if (recent_.size() >= per_second_) return false;
  for (const auto& s : recent_) {
    if (s.dest == dest && now - s.at < per_destination_) return false;
  }
  recent_.push_back(Sent{now, dest});
  return true;
}

std::size_t FrameQueue::push(std::vector<std::uint8_t> frame, std::size_t room) {
  const std::size_t limit = std::min(max_bytes_, room);
  std::size_t dropped = 0;
  while (!frames_.empty() && (frames_.size() + 1 > max_frames_ || bytes_ + frame.size() > limit)) {
    bytes_ -= frames_.front().size();
    frames_.pop_front();
    ++dropped;
  }
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return dropped;
}

void FrameQueue::clear() {
  frames_.clear();
  bytes_ = 0;
}

void FrameQueue::take_into(std::vector<std::uint8_t>& out, std::size_t target) {
  while (!frames_.empty() && out.size() < target) {
    auto& f = frames_.front();
    out.insert(out.end(), f.begin(), f.end());
    bytes_ -= f.size();
    frames_.pop_front();
  }
}

}  // namespace quorvane::relay
