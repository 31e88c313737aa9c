// The relay server on loopback, driven by raw TLS clients: authentication, forwarding,
// replacement, keep-alive and the limits; and the quorvane-relay program.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "net/relay_frames.h"
#include "relay/relay_server.h"
#include "support/address_records.h"
#include "support/io_thread.h"
#include "support/relay_certs.h"
#include "support/relay_raw_client.h"
#include "support/test_bytes.h"
#include "support/vesk_process.h"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::MachineId;
using net::relay::FrameType;
using quorvane::testing::Bytes;
using quorvane::testing::bytes_of;
using quorvane::testing::Frame;
using quorvane::testing::id_and;
using quorvane::testing::Key;
using quorvane::testing::RawClient;
using quorvane::testing::text_of;
using SteadyClock = std::chrono::steady_clock;

// Fixture shared by the tests that run a RelayServer inside this process. SetUp writes a
// certificate and fills options_; a test then changes the options it cares about and calls
// start(), which must come before any client since the clients ask server_ for its port. The
// server works on io_'s thread while the test body acts as its clients, so a value that both sides
// touch while the relay runs has to be thread-safe.
class RelayServerTest : public ::testing::Test {
 protected:
  // sodium_init returns 1, not 0, when the library is already initialised, so anything from 0 up
  // counts as success.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("relay_server_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    cert_ = testing::write_test_cert(dir_, {"127.0.0.1", "localhost"});
    ASSERT_TRUE(cert_.error.empty()) << cert_.error;
    options_.cert_file = cert_.cert_file;
    options_.key_file = cert_.key_file;
    options_.listen = "127.0.0.1";
    // Port 0 makes the system pick a free port; tests read the real one back through
    // server_->port().
    options_.port = 0;
  }

  // The server is stopped and released before io_ is finished, and the certificate files go last.
  // server_ is null when a test ended before start() succeeded, hence the check. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    io_.finish();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Hands options_ to the server, so a test must have made its changes by now. The io thread is
  // started only once server_ is set.
  void start() {
    auto server = RelayServer::start(io_.get_executor(), options_);
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = *server;
    io_.start();
  }

  // Connects and completes TLS but sends no upgrade request, which leaves the client
  // unauthenticated. It uses EXPECT because gtest's ASSERT macros only work in functions returning
  // void; a failed connect is recorded and the client is returned all the same.
  std::unique_ptr<RawClient> tls_client() {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->connect_tls(server_->port(), cert_.cert_file));
    return c;
  }

  // A client authenticated as `key`.
  std::unique_ptr<RawClient> client(const Key& key) {
    // The verdict is empty when no answer came, so it is tested before its type is read. A refusal
    // also arrives as a frame, which is why the type matters.
    auto c = tls_client();
    auto verdict = c->authenticate(server_->port(), key);
    EXPECT_TRUE(verdict && verdict->type == FrameType::kAccepted);
    return c;
  }

  // Three connections are let in; a fourth is closed at once; when one goes, a new one
  // is let in again.
  void expect_cap_of_three() {
    // Works for either cap, as all clients here come from the same address. The fourth connects by
    // plain TCP only, so it is closed without having begun TLS. After one client goes, the pause
    // gives the relay time to notice; the 101 answer then proves that the relay serves the new
    // connection and that it was not merely accepted by the kernel.
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 3; ++i) open.push_back(tls_client());
    RawClient fourth;
    ASSERT_TRUE(fourth.connect_tcp(server_->port()));
    EXPECT_TRUE(fourth.closed_within(2s));
    open.pop_back();
    std::this_thread::sleep_for(100ms);
    auto again = tls_client();
    EXPECT_EQ(again->upgrade(server_->port()).substr(0, 12), "HTTP/1.1 101");
  }

  std::filesystem::path dir_;
  testing::TestCert cert_;
  RelayServerOptions options_;
  testing::IoThread io_;
  std::shared_ptr<RelayServer> server_;
};

// Both directions are checked because the relay rewrites the id: in a kSend the leading 32 bytes
// name the destination, in the kReceive that comes out they name the sender.
TEST_F(RelayServerTest, PacketsGoBothWaysWithTheSendersId) {
  start();
  Key a, b;
  auto ca = client(a);
  auto cb = client(b);
  ca->send(FrameType::kSend, id_and(b.id, bytes_of("packet from a")));
  auto got = cb->read_frame(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, FrameType::kReceive);
  EXPECT_EQ(got->payload, id_and(a.id, bytes_of("packet from a")));

  cb->send(FrameType::kSend, id_and(a.id, bytes_of("and back")));
  got = ca->read_frame(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, FrameType::kReceive);
  EXPECT_EQ(got->payload, id_and(b.id, bytes_of("and back")));

  // The relay answers pings and skips frames it does not know.
  ca->send(static_cast<FrameType>(200), bytes_of("from a later version"));
  // The ping directly follows the unknown frame on the same stream. Getting its eight bytes back
  // as the very next frame shows that the unknown one was passed over by its announced length and
  // drew no answer of its own.
  ca->send(FrameType::kPing, bytes_of("12345678"));
  got = ca->read_frame(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, FrameType::kPong);
  EXPECT_EQ(text_of(got->payload), "12345678");
}

