// Lookups of machines by id, with the relays played by the test: which answer wins, what
// is refused, what is kept, and how many may be under way.
#include "net/address_lookup.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support/address_records.h"
#include "support/relay_raw_client.h"

namespace quorvane::net::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvane::testing::Bytes;
using quorvane::testing::Key;
using quorvane::testing::signed_record;

const RelayUrl kR1{"https://r1.example/"}, kR2{"https://r2.example/"};

class AddressLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  AddressLookupTest() : strand_(asio::make_strand(io_.get_executor())) {
    // The window is far shorter than the timeout, so a 200 ms run can tell a lookup ended by the
    // window from one that waits out its limit.
    settings_.lookup_timeout = 500ms;
    settings_.lookup_window = 50ms;
  }
  // The callback plays the asking of the relays: it notes the id and returns how many relays were
  // asked, which is how many answers the lookup can expect. It captures the fixture, so the
  // lookups must not outlive it.
  std::unique_ptr<AddressLookups> make(std::size_t relays) {
    return std::make_unique<AddressLookups>(strand_, settings_, [this, relays](const MachineId& id) {
      asked_.push_back(id);
      return relays;
    });
  }
  // A negative `lives` gives a record that has already expired. The sum is done in signed numbers
  // so that -1 can be added to the current time, which is the real clock because on_answer is
  // given none.
  Bytes record(const Key& k, std::uint64_t seq, std::int64_t lives = 3600) {
    return signed_record(k.secret, seq, static_cast<std::uint64_t>(static_cast<std::int64_t>(unix_seconds()) + lives));
  }
  // Starts a lookup; its outcome lands in the returned slot once the context has run.
  std::shared_ptr<std::optional<std::optional<LookupHit>>> start(AddressLookups& l, const MachineId& id) {
    // The outer optional is empty until the lookup ends; the inner one is empty when it ended
    // without finding a record.
    auto out = std::make_shared<std::optional<std::optional<LookupHit>>>();
    l.look_up(id, [out](std::optional<LookupHit> hit) { *out = std::move(hit); });
    return out;
  }
  void run_for(std::chrono::milliseconds d) {
    // A context that ran out of work stays stopped, and without the restart a later run_for would
    // return at once and run no handlers.
    io_.restart();
    io_.run_for(d);
  }

  // Must stay declared before strand_, which the constructor builds from this context's executor.
  asio::io_context io_;
  Strand strand_;
  RelaySettings settings_;
  std::vector<MachineId> asked_;
};

TEST_F(AddressLookupTest, TheFreshestVerifiedAnswerWithinTheWindowWins) {
  Key b, other;
  struct Case {
    const char* name;
    std::vector<std::pair<RelayUrl, Bytes>> answers;  // in order of arrival
    std::optional<std::uint64_t> seq;                 // of the winner; none: not found
    RelayUrl from;
  };
  Bytes forged = record(b, 99);
  // Byte 45 lies in the expiry, so the sequence still reads 99 and would win on freshness if the
  // signature were not checked.
  forged[45] ^= 1;
  // Empty bytes stand for a relay that has no record. Where no winner is expected, `from` is not
  // looked at.
  const std::vector<Case> cases = {
      {"one answer", {{kR1, record(b, 5)}}, 5, kR1},
      {"a fresher second answer", {{kR1, record(b, 5)}, {kR2, record(b, 7)}}, 7, kR2},
      {"an older second answer", {{kR1, record(b, 7)}, {kR2, record(b, 5)}}, 7, kR1},
      {"not found, then found", {{kR1, {}}, {kR2, record(b, 3)}}, 3, kR2},
      {"a forged fresher answer", {{kR1, record(b, 5)}, {kR2, forged}}, 5, kR1},
      {"another machine's record", {{kR1, record(other, 50)}, {kR2, {}}}, std::nullopt, kR1},
      {"an expired record", {{kR1, record(b, 50, -1)}, {kR2, {}}}, std::nullopt, kR1},
      {"not found anywhere", {{kR1, {}}, {kR2, {}}}, std::nullopt, kR1},
  };
  for (const auto& c : cases) {
    // Two relays are expected in each case. In the first only one answers, so the 50 ms window has
    // to end the lookup; in the others both answers are in before the context runs.
    auto lookups = make(2);
    auto out = start(*lookups, b.id);
    for (const auto& [relay, bytes] : c.answers) lookups->on_answer(relay, b.id, bytes);
    run_for(200ms);
    ASSERT_TRUE(out->has_value()) << c.name << ": every asked relay answered, or the window passed";
    ASSERT_EQ((*out)->has_value(), c.seq.has_value()) << c.name;
    if (c.seq) {
      EXPECT_EQ((**out)->record.seq, *c.seq) << c.name;
      EXPECT_EQ((**out)->relay, c.from) << c.name;
    }
  }
}

