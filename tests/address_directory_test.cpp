// The relay's directory of address records: what it takes, what it refuses, what it
// returns and how it stays bounded.
#include "relay/address_directory.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "net/address_record.h"
#include "support/address_records.h"
#include "support/relay_raw_client.h"

namespace quorvane::relay {
namespace {

using quorvane::testing::Bytes;
using quorvane::testing::Key;
using quorvane::testing::signed_record;

// The directory takes the current time as an argument, so these tests reach an expiry edge to the
// second without waiting.
constexpr std::uint64_t kNow = 1'800'000'000;

class AddressDirectoryTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  // Tests compare a held record with a second call of this helper, so equal arguments must give
  // equal bytes.
  Bytes record(const Key& k, std::uint64_t seq, std::uint64_t expiry = kNow + 3600) {
    return signed_record(k.secret, seq, expiry, "https://relay.example/");
  }
  // Copies the bytes out so that they compare directly with a built record. The lookup can change
  // the directory: with a `now` at or past the expiry it drops the record.
  std::optional<Bytes> held(AddressDirectory& d, const Key& k, std::uint64_t now = kNow) {
    auto r = d.lookup(k.id, now);
    if (!r) return std::nullopt;
    return Bytes(r->begin(), r->end());
  }
};

TEST_F(AddressDirectoryTest, TheNewestValidRecordOfEachMachineIsKept) {
  AddressDirectory d;
  Key a, b;
  EXPECT_FALSE(held(d, a));
  ASSERT_TRUE(d.publish(a.id, record(a, 5), kNow, "g").ok());
  ASSERT_TRUE(d.publish(b.id, record(b, 1), kNow, "g").ok());
  EXPECT_EQ(held(d, a), record(a, 5));
  ASSERT_TRUE(d.publish(a.id, record(a, 6), kNow, "g").ok());
  EXPECT_EQ(held(d, a), record(a, 6));
  EXPECT_EQ(held(d, b), record(b, 1));
  // Three publishes leave two records, because a newer record replaces its machine's old one
  // instead of adding to it.
  EXPECT_EQ(d.size(), 2u);
}

TEST_F(AddressDirectoryTest, RefusedRecordsLeaveTheHeldOneAlone) {
  Key a, other;
  Bytes oversized = record(a, 9);
  oversized.resize(net::kMaxAddressRecordSize + 1);
  Bytes tampered = record(a, 9);
  // Byte 40 is the last byte of the sequence number, so 9 becomes 8. That is still newer than the
  // held 5, which leaves the broken signature as the reason for refusal.
  tampered[40] ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // The unwanted records mostly carry sequence 9, above the held 5, so that age cannot be what
  // refuses them. An expiry equal to the current second already counts as expired, and a repeated
  // sequence is refused even with a different expiry.
  const std::vector<Case> cases = {
      {"another machine's record", record(other, 9), "the record names another machine"},
      {"a record altered after signing", tampered, "not a valid address record"},
      {"a replayed older record", record(a, 4), "the record is not newer than the one held"},
      {"the same sequence again", record(a, 5, kNow + 100), "the record is not newer than the one held"},
      {"an expired record", record(a, 9, kNow), "the record has expired"},
      {"a record living too long", record(a, 9, kNow + 24 * 3600 + 1), "the record lives too long"},
      {"an oversized record", oversized, "not a valid address record"},
      {"no bytes", Bytes{}, "not a valid address record"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so a record wrongly accepted in one cannot upset the next.
    AddressDirectory d;
    ASSERT_TRUE(d.publish(a.id, record(a, 5), kNow, "g").ok());
    auto st = d.publish(a.id, c.bytes, kNow, "g");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text, c.error) << c.name;
    EXPECT_EQ(held(d, a), record(a, 5)) << c.name;
    EXPECT_EQ(d.size(), 1u) << c.name;
  }
}

TEST_F(AddressDirectoryTest, ExpiredRecordsAreDroppedOnLookupAndBySweep) {
  AddressDirectory d;
  Key a, b, c;
  ASSERT_TRUE(d.publish(a.id, record(a, 1, kNow + 10), kNow, "g").ok());
  ASSERT_TRUE(d.publish(b.id, record(b, 1, kNow + 10), kNow, "g").ok());
  ASSERT_TRUE(d.publish(c.id, record(c, 1, kNow + 100), kNow, "g").ok());
  EXPECT_TRUE(held(d, a, kNow + 9));
  // At exactly the expiry second the lookup itself removes a's record, taking the size from 3 to
  // 2. The sweep then finds only b's left to drop and returns 1.
  EXPECT_FALSE(held(d, a, kNow + 10));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.sweep(kNow + 10), 1u);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(held(d, c, kNow + 10));
  // An expired record leaves room for an older sequence number again: it is gone.
  EXPECT_TRUE(d.publish(a.id, record(a, 1, kNow + 100), kNow + 10, "g").ok());
}