// A lookup of `id` on `c` and the record in the answer (empty: not found); none when no
// answer comes within the limit.
std::optional<Bytes> look_up(RawClient& c, const MachineId& id, std::chrono::milliseconds limit = 2s) {
  // An answer is the 32-byte id followed by the record, so a payload of exactly 32 bytes yields an
  // empty Bytes, meaning not found. That differs from nullopt, where the relay stayed silent, as
  // it does once a client's lookup allowance is spent.
  c.send(FrameType::kLookup, Bytes(id.begin(), id.end()));
  auto got = c.read_frame_of(FrameType::kLookupAnswer, limit);
  if (!got) return std::nullopt;
  EXPECT_GE(got->payload.size(), 32u);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), got->payload.begin()));
  return Bytes(got->payload.begin() + 32, got->payload.end());
}

TEST_F(RelayServerTest, APublishedRecordIsFoundByItsIdAndAnUnknownIdIsNot) {
  // A fixed clock makes the expiry times below independent of the real date.
  const std::uint64_t now = 1'800'000'000;
  options_.unix_now = [now] { return now; };
  start();
  Key a, b, never;
  // Before its proof, a client's lookups and publishes count for nothing.
  auto early = tls_client();
  // The handshake is done step by step here so that frames can be slipped in between the challenge
  // and the proof.
  ASSERT_TRUE(net::relay::check_upgrade_response(early->upgrade(server_->port())).ok());
  auto challenge = early->read_frame(2s);
  ASSERT_TRUE(challenge);
  // send_proof works from the nonce stored in the client, so the challenge has to be kept before
  // the proof is made.
  early->nonce = challenge->payload;
  early->send(FrameType::kLookup, Bytes(a.id.begin(), a.id.end()));
  early->send(FrameType::kPublish, testing::signed_record(b.secret, 1, now + 3600));
  early->send_proof(b, b.id);
  auto verdict = early->read_frame(2s);
  ASSERT_TRUE(verdict);
  // Had the early lookup been answered, that answer would have come before the verdict and been
  // read here instead. The lookup of b's id that follows covers the early publish: the record was
  // validly signed by b, so only its timing can have kept it out.
  EXPECT_EQ(verdict->type, FrameType::kAccepted);
  EXPECT_EQ(look_up(*early, b.id), Bytes{});
  early.reset();

  auto ca = client(a);
  auto cb = client(b);
  const Bytes record = testing::signed_record(a.secret, 7, now + 3600, "https://relay.example/",
                                              {net::SocketAddress::ipv4({127, 0, 0, 1}, 4000)});
  ca->send(FrameType::kPublish, record);
  EXPECT_EQ(look_up(*ca, a.id), record);  // frames of one client are taken in order
  EXPECT_EQ(look_up(*cb, a.id), record);
  EXPECT_EQ(look_up(*cb, never.id), Bytes{});
  // An id of the wrong size gets no answer; the connection goes on.
  cb->send(FrameType::kLookup, Bytes(31, 1));
  // If the 31-byte id had drawn an answer, look_up would have read that one first and its
  // comparison of the ids would fail.
  EXPECT_EQ(look_up(*cb, a.id), record);
}