TEST_F(AddressLookupTest, AFoundRecordIsKeptForAWhileAndSharedByConcurrentLookups) {
  Key b;
  // Longer than the 50 ms and 20 ms runs below together, so the third lookup still finds the
  // record kept.
  settings_.lookup_cache = 300ms;
  auto lookups = make(1);
  auto first = start(*lookups, b.id);
  auto second = start(*lookups, b.id);  // joins the lookup under way
  // Checked before the context has run: the relays are asked within look_up itself, and the second
  // lookup for the same id asks nobody.
  EXPECT_EQ(asked_.size(), 1u);
  lookups->on_answer(kR1, b.id, record(b, 5));
  run_for(50ms);
  ASSERT_TRUE(first->has_value() && (*first)->has_value());
  ASSERT_TRUE(second->has_value() && (*second)->has_value());
  auto cached = start(*lookups, b.id);
  run_for(20ms);
  EXPECT_EQ(asked_.size(), 1u) << "answered from the cache";
  ASSERT_TRUE(cached->has_value() && (*cached)->has_value());
  lookups->forget(b.id);  // its addresses did not work
  start(*lookups, b.id);
  // Once forgotten, the record no longer answers, although its 300 ms are not over, and the relay
  // is asked again.
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(AddressLookupTest, LookupsEndWithoutAnAnswerAndAreBounded) {
  settings_.max_pending_lookups = 2;
  auto lookups = make(1);
  Key k1, k2, k3;
  auto a = start(*lookups, k1.id);
  auto b = start(*lookups, k2.id);
  auto c = start(*lookups, k3.id);  // a third is over the bound
  // Well short of the 500 ms timeout: the third lookup must be refused at once with nothing, while
  // the first still waits.
  run_for(50ms);
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE(c->value());
  EXPECT_FALSE(a->has_value());
  // Together with the earlier 50 ms this makes 650 ms, past the 500 ms timeout.
  run_for(600ms);  // past the lookup's time limit
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_FALSE(a->value());
  // Timed-out lookups must leave the table, or they would use up the bound for good.
  EXPECT_EQ(lookups->pending(), 0u);
  // With no relay to ask, and once closed, a lookup ends at once with nothing.
  auto none = make(0);
  auto d = start(*none, k1.id);
  lookups->close();
  auto e = start(*lookups, k1.id);
  // Neither lookup may wait for its timeout, so 20 ms is enough for both to end.
  run_for(20ms);
  ASSERT_TRUE(d->has_value() && e->has_value());
  EXPECT_FALSE(d->value());
  EXPECT_FALSE(e->value());
}

TEST(PublishDue, ChangesAndRenewalsArePublishedButNotTooOften) {
  RelaySettings s;  // at most every 15 s; renewal every 20 min
  struct Case {
    const char* name;
    bool first, changed;
    std::chrono::seconds since_last;
    bool due;
  };
  // The first record is due even at 0 s, so the minimum gap does not hold it back. A change after
  // 16 s passes the 15 s gap and one after 3 s does not. Without a change 600 s is too early,
  // while exactly 1200 s is due, so the renewal time is inclusive.
  for (const auto& c : std::vector<Case>{
           {"the first record", true, false, 0s, true},
           {"nothing changed", false, false, 600s, false},
           {"addresses changed", false, true, 16s, true},
           {"addresses changed again at once", false, true, 3s, false},
           {"renewal due", false, false, 1200s, true},
       }) {
    EXPECT_EQ(publish_due(c.first, c.changed, c.since_last, s), c.due) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::net::detail
