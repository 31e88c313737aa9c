// The rounds that learn this machine's mapped address from the home relay host's STUN
// ports, with plain values: which answers count and what each round concludes.
#include "net/reflexive_rounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvane::net::detail {
namespace {

const SocketAddress kHost = SocketAddress::ipv4({192, 0, 2, 1}, 0);
const SocketAddress kMapped = SocketAddress::ipv4({203, 0, 113, 7}, 40000);
const SocketAddress kOtherMapped = SocketAddress::ipv4({203, 0, 113, 7}, 40001);

SocketAddress port(std::uint16_t p) {
  auto a = kHost;
  a.port = p;
  return a;
}

// Rounds whose transaction ids count up from 1 in their first byte.
ReflexiveRounds counting_rounds() {
  return ReflexiveRounds([n = std::uint8_t{0}](stun::TransactionId& id) mutable {
    id.fill(0);
    id[0] = ++n;
  });
}

// Given the answers of both ports, in the order they come, the round's verdict once the
// last has come.
TEST(ReflexiveRounds, BothPortsDecideWhetherTheMappingIsTheSameForEveryDestination) {
  struct Answer {
    std::size_t request;  // which of the round's requests it answers
    SocketAddress mapped;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    ReflexiveRounds::Verdict verdict;
  };
  const Case cases[] = {
      {"same mapping", {{0, kMapped}, {1, kMapped}}, {kMapped, kMapped}},
      {"per destination", {{0, kMapped}, {1, kOtherMapped}}, {std::nullopt, kMapped}},
      {"per destination, second port first", {{1, kOtherMapped}, {0, kMapped}}, {std::nullopt, kOtherMapped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rounds = counting_rounds();
    const std::vector<SocketAddress> targets{port(3478), port(3479)};
    const auto requests = rounds.start(targets);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].to, targets[0]);
    EXPECT_EQ(requests[1].to, targets[1]);
    EXPECT_NE(requests[0].id, requests[1].id);
    std::optional<ReflexiveRounds::Verdict> verdict;
    ASSERT_TRUE(rounds.take_response(requests[c.answers[0].request].to, requests[c.answers[0].request].id,
                                     c.answers[0].mapped, verdict));
    EXPECT_FALSE(verdict) << "one port of two says nothing yet";
    ASSERT_TRUE(rounds.take_response(requests[c.answers[1].request].to, requests[c.answers[1].request].id,
                                     c.answers[1].mapped, verdict));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, c.verdict);
    EXPECT_EQ(rounds.wait_over(), c.verdict);
  }
}

// Only an answer to one of this round's requests, from where that request went, counts;
// anything else is someone else's (a punch's answer, or a forgery) and is left alone.
TEST(ReflexiveRounds, AnswersFromTheWrongAddressOrWithAnotherIdAreNotTaken) {
  auto rounds = counting_rounds();
  const std::vector<SocketAddress> targets{port(3478), port(3479)};
  const auto old_requests = rounds.start(targets);
  const auto requests = rounds.start(targets);  // the first round is over
  stun::TransactionId unknown{};
  unknown[0] = 99;
  struct Case {
    const char* name;
    SocketAddress from;
    stun::TransactionId id;
  };
  const Case cases[] = {
      {"the other port", targets[1], requests[0].id},
      {"another host", SocketAddress::ipv4({198, 51, 100, 1}, 3478), requests[0].id},
      {"an unknown id", targets[0], unknown},
      {"the last round's id", targets[0], old_requests[0].id},
  };
  std::optional<ReflexiveRounds::Verdict> verdict;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rounds.take_response(c.from, c.id, kOtherMapped, verdict));
    EXPECT_FALSE(verdict);
  }
  EXPECT_FALSE(rounds.wait_over()) << "nothing counted";
  ASSERT_TRUE(rounds.take_response(targets[0], requests[0].id, kMapped, verdict));
  EXPECT_FALSE(rounds.take_response(targets[0], requests[0].id, kOtherMapped, verdict)) << "answered already";
  ASSERT_TRUE(rounds.take_response(targets[1], requests[1].id, kMapped, verdict));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->reflexive, kMapped);
}

// When the wait is over: no verdict without answers; with some, a verdict on those. An
// answer that comes later still completes the round.
TEST(ReflexiveRounds, TheWaitEndsTheRoundOnWhatCame) {
  auto rounds = counting_rounds();
  const std::vector<SocketAddress> targets{port(3478), port(3479)};
  auto requests = rounds.start(targets);
  EXPECT_FALSE(rounds.wait_over());

  requests = rounds.start(targets);
  std::optional<ReflexiveRounds::Verdict> verdict;
  ASSERT_TRUE(rounds.take_response(targets[0], requests[0].id, kMapped, verdict));
  EXPECT_EQ(rounds.wait_over(), (ReflexiveRounds::Verdict{kMapped, kMapped}));
  ASSERT_TRUE(rounds.take_response(targets[1], requests[1].id, kOtherMapped, verdict));
  EXPECT_EQ(verdict, (ReflexiveRounds::Verdict{std::nullopt, kMapped}));

  // A round without targets (the host has no address now) sends nothing and concludes nothing.
  EXPECT_TRUE(rounds.start({}).empty());
  EXPECT_FALSE(rounds.wait_over());
}

}  // namespace
}  // namespace quorvane::net::detail