TEST_F(AddressDirectoryTest, AFullDirectoryDropsTheRecordPublishedLongestAgo) {
  // Sequence and expiry have a fixed width and the URL is the same, so the records here are
  // equally long and 3 * one bytes hold exactly three.
  const std::size_t one = record(Key{}, 1).size();
  struct Case {
    const char* name;
    DirectoryLimits limits;
  };
  // Each case makes one bound tight at three records and leaves the other numbers too large to
  // matter.
  for (const auto& c : {Case{"by count", {3, 1 << 20, 1000, 24 * 3600}},
                            Case{"by bytes", {1000, 3 * one, 1000, 24 * 3600}}}) {
    AddressDirectory d(c.limits);
    Key k[5];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.publish(k[i].id, record(k[i], 1), kNow, "g").ok()) << c.name;
    // k[0] publishes again: now k[1] is the one published longest ago.
    ASSERT_TRUE(d.publish(k[0].id, record(k[0], 2), kNow, "g").ok());
    ASSERT_TRUE(d.publish(k[3].id, record(k[3], 1), kNow, "g").ok());
    EXPECT_FALSE(held(d, k[1])) << c.name;
    EXPECT_TRUE(held(d, k[0])) << c.name;
    EXPECT_TRUE(held(d, k[2])) << c.name;
    EXPECT_TRUE(held(d, k[3])) << c.name;
    EXPECT_EQ(d.size(), 3u) << c.name;
    // Five publishes went in, yet the byte total is that of three records: both a replaced record
    // and a dropped one must give their bytes back.
    EXPECT_EQ(d.bytes(), 3 * one) << c.name;
  }
}

TEST_F(AddressDirectoryTest, OneAddressGroupCannotPushOtherMachinesOut) {
  DirectoryLimits limits;
  limits.max_records_per_group = 2;
  AddressDirectory d(limits);
  Key honest, k[4];
  ASSERT_TRUE(d.publish(honest.id, record(honest, 1), kNow, "192.0.2.1").ok());
  // With two places for the group, k[2] pushes out k[0] and k[3] pushes out k[1]. The honest
  // record is older than all of them but counts under another group.
  for (auto& key : k) ASSERT_TRUE(d.publish(key.id, record(key, 1), kNow, "198.51.100.7").ok());
  // The flooding group keeps its two newest; the honest machine's record stays.
  EXPECT_TRUE(held(d, honest));
  EXPECT_FALSE(held(d, k[0]));
  EXPECT_FALSE(held(d, k[1]));
  EXPECT_TRUE(held(d, k[2]));
  EXPECT_TRUE(held(d, k[3]));
  EXPECT_EQ(d.size(), 3u);
  // A machine that moves to another group leaves its old group's count.
  ASSERT_TRUE(d.publish(k[2].id, record(k[2], 2), kNow, "192.0.2.1").ok());
  // After k[2] has moved, the old group holds only k[3], so k[0] fits beside it. Were k[2] still
  // counted there, k[3] would be pushed out.
  ASSERT_TRUE(d.publish(k[0].id, record(k[0], 2), kNow, "198.51.100.7").ok());
  EXPECT_TRUE(held(d, k[3]));
  EXPECT_TRUE(held(d, k[0]));
  EXPECT_TRUE(held(d, honest));
  EXPECT_EQ(d.size(), 4u);
}

}  // namespace
}  // namespace quorvane::relay
