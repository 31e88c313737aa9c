// The relay's per-client limits, without sockets: the read-rate bucket, the peer-gone
// answer limit and the drop-oldest frame queue.
#include "relay/relay_limits.h"

#include <gtest/gtest.h>

namespace quorvane::relay {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, StartsFullRefillsAtItsRateAndNeverBeyondTheBurst) {
  const auto t0 = Clock::time_point() + 1h;
  TokenBucket bucket(1000, 500, t0);
  EXPECT_EQ(bucket.available(t0), 500u);
  bucket.take(500);
  EXPECT_EQ(bucket.available(t0), 0u);
  EXPECT_EQ(bucket.time_until(100, t0), 100ms);
  EXPECT_EQ(bucket.available(t0 + 100ms), 100u);
  EXPECT_EQ(bucket.available(t0 + 10s), 500u);
  // Asking for more than the burst waits only for a full bucket.
  bucket.take(500);
  EXPECT_EQ(bucket.time_until(100'000, t0 + 10s), 500ms);
  EXPECT_EQ(bucket.time_until(0, t0 + 10s), Clock::duration::zero());
}

TEST(PeerGoneLimitTest, OnePerDestinationPerIntervalAndABudgetPerSecond) {
  const auto t0 = Clock::time_point() + 1h;
  PeerGoneLimit limit(250ms, 3);
  const net::MachineId x{1}, y{2}, z{3}, w{4};
  struct Step {
    Clock::duration at;
    net::MachineId dest;
    bool allowed;
  } steps[] = {
      {0ms, x, true},    {10ms, x, false},   {20ms, y, true}, {260ms, x, true},  // x again after 250 ms
      {270ms, z, false},                                                         // three in this second
      {1001ms, z, true},                                                         // the first has aged out
      {1021ms, w, true}, {1100ms, w, false},                                     // w: too soon
      {1300ms, w, true}, {1310ms, y, false},                                     // three again

  };
  for (const auto& s : steps) EXPECT_EQ(limit.allow(s.dest, t0 + s.at), s.allowed) << (s.at / 1ms) << " ms";
}

TEST(FrameQueueTest, WhenFullTheOldestFramesGiveWay) {
  FrameQueue by_count(1000, 3);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(by_count.push({i}), i < 3 ? 0u : 1u);
  std::vector<std::uint8_t> out;
  by_count.take_into(out, 100);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_TRUE(by_count.empty());
  EXPECT_EQ(by_count.bytes(), 0u);

  FrameQueue by_bytes(10, 100);
  by_bytes.push(std::vector<std::uint8_t>(4, 1));
  by_bytes.push(std::vector<std::uint8_t>(4, 2));
  EXPECT_EQ(by_bytes.push(std::vector<std::uint8_t>(4, 3)), 1u);
  EXPECT_EQ(by_bytes.bytes(), 8u);
  // A frame larger than the whole bound still goes, alone.
  EXPECT_EQ(by_bytes.push(std::vector<std::uint8_t>(20, 4)), 2u);
  EXPECT_EQ(by_bytes.size(), 1u);

  // Less room than the queue's own bound (the relay's total is short) counts instead.
  FrameQueue short_of_room(1000, 100);
  for (int i = 0; i < 5; ++i) short_of_room.push(std::vector<std::uint8_t>(4, 1));
  EXPECT_EQ(short_of_room.push(std::vector<std::uint8_t>(4, 2), 8), 4u);
  EXPECT_EQ(short_of_room.bytes(), 8u);
  short_of_room.clear();
  EXPECT_TRUE(short_of_room.empty());
  EXPECT_EQ(short_of_room.bytes(), 0u);
}

TEST(FrameQueueTest, TakesWholeFramesUpToTheTarget) {
  FrameQueue q(1000, 100);
  for (std::uint8_t i = 0; i < 4; ++i) q.push(std::vector<std::uint8_t>(6, i));
  std::vector<std::uint8_t> out;
  q.take_into(out, 10);  // the first frame leaves out below 10, so a second follows
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.bytes(), 12u);
}

TEST(ConnectionGroupTest, IPv4ByAddressIPv6ByItsSlash64) {
  using boost::asio::ip::make_address;
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"::1", "::"},
  };
  for (const auto& [ip, group] : cases) EXPECT_EQ(connection_group(make_address(ip)), make_address(group)) << ip;
}

}  // namespace
}  // namespace quorvane::relay
