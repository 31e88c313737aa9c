// Requests between cores, end to end: real vesk processes on loopback, each driven by a
// test core over its pipes.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "identity/key.h"
#include "support/loopback_ticket.h"
#include "support/silent_port.h"
#include "support/test_files.h"
#include "support/vesk_process.h"
#include "ticket/ticket.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::loopback_ticket;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

// A machine under test: a vesk process with its home, and its ready line.
struct Machine {
  explicit Machine(const fs::path& home)
      : process(std::vector<std::string>{home.string()}, {{"QUORVANE_VESK_RELAY", "0"}}), ready(process.read_json()) {}

  std::string id() const { return ready["id"].get<std::string>(); }
  std::string ticket() const { return ready["ticket"].get<std::string>(); }

  void send(const Value& id, const std::string& ticket, const Value& body) {
    process.write_line(json::write(Value{{"body", body}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
  }

  VeskProcess process;
  Value ready;
};

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-req-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Machine> machine(const std::string& name) { return std::make_unique<Machine>(dir_ / name); }

  fs::path dir_;
};

TEST_F(Requests, ARequestReachesTheOtherCoreSignedAndItsAnswerComesBack) {
  auto a = machine("a"), b = machine("b");
  a->send(1, loopback_ticket(b->ticket()), Value{{"q", "hello"}, {"a", Value::array({1, 2})}});

  const Value request = b->process.read_json(15s);
  ASSERT_EQ(request["op"], "request") << request;
  EXPECT_EQ(request["from"], a->id());
  EXPECT_EQ(request["id"], "in-1");
  const std::string body = request["body"].get<std::string>();
  EXPECT_EQ(body, R"({"a":[1,2],"q":"hello"})");
  const std::string sig = *hex_decode(request["sig"].get<std::string>());
  const std::string from = *hex_decode(a->id());
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                        reinterpret_cast<const unsigned char*>(from.data())),
            0);

  b->process.write_line(R"({"id":"in-1","result":{"b":1,"a":{"y":2,"x":1}}})");
  EXPECT_EQ(a->process.read_line(15s), R"({"id":1,"result":{"a":{"x":1,"y":2},"b":1}})");
}

TEST_F(Requests, NetStatusShowsEachConnectedMachineWithItsPath) {
  auto a = machine("a"), b = machine("b");
  a->process.write_line(R"({"id":"n1","op":"net.status"})");
  EXPECT_EQ(a->process.read_line(15s), R"({"id":"n1","result":{"machines":{}}})");

  const std::string ticket = loopback_ticket(b->ticket());
  a->send(1, ticket, "hi");
  const Value request = b->process.read_json(15s);
  b->process.write_line(json::write(Value{{"id", request["id"]}, {"result", 1}}));
  ASSERT_EQ(a->process.read_line(15s), R"({"id":1,"result":1})");

  a->process.write_line(R"({"id":"n2","op":"net.status"})");
  const Value status = a->process.read_json(15s);
  ASSERT_EQ(status["id"], "n2") << status;
  const Value& seen = status["result"]["machines"][b->id()];
  EXPECT_EQ(seen["path"], "direct") << status;
  const auto address = read_ticket(ticket);
  const auto& ip = std::get<net::SocketAddress>(*address->addresses.begin());
  EXPECT_EQ(seen["address"], "127.0.0.1:" + std::to_string(ip.port)) << status;
  EXPECT_GT(seen["rtt"].get<double>(), 0) << status;
  EXPECT_TRUE(seen["punch_failure"].is_null()) << status;
  EXPECT_EQ(seen["source"], "ticket") << status;
  EXPECT_TRUE(seen["record_age"].is_null()) << status;
}