TEST_F(RelayServerTest, TheRelayRefusesRecordsItMustNotKeep) {
  // Atomic because the relay reads the clock on its io thread while the test moves it forward at
  // the end.
  std::atomic<std::uint64_t> now{1'800'000'000};
  options_.unix_now = [&now] { return now.load(); };
  // Large enough that the publishes below are turned down for what they contain and not for their
  // number.
  options_.publish_burst = 100;
  start();
  Key a, other;
  auto ca = client(a);
  auto cb = client(other);
  const Bytes good = testing::signed_record(a.secret, 10, now + 3600);
  ca->send(FrameType::kPublish, good);
  // a's own lookup first: the frames of one connection are taken in order, so the record
  // is held before another connection asks for it.
  ASSERT_EQ(look_up(*ca, a.id), good);
  ASSERT_EQ(look_up(*cb, a.id), good);
  // A long URL and 16 addresses fill the record, and the resize brings it to exactly one byte over
  // the limit.
  Bytes oversized = testing::signed_record(a.secret, 11, now + 3600, std::string(255, 'u'),
                                           std::vector(16, net::SocketAddress::ipv6({}, 65535)));
  oversized.resize(net::kMaxAddressRecordSize + 1, 0);
  // `from` is a borrowed pointer to ca or cb, which outlive the table.
  struct Case {
    const char* name;
    RawClient* from;
    Bytes record;
  };
  // The stored record has sequence 10. The bad ones carry 11, so that their sequence alone would
  // let them replace it; only the replayed one, with 9, is out on its age.
  const std::vector<Case> cases = {
      {"a's record sent by another machine", cb.get(), testing::signed_record(a.secret, 11, now + 3600)},
      {"another machine's record sent by a", ca.get(), testing::signed_record(other.secret, 11, now + 3600)},
      {"a replayed older record", ca.get(), testing::signed_record(a.secret, 9, now + 3600)},
      {"an expired record", ca.get(), testing::signed_record(a.secret, 11, now - 1)},
      {"an oversized record", ca.get(), oversized},
  };
  // Publishes get no reply, so each lookup goes out on the connection that published: by the time
  // it is answered, the publish before it has been dealt with. The second lookup makes sure that
  // no record was filed under the other machine's id either.
  for (const auto& c : cases) {
    c.from->send(FrameType::kPublish, c.record);
    EXPECT_EQ(look_up(*c.from, a.id), good) << c.name;
    EXPECT_EQ(look_up(*c.from, other.id), Bytes{}) << c.name;
  }
  // An expired record is not returned, and is gone once its time has passed.
  now += 3600;
  // The record expires at 1,800,003,600 and the clock now stands at exactly that second, so a
  // record is already gone at its expiry time and not one second later.
  EXPECT_EQ(look_up(*cb, a.id), Bytes{});
}

TEST_F(RelayServerTest, FloodsOfPublishesAndLookupsAreCut) {
  const std::uint64_t now = 1'800'000'000;
  options_.unix_now = [now] { return now; };
  options_.publish_burst = 3;
  // At these rates next to nothing is refilled while the test runs, so the bursts alone decide: 3
  // publishes and 5 lookups for each client.
  options_.publishes_per_minute = 0.001;
  options_.lookup_burst = 5;
  options_.lookups_per_second = 0.001;
  start();
  Key a, b;
  auto ca = client(a);
  auto cb = client(b);
  for (std::uint64_t seq = 1; seq <= 6; ++seq) ca->send(FrameType::kPublish, testing::signed_record(a.secret, seq, now + 60));
  // The fourth publish on was refused: the third is held. (The frames of one connection
  // are taken in order, so a's own lookup comes after all its publishes.)
  EXPECT_EQ(look_up(*ca, a.id), testing::signed_record(a.secret, 3, now + 60));
  // With the lookup just above, these four use up a's burst of 5.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(look_up(*ca, a.id)) << i;
  EXPECT_FALSE(look_up(*ca, a.id, 300ms));  // the sixth lookup goes unanswered
  // Another client has its own allowance, and the relay still forwards packets.
  EXPECT_EQ(look_up(*cb, a.id), testing::signed_record(a.secret, 3, now + 60));
  ca->send(FrameType::kSend, id_and(b.id, bytes_of("still carried")));
  auto got = cb->read_frame_of(FrameType::kReceive, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, id_and(a.id, bytes_of("still carried")));
}

TEST_F(RelayServerTest, AFrameAnnouncingTooMuchClosesTheConnection) {
  start();
  Key a, b;
  auto ca = client(a);
  auto cb = client(b);
  // A header is one type byte and a four-byte length, highest byte first: 01 00 00 00 announces
  // 16,777,216 bytes. None of them is sent, so the relay has to act on the header alone.
  ca->write(Bytes{static_cast<std::uint8_t>(FrameType::kSend), 0x01, 0x00, 0x00, 0x00});
  EXPECT_TRUE(ca->closed_within(2s));
  // Its id is free again.
  cb->send(FrameType::kSend, id_and(a.id, bytes_of("anyone?")));
  // A kPeerGone answer means that a is no longer registered, so closing the connection also
  // removed its entry.
  EXPECT_TRUE(cb->read_frame_of(FrameType::kPeerGone, 2s));
}

TEST_F(RelayServerTest, ManyFramesArriveInOrder) {
  start();
  Key a, b;
  auto ca = client(a);
  auto cb = client(b);
  constexpr int kCount = 500;
  // All 500 frames, about 600 kB, are sent before the test reads one, and the relay must hold or
  // pass on the lot without a drop. The fill byte wraps at 256, so frame 256 is filled with 0
  // again; a gap or swap between neighbours still shows.
  for (int i = 0; i < kCount; ++i) ca->send(FrameType::kSend, id_and(b.id, Bytes(1200, static_cast<std::uint8_t>(i))));
  for (int i = 0; i < kCount; ++i) {
    auto got = cb->read_frame(2s);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->payload.size(), 32u + 1200u);
    ASSERT_EQ(got->payload.back(), static_cast<std::uint8_t>(i));
  }
}

TEST_F(RelayServerTest, AnAbsentPeerIsReportedPromptlyButRateLimited) {
  // The interval limits repeated answers about one destination, the per-second figure the answers
  // to one client about all destinations together. The two bursts below test them one after the
  // other.
  options_.peer_gone_interval = 250ms;
  options_.peer_gone_per_second = 20;
  start();
  Key a, absent;
  auto ca = client(a);
  const auto sent_at = SteadyClock::now();
  // A burst to one absent machine: one answer.
  for (int i = 0; i < 50; ++i) ca->send(FrameType::kSend, id_and(absent.id, bytes_of("hello?")));
  auto gone = ca->read_frame(1s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, FrameType::kPeerGone);
  EXPECT_EQ(gone->payload, Bytes(absent.id.begin(), absent.id.end()));
  EXPECT_LT(SteadyClock::now() - sent_at, 500ms);
  // The other 49 packets must stay unanswered. That holds as long as the relay works through the
  // burst within the 250 ms interval.
  EXPECT_FALSE(ca->read_frame(100ms));

  // A burst to many absent machines: at most peer_gone_per_second answers in a second.
  for (int i = 0; i < 100; ++i) ca->send(FrameType::kSend, id_and(Key().id, bytes_of("hello?")));
  // Every Key() is a fresh id, so the per-destination interval never applies and only the budget
  // of 20 a second counts. Reading ends at the first 300 ms without a frame. If the earlier answer
  // still counts, 19 are left, and the lower bound of 18 allows for one more.
  int answers = 0;
  while (ca->read_frame(300ms)) ++answers;
  EXPECT_GE(answers, 18);  // the first burst's answer may still count against this second
  EXPECT_LE(answers, 20);
}

// `how` has an unnamed enum type whose values are reached as RefusalCase::kReplayed and so on.
// `name` becomes part of the test's name.
struct RefusalCase {
  const char* name;
  enum { kOtherSigner, kReplayed, kShortProof } how;
};

// WithParamInterface is added to the fixture rather than using TestWithParam, which would bring in
// ::testing::Test a second time.
class RelayRefusalTest : public RelayServerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Goes through the handshake by hand as far as the challenge, since authenticate() would send a
// good proof. Each case then spoils one thing, and all of them must end in the same refusal text,
// so the client does not learn which check failed.
TEST_P(RelayRefusalTest, ABadProofIsRefusedAndClosed) {
  start();
  Key a, mallory;
  auto c = tls_client();
  ASSERT_TRUE(net::relay::check_upgrade_response(c->upgrade(server_->port())));
  auto challenge = c->read_frame(2s);
  ASSERT_TRUE(challenge && challenge->type == FrameType::kChallenge);
  c->nonce = challenge->payload;
  switch (GetParam().how) {
    case RefusalCase::kOtherSigner:
      // The id claimed is a's but the signature is made with another key.
      c->send_proof(mallory, a.id);
      break;
    case RefusalCase::kReplayed: {
      // A's good proof from one connection, shown on another with the same challenge.
      auto first = tls_client();
      ASSERT_TRUE(net::relay::check_upgrade_response(first->upgrade(server_->port())));
      ASSERT_TRUE(first->read_frame(2s));
      // With c's nonce put in, the proof made on `first` has the right challenge, the right id and
      // a's own signature. Only the connection differs, so the refusal shows that a proof is bound
      // to more than the challenge.
      first->nonce = c->nonce;
      c->send(FrameType::kProof, first->proof(a, a.id));
      break;
    }
    case RefusalCase::kShortProof:
      // Just the 32 bytes of the id, with no signature after them.
      c->send(FrameType::kProof, Bytes(a.id.begin(), a.id.end()));
      break;
  }
  auto verdict = c->read_frame(2s);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->type, FrameType::kRefused);
  EXPECT_EQ(text_of(verdict->payload), "proof refused");
  EXPECT_TRUE(c->closed_within(3s));
}

// The lambda names each test after its case. gtest accepts only letters, digits and underscores
// there, so case names cannot contain spaces.
INSTANTIATE_TEST_SUITE_P(Proofs, RelayRefusalTest,
                         ::testing::Values(RefusalCase{"SignedByAnotherKey", RefusalCase::kOtherSigner},
                                           RefusalCase{"ReplayedFromAnotherConnection", RefusalCase::kReplayed},
                                           RefusalCase{"WithoutSignature", RefusalCase::kShortProof}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayServerTest, ABadUpgradeRequestGets400) {
  start();
  // In turn: a wrong path with proper upgrade headers, the right path without them, a header line
  // with no colon, and a head of more than 9,000 bytes.
  const std::string requests[] = {
      "GET /other HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: quorvane-relay/1\r\n\r\n",
      "GET /quorvane/relay HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /quorvane/relay HTTP/1.1\r\nno colon here\r\n\r\n",
      "GET /quorvane/relay HTTP/1.1\r\nHost: " + std::string(9000, 'x') + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    auto c = tls_client();
    auto head = c->upgrade(server_->port(), request);
    EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 400 Bad Request") << request.substr(0, 60);
    EXPECT_TRUE(c->closed_within(3s));
  }
}

// The order of the clients matters: old_a must be registered before new_a signs in with the same
// key.
TEST_F(RelayServerTest, ANewerConnectionWithTheSameKeyReplacesTheOld) {
  start();
  Key a, b;
  auto old_a = client(a);
  auto cb = client(b);
  auto new_a = client(a);
  auto refusal = old_a->read_frame(2s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, FrameType::kRefused);
  EXPECT_EQ(text_of(refusal->payload), "replaced by a newer connection");
  EXPECT_TRUE(old_a->closed_within(3s));

  // Sent only after the old connection has closed, so it also shows that the old one's clean-up
  // did not take the new one's registration with it.
  cb->send(FrameType::kSend, id_and(a.id, bytes_of("to the new one")));
  auto got = new_a->read_frame(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, id_and(b.id, bytes_of("to the new one")));
}

TEST_F(RelayServerTest, TheRelayPingsASilentClientAndClosesItWhenIdle) {
  options_.keep_alive = 200ms;
  options_.idle_timeout = 800ms;
  start();
  Key a, b;
  auto ca = client(a);
  auto cb = client(b);
  // A answers the relay's pings and stays; B stays silent and is closed.
  const auto until = SteadyClock::now() + 1500ms;
  // The loop runs for 1500 ms, nearly twice the idle timeout of 800 ms, so A can last only through
  // its pongs. At a keep-alive of 200 ms there is room for several pings; asking for just two
  // leaves slack on a busy machine.
  int pings = 0;
  while (SteadyClock::now() < until) {
    auto f = ca->read_frame(100ms);
    if (f && f->type == FrameType::kPing) {
      ++pings;
      ca->send(FrameType::kPong, f->payload);
    }
  }
  EXPECT_GE(pings, 2);
  // The relay may have closed B by now, but a ping that arrived earlier still waits in B's socket
  // and is read before the end of the stream.
  auto ping = cb->read_frame(100ms);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, FrameType::kPing);
  EXPECT_TRUE(cb->closed_within(1s));
  ca->send(FrameType::kPing, bytes_of("x"));
  EXPECT_TRUE(ca->read_frame_of(FrameType::kPong, 1s));
}