TEST_F(Requests, AnswersAreMatchedByIdWhateverTheirOrder) {
  auto a = machine("a"), b = machine("b");
  const std::string ticket = loopback_ticket(b->ticket());
  a->send("first", ticket, 1);
  a->send("second", ticket, 2);
  // B's core answers the later question first.
  const Value q1 = b->process.read_json(15s), q2 = b->process.read_json(15s);
  for (const Value* q : {&q2, &q1}) {
    b->process.write_line(json::write(Value{{"id", (*q)["id"]}, {"result", (*q)["body"]}}));
  }
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 2; ++i) {
    const Value line = a->process.read_json(15s);
    answers[line["id"].get<std::string>()] = json::write(line["result"]);
  }
  EXPECT_EQ(answers["first"], "\"1\"");
  EXPECT_EQ(answers["second"], "\"2\"");
}

// B holds a stream of A's until its answer is out, not until A acknowledged it: a core
// that keeps all 32 of its sends in flight, sending the next as each answer arrives,
// never meets B's limit of 32 streams.
TEST_F(Requests, ACoreKeeping32SendsInFlightIsNeverRefused) {
  constexpr int kInFlight = 32, kSends = 5000;
  auto a = machine("a"), b = machine("b");
  const std::string ticket = loopback_ticket(b->ticket());
  std::thread core_b([&] {
    for (int i = 0; i < kSends; ++i) {
      const Value q = b->process.read_json(5s);  // none for 5 s: the test is failing already
      if (q.is_null()) break;
      b->process.write_line(json::write(Value{{"id", q["id"]}, {"result", "yes"}}));
    }
  });
  int sent = 0, refused = 0;
  for (; sent < kInFlight; ++sent) a->send(sent, ticket, sent);
  for (int answered = 0; answered < kSends; ++answered) {
    const Value line = a->process.read_json(30s);
    if (!line.is_object() || line.value("result", Value()) != "yes") {
      ADD_FAILURE_AT(__FILE__, __LINE__) << line;
      if (++refused > 3) break;
    }
    if (sent < kSends) a->send(sent++, ticket, sent);
  }
  core_b.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(Requests, TheCoreGetsOneAnswerForEveryKindOfFailure) {
  auto a = machine("a"), b = machine("b");
  // A free port on loopback that nobody answers on, under B's id.
  auto dead = read_ticket(b->ticket());
  dead->addresses = {net::SocketAddress::ipv4({127, 0, 0, 1}, 9)};
  const std::string dead_ticket = write_ticket(*dead);

  a->process.write_line(R"({"id":1,"op":"send","body":1})");
  EXPECT_EQ(a->process.read_line(), R"({"error":"the other machine did not answer: that is not a ticket","id":1})");
  a->process.write_line(R"({"op":"send","ticket":"endpointnope"})");
  EXPECT_EQ(a->process.read_line(), R"({"error":"the other machine did not answer: that is not a ticket","id":null})");

  a->send(2, dead_ticket, 1);
  const Value failed = a->process.read_json(20s);
  EXPECT_EQ(failed["id"], 2);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("the other machine did not answer: ")) << failed;
  // Within the away window the same ticket fails at once.
  a->send(3, dead_ticket, 1);
  const Value away = a->process.read_json(2s);
  EXPECT_EQ(away["id"], 3);
  EXPECT_TRUE(away["error"].get<std::string>().starts_with(
      "the other machine did not answer: the other machine is away (it did not answer "))
      << away;
}

TEST_F(Requests, AMachineAnsweringWithAnotherKeyIsRefusedByTheHandshake) {
  auto a = machine("a"), b = machine("b"), c = machine("c");
  // B's id with C's addresses: an impostor would have to hold B's key.
  auto impostor = read_ticket(loopback_ticket(c->ticket()));
  impostor->id = read_ticket(b->ticket())->id;
  a->send(1, write_ticket(*impostor), 1);
  const Value answer = a->process.read_json(20s);
  EXPECT_TRUE(answer.contains("error")) << answer;
  EXPECT_FALSE(answer.contains("result"));
  EXPECT_EQ(c->process.read_line(500ms), std::nullopt) << "C's core never hears of it";
}