TEST_F(RelayServerTest, AFrameTrickledInPastTheFrameDeadlineClosesTheClient) {
  options_.frame_deadline = 600ms;
  start();
  Key a, b, c;
  auto ca = client(a);
  auto cb = client(b);
  auto cc = client(c);
  // A kSend announcing 100 payload bytes: the header, then one byte every 100 ms, which
  // keeps A from idling out but never finishes the frame within the deadline. C sends
  // the same frame in two pieces 200 ms apart, well within it.
  const Bytes header{static_cast<std::uint8_t>(FrameType::kSend), 0x00, 0x00, 0x00, 100};
  // 32 bytes of id and 68 of filler make up the 100 bytes announced in the header.
  Bytes whole = id_and(b.id, Bytes(68, 'x'));
  ASSERT_EQ(whole.size(), 100u);
  ca->write(header);
  cc->write(header);
  cc->write(Bytes(whole.begin(), whole.begin() + 50));
  bool closed = false;
  // Each closed_within call waits up to 100 ms and so sets the pace. Twenty rounds last about 2 s,
  // well past the 600 ms deadline, yet deliver only 20 of the 100 bytes, so A's frame can never
  // complete. At i == 2 two waits have passed, which puts C's second piece about 200 ms after its
  // first.
  for (int i = 0; i < 20 && !closed; ++i) {
    ca->write(Bytes{whole[static_cast<std::size_t>(i)]});
    if (i == 2) cc->write(Bytes(whole.begin() + 50, whole.end()));
    closed = ca->closed_within(100ms);
  }
  EXPECT_TRUE(closed) << "a trickled frame keeps its client";
  auto got = cb->read_frame_of(FrameType::kReceive, 2s);
  ASSERT_TRUE(got) << "the frame sent in two pieces was not relayed";
  // C's frame was begun at about the same moment as A's, so its answer now shows that a completed
  // frame no longer counts against the deadline.
  cc->send(FrameType::kPing, bytes_of("here"));
  EXPECT_TRUE(cc->read_frame_of(FrameType::kPong, 2s));
}

TEST_F(RelayServerTest, IncompleteFramesOfAllClientsTogetherAreBounded) {
  options_.max_incomplete_bytes = 100;
  start();
  Key a, b, c, d;
  auto ca = client(a);
  auto cb = client(b);
  auto cc = client(c);
  auto cd = client(d);
  const Bytes header{static_cast<std::uint8_t>(FrameType::kSend), 0x00, 0x00, 0x01, 0x00};  // 256 bytes announced
  // A holds 65 bytes of an incomplete frame: within the bound, it stays.
  ca->write(header);
  // The 5 header bytes count as well: 5 + 60 = 65.
  ca->write(Bytes(60, 'a'));
  EXPECT_FALSE(ca->closed_within(300ms));
  // B's 55 more would pass 100 in all: B is closed, A is not.
  cb->write(header);
  // 5 + 50 = 55 would be well within 100 for B alone; it is 65 + 55 = 120 that passes the bound.
  // The client whose bytes go over is closed, not the one that holds the most.
  cb->write(Bytes(50, 'b'));
  EXPECT_TRUE(cb->closed_within(2s));
  EXPECT_FALSE(ca->closed_within(300ms));
  // Whole frames hold nothing back: C's reach D.
  cc->send(FrameType::kSend, id_and(d.id, bytes_of("whole")));
  // A still holds its 65 bytes. C's frame is 5 + 32 + 5 = 42 bytes, which would make 107 if whole
  // frames were counted too.
  auto got = cd->read_frame_of(FrameType::kReceive, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(got->payload).substr(32), "whole");
}

// The first three cases run into the deadline; the last two must be closed at once for what they
// send.
struct PreAuthCase {
  const char* name;
  enum { kSilentTcp, kSilentTls, kDribble, kTooManyBytes, kNotTls } how;
};

class RelayPreAuthTest : public RelayServerTest, public ::testing::WithParamInterface<PreAuthCase> {};

TEST_P(RelayPreAuthTest, AClientThatDoesNotAuthenticateIsClosed) {
  // For the two cases that are to be closed at once the deadline is put far off, at 5 s. A close
  // within the 1 s allowed below can then not be the deadline's doing.
  const bool flood = GetParam().how == PreAuthCase::kTooManyBytes || GetParam().how == PreAuthCase::kNotTls;
  options_.auth_deadline = flood ? 5000ms : 400ms;
  options_.max_unauthenticated_bytes = 4096;
  start();
  RawClient c;
  const auto begun = SteadyClock::now();
  auto expected = 400ms;
  switch (GetParam().how) {
    case PreAuthCase::kSilentTcp:
      ASSERT_TRUE(c.connect_tcp(server_->port()));
      break;
    case PreAuthCase::kSilentTls:
      ASSERT_TRUE(c.connect_tls(server_->port(), cert_.cert_file));
      break;
    case PreAuthCase::kDribble: {
      ASSERT_TRUE(c.connect_tls(server_->port(), cert_.cert_file));
      std::string request = net::relay::upgrade_request("127.0.0.1");
      // Eight single bytes 60 ms apart take 480 ms, longer than the 400 ms deadline, so bytes that
      // keep coming must not extend it. A failed write ends the loop early, as the relay has then
      // closed already.
      for (std::size_t i = 0; i < 8 && c.write(bytes_of(request.substr(i, 1))); ++i) std::this_thread::sleep_for(60ms);
      break;
    }
    case PreAuthCase::kTooManyBytes: {
      ASSERT_TRUE(c.connect_tls(server_->port(), cert_.cert_file));
      ASSERT_TRUE(net::relay::check_upgrade_response(c.upgrade(server_->port())));
      // Five zero bytes read as a header of type 0 and length 0, so 5,000 of them are 1,000 empty
      // frames, and the total passes the limit of 4,096.
      c.write(Bytes(5000, 0));  // an endless stream of skipped frames, no proof
      expected = 0ms;
      break;
    }
    case PreAuthCase::kNotTls:
      ASSERT_TRUE(c.connect_tcp(server_->port()));
      // Readable text where a TLS handshake is expected, so the handshake cannot succeed.
      c.write(bytes_of(net::relay::upgrade_request("127.0.0.1")));
      expected = 0ms;
      break;
  }
  EXPECT_TRUE(c.closed_within(3s));
  const auto took = SteadyClock::now() - begun;
  // The lower bound shows that the silent clients were not dropped before their deadline, with 50
  // ms of tolerance. Where `expected` is 0 it holds trivially and the upper bound does the work.
  EXPECT_GE(took, expected - 50ms);
  EXPECT_LT(took, expected + 1000ms);
}

INSTANTIATE_TEST_SUITE_P(Deadline, RelayPreAuthTest,
                         ::testing::Values(PreAuthCase{"SilentTcp", PreAuthCase::kSilentTcp},
                                           PreAuthCase{"SilentAfterTls", PreAuthCase::kSilentTls},
                                           PreAuthCase{"DribblingTheHead", PreAuthCase::kDribble},
                                           PreAuthCase{"TooManyBytes", PreAuthCase::kTooManyBytes},
                                           PreAuthCase{"PlainHttpWithoutTls", PreAuthCase::kNotTls}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayServerTest, ConnectionsFromOneAddressAreCapped) {
  options_.max_connections_per_ip = 3;
  start();
  expect_cap_of_three();
}

TEST_F(RelayServerTest, ConnectionsInAllAreCapped) {
  options_.max_connections = 3;
  start();
  expect_cap_of_three();
}

TEST_F(RelayServerTest, AFloodDoesNotHoldUpAnotherPair) {
  // The flooder is held to 4 MiB a second after a burst of 512 KiB, and the queue for the sink,
  // which never reads, to 64 frames. The other pair runs through the same relay under the same
  // limits.
  options_.read_bytes_per_second = 4.0 * 1024 * 1024;
  options_.read_burst_bytes = 512.0 * 1024;
  options_.queue_frames = 64;
  start();
  Key flooder, sink, a, b;
  auto cf = client(flooder);
  auto cs = client(sink);  // never reads
  auto ca = client(a);
  auto cb = client(b);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // Sixteen frames are packed into one buffer so that each write carries close to 20 kB and the
    // flood is not slowed by many small writes.
    Bytes frame;
    for (int i = 0; i < 16; ++i) net::relay::append_frame(frame, FrameType::kSend, sink.id, Bytes(1200, 0xab));
    while (!stop && cf->write(frame)) {
    }
  });
  std::this_thread::sleep_for(300ms);  // the flood is under way
  std::vector<std::chrono::microseconds> rounds;
  for (int i = 0; i < 50; ++i) {
    // One round is a packet from A to B and another back, so the relay forwards twice in each time
    // measured.
    const auto begun = SteadyClock::now();
    ca->send(FrameType::kSend, id_and(b.id, bytes_of("ping")));
    auto at_b = cb->read_frame(1s);
    ASSERT_TRUE(at_b) << i;
    cb->send(FrameType::kSend, id_and(a.id, bytes_of("pong")));
    auto at_a = ca->read_frame(1s);
    ASSERT_TRUE(at_a) << i;
    rounds.push_back(std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - begun));
  }
  stop = true;
  ::shutdown(cf->fd(), SHUT_RDWR);  // ends a write blocked on a full window
  flood.join();
  std::sort(rounds.begin(), rounds.end());
  // The median of the 50 rounds stands for the usual delay and is held tightly; the slowest round
  // gets ten times as much, so that one scheduling hiccup does not fail the test.
  EXPECT_LT(rounds[rounds.size() / 2], 50ms);
  EXPECT_LT(rounds.back(), 500ms);
}