TEST_F(Requests, TheAnswerLimitEndsAWaitForACoreThatDoesNotAnswer) {
  auto a = machine("a"), b = machine("b");
  a->process.write_line(json::write(
      Value{{"body", 1}, {"id", 1}, {"op", "send"}, {"ticket", loopback_ticket(b->ticket())}, {"timeout", 1.5}}));
  EXPECT_EQ(b->process.read_json(15s)["op"], "request");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(a->process.read_line(15s),
            R"({"error":"the other machine did not answer: the other machine did not answer in time","id":1})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(Requests, ASendTooBigForTheOtherMachineIsRefusedBeforeAnythingIsSent) {
  auto a = machine("a"), b = machine("b");
  const std::string to_b = loopback_ticket(b->ticket());
  // Sizes of the body's text: just past the 4 MiB the other machine reads, and far past.
  for (const std::size_t size : {std::size_t{4'300'000}, std::size_t{8'000'000}}) {
    a->send(1, to_b, std::string(size, 'x'));
    const Value refused = a->process.read_json(10s);
    ASSERT_EQ(refused["id"], 1) << size;
    ASSERT_TRUE(refused.contains("error")) << refused;
    const std::string error = refused["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("the other machine did not answer: the request is ")) << error;
    EXPECT_NE(error.find("a machine reads at most 4194304 bytes of a request"), std::string::npos) << error;
  }
  EXPECT_EQ(b->process.read_line(500ms), std::nullopt) << "B's core never hears of them";

  // A body that fits still goes through.
  a->send(2, to_b, std::string(4'000'000, 'x'));
  const Value request = b->process.read_json(30s);
  ASSERT_EQ(request["op"], "request");
  b->process.write_line(json::write(Value{{"id", request["id"]}, {"result", "got it"}}));
  EXPECT_EQ(a->process.read_json(30s), (Value{{"id", 2}, {"result", "got it"}}));
}

// While A dials a machine that never answers, a "send" to B over A's open connection
// to B is answered before that dial gives up.
TEST_F(Requests, AMachineThatDoesNotAnswerHoldsUpNoSendToAnother) {
  auto a = machine("a"), b = machine("b"), c = machine("c");
  const std::string to_b = loopback_ticket(b->ticket());
  quorvane::testing::SilentPort silent;
  const auto answer_b = [&](int id) {
    const Value request = b->process.read_json(15s);
    ASSERT_EQ(request["op"], "request") << request;
    b->process.write_line(json::write(Value{{"id", request["id"]}, {"result", id}}));
  };
  a->send(1, to_b, 1);
  answer_b(1);
  EXPECT_EQ(a->process.read_json(15s), (Value{{"id", 1}, {"result", 1}}));

  a->send(2, silent.ticket_for(c->ticket()), 2);
  std::this_thread::sleep_for(500ms);  // the dial is under way
  a->send(3, to_b, 3);
  answer_b(3);
  EXPECT_EQ(a->process.read_json(15s), (Value{{"id", 3}, {"result", 3}})) << "the answer to B comes first";
  const Value failed = a->process.read_json(30s);
  EXPECT_EQ(failed["id"], 2);
  EXPECT_TRUE(failed.contains("error")) << failed;
}

TEST_F(Requests, ADialCancelledByAnUnfollowLeavesTheMachineUnmarked) {
  auto a = machine("a"), b = machine("b");
  // B's id at a UDP port that takes datagrams and never answers.
  quorvane::testing::SilentPort silent;
  const std::string silent_ticket = silent.ticket_for(b->ticket());

  a->process.write_line(json::write(Value{{"id", 1}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", silent_ticket}}));
  EXPECT_EQ(a->process.read_json()["id"], 1);
  std::this_thread::sleep_for(1s);  // the follower's dial is under way
  a->process.write_line(R"({"id":2,"m":"q","op":"feed.unfollow"})");
  EXPECT_EQ(a->process.read_json()["id"], 2);

  // A send to the same ticket dials afresh: it is not refused at once as away.
  const auto sent = std::chrono::steady_clock::now();
  a->send(3, silent_ticket, 1);
  const Value failed = a->process.read_json(30s);
  EXPECT_EQ(failed["id"], 3);
  EXPECT_EQ(failed["error"].get<std::string>().find("is away"), std::string::npos) << failed;
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 5s) << "it waited for a dial of its own";
}

}  // namespace
}  // namespace quorvane