// Each case sets one of the two bounds low and the other out of reach.
struct QueueBound {
  const char* name;
  std::size_t frames, total_bytes;
};

class RelayQueueTest : public RelayServerTest, public ::testing::WithParamInterface<QueueBound> {};

TEST_P(RelayQueueTest, AFullQueueDropsTheOldestFrames) {
  options_.queue_frames = GetParam().frames;
  options_.total_queue_bytes = GetParam().total_bytes;
  // 64 MiB, while the whole test sends about 9 MiB (150 packets of 60 KiB).
  options_.queue_bytes = 64u << 20;  // only the bound under test can fill
  options_.read_bytes_per_second = 64.0 * 1024 * 1024;
  start();
  Key a, slow;
  auto ca = client(a);
  auto cs = std::make_unique<RawClient>();
  // A small receive buffer makes the backlog build up inside the relay instead of in the reader's
  // socket.
  cs->receive_buffer = 16 * 1024;
  ASSERT_TRUE(cs->connect_tls(server_->port(), cert_.cert_file));
  ASSERT_TRUE(cs->authenticate(server_->port(), slow));
  // Far more than the socket buffers hold, while the destination reads nothing.
  constexpr std::uint32_t kCount = 150;
  const Bytes filler(60 * 1024, 0x5a);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    Bytes packet(4);
    // The packet's number goes first, highest byte first: 149 becomes 0, 0, 0, 149. The reader
    // puts it together again after skipping the 32 bytes of the sender's id.
    for (int k = 0; k < 4; ++k) packet[k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
    packet.insert(packet.end(), filler.begin(), filler.end());
    ca->send(FrameType::kSend, id_and(slow.id, packet));
  }
  // Lets the relay take in the rest and settle what it drops before the first frame is read.
  std::this_thread::sleep_for(300ms);
  std::vector<std::uint32_t> seen;
  while (auto f = cs->read_frame(500ms)) {
    if (f->type != FrameType::kReceive) continue;
    const auto* p = f->payload.data() + 32;
    seen.push_back((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
  }
  ASSERT_FALSE(seen.empty());
  // Gaps are expected where frames were dropped, but those that survive must keep their order.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.size(), kCount);
  EXPECT_EQ(seen.back(), kCount - 1);  // the newest made it; older ones gave way
  EXPECT_EQ(seen.front(), 0u);         // what had been written before the queue filled came through
}

// In the first case 8 frames is the bound and 256 MiB is never reached. In the second, 1,024
// frames is more than the 150 sent, while 300 KiB is 307,200 bytes: four packets fit, and a fifth,
// each being a little over 61,440 bytes, does not.
INSTANTIATE_TEST_SUITE_P(Bounds, RelayQueueTest,
                         ::testing::Values(QueueBound{"FramesPerClient", 8, 256u << 20},
                                           QueueBound{"BytesOfAllClients", 1024, 300u << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayServerTest, ADestinationThatReadsNothingIsClosedAfterTheWriteTimeout) {
  options_.write_timeout = 300ms;
  // Long enough that keep-alive pings play no part in this test.
  options_.keep_alive = 10s;
  options_.read_bytes_per_second = 64.0 * 1024 * 1024;
  start();
  Key a, stuck;
  auto ca = client(a);
  auto cs = std::make_unique<RawClient>();
  cs->receive_buffer = 16 * 1024;
  ASSERT_TRUE(cs->connect_tls(server_->port(), cert_.cert_file));
  ASSERT_TRUE(cs->authenticate(server_->port(), stuck));
  const Bytes packet(60 * 1024, 1);
  for (int i = 0; i < 100; ++i) ca->send(FrameType::kSend, id_and(stuck.id, packet));
  // Five times the write timeout, so the relay has had time to give up on the stuck client. The
  // packet sent next then finds no such peer.
  std::this_thread::sleep_for(1500ms);
  ca->send(FrameType::kSend, id_and(stuck.id, packet));
  auto gone = ca->read_frame_of(FrameType::kPeerGone, 1s);
  EXPECT_TRUE(gone);
}

// The program itself.
// Tests start it with "--stun-ports 0": fixed UDP ports would clash between tests run at once.
std::string relay_binary() { return std::string(VESK_BINARY_DIR) + "/src/relay/quorvane-relay"; }

TEST(RelayProgramTest, StartUpFailuresEndItWithStatus1AndOneLine) {
  auto dir = std::filesystem::temp_directory_path() / ("relay_failure_test_" + std::to_string(::getpid()));
  auto cert = testing::write_test_cert(dir, {"127.0.0.1"});
  ASSERT_TRUE(cert.error.empty());
  // A port that is taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
  const std::string taken_port = std::to_string(ntohs(a.sin_port));

  // `line` is only the beginning of what is expected: for the taken port the system's reason
  // follows the last colon. The second case swaps the two files, so both exist but neither holds
  // what its option calls for.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem", "--port", "0"},
       "quorvane-relay: cannot load the certificate /nonexistent/cert.pem and key /nonexistent/key.pem"},
      {{"--cert", cert.key_file, "--key", cert.cert_file, "--port", "0"},
       "quorvane-relay: cannot load the certificate"},
      {{"--cert", cert.cert_file, "--key", cert.key_file, "--listen", "127.0.0.1", "--port", taken_port},
       "quorvane-relay: cannot listen on 127.0.0.1:" + taken_port + ": "},
      {{"--cert", cert.cert_file, "--key", cert.key_file, "--listen", "relay.example", "--port", "0"},
       "quorvane-relay: not an IP address to listen on: relay.example"},
  };
  for (const auto& c : cases) {
    testing::VeskProcess relay(c.args, {}, "", relay_binary());
    EXPECT_EQ(relay.wait_exit(), 1) << c.line;
    auto err = relay.stderr_text();
    // rfind with position 0 can match only at the very start, so this tests for a prefix. Counting
    // the newlines then makes sure that nothing else was printed.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  ::close(taken);
  std::filesystem::remove_all(dir);
}

TEST(RelayProgramTest, BadArgumentsShowTheUsage) {
  testing::VeskProcess relay({"--port", "seventy"}, {}, "", relay_binary());
  EXPECT_EQ(relay.wait_exit(), 1);
  EXPECT_NE(relay.stderr_text().find("usage: quorvane-relay --cert FILE --key FILE"), std::string::npos);
}

TEST(RelayProgramTest, ItListensAndStopsOnSigterm) {
  auto dir = std::filesystem::temp_directory_path() / ("relay_program_test_" + std::to_string(::getpid()));
  auto cert = testing::write_test_cert(dir, {"127.0.0.1"});
  ASSERT_TRUE(cert.error.empty());
  testing::VeskProcess relay(
      {"--cert", cert.cert_file, "--key", cert.key_file, "--listen", "127.0.0.1", "--port", "0", "--stun-ports", "0"},
      {}, "", relay_binary());
  // The relay prints this line when it listens, so reading it replaces a sleep and also reveals
  // the port chosen for "--port 0".
  auto line = relay.read_line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("listening on 127.0.0.1:", 0), 0u) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  RawClient c;
  ASSERT_TRUE(c.connect_tls(port, cert.cert_file));
  Key k;
  auto verdict = c.authenticate(port, k);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->type, FrameType::kAccepted);
  ::kill(relay.pid(), SIGTERM);
  EXPECT_EQ(relay.wait_exit(), 0);
  // The client is still connected when the signal arrives, so an open connection must neither hold
  // up the exit nor stay open after it.
  EXPECT_TRUE(c.closed_within(2s));
  std::filesystem::remove_all(dir);
}

// 1,000 authenticated clients that say nothing, against the real program: its resident
// memory stays far below 128 MB.
TEST(RelayProgramTest, AThousandIdleClientsFitIn128MB) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit to 4096 or to the hard limit if that is lower, and never reduces it: a
  // soft limit of 1024 under a large hard limit becomes 4096. The relay started below inherits it,
  // and it needs a descriptor for each client just as this process does.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1100) GTEST_SKIP() << "too few descriptors for 1,000 clients";

  auto dir = std::filesystem::temp_directory_path() / ("relay_memory_test_" + std::to_string(::getpid()));
  auto cert = testing::write_test_cert(dir, {"127.0.0.1"});
  ASSERT_TRUE(cert.error.empty());
  testing::VeskProcess relay(
      {"--cert", cert.cert_file, "--key", cert.key_file, "--listen", "127.0.0.1", "--port", "0", "--stun-ports", "0"},
      {}, "", relay_binary());
  auto line = relay.read_line();
  ASSERT_TRUE(line);
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  const long before_kb = relay.peak_rss_kb();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawClient>();
    // Clients 0 to 49 get 1 and clients 950 to 999 get 20, so 20 source addresses carry 50
    // connections each.
    c->source_host_byte = 1 + static_cast<std::uint32_t>(i / 50);  // under the relay's 64 per address
    ASSERT_TRUE(c->connect_tls(port, cert.cert_file)) << i;
    // A new key for each client; with a shared one, every sign-in would replace the client before
    // it.
    auto verdict = c->authenticate(port, Key());
    ASSERT_TRUE(verdict && verdict->type == FrameType::kAccepted) << i;
    clients.push_back(std::move(c));
  }
  // The peak and not the current size, so memory used briefly during the handshakes counts as
  // well.
  const long after_kb = relay.peak_rss_kb();
  std::printf("relay resident memory: %ld kB at start, %ld kB peak with 1,000 idle clients (%.1f kB each)\n", before_kb,
              after_kb, (after_kb - before_kb) / 1000.0);
#if !defined(__SANITIZE_ADDRESS__)
  // The figures are in kB, so the limit is 131,072. A build with the address sanitizer still
  // prints them but skips this check.
  EXPECT_LT(after_kb, 128 * 1024);  // the sanitizers' own bookkeeping would not fit
#endif
  ::kill(relay.pid(), SIGTERM);
  EXPECT_EQ(relay.wait_exit(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::relay
