// The network layer against a machine in another process that is killed and restarted:
// its peers notice the loss by the idle timeout, and the restart through stateless reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "net/endpoint.h"
#include "support/endpoint_test.h"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One test drives two local endpoints against a child process that it starts, kills and starts
// again with the same key seed and port. run() blocks the test thread until a coroutine on the io
// thread is done, so the steps happen strictly in order. The first connection has to end through
// silence, the second through the restarted child's answer to packets it has no state for, and a
// third shows that the old address works again.
constexpr const char* kAlpn = "quorvane/2";

// The other machine: a net_peer_child process.
struct Peer {
  pid_t pid = -1;
  std::uint16_t port = 0;

  // Blocks until the child prints its port and a newline, or closes its output. A failed start
  // shows as port 0: a failed pipe returns the default Peer, and a failed exec exits with 127,
  // which leaves the line empty.
  static Peer start(const std::string& seed_hex, std::uint16_t port) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string program = std::string(VESK_BINARY_DIR) + "/tests/programs/net_peer_child";
      execl(program.c_str(), program.c_str(), seed_hex.c_str(), std::to_string(port).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its own write end: while it is open, a child that dies without printing
    // gives no end of file and the read below would hang.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    Peer p{pid, 0};
    if (!line.empty()) p.port = static_cast<std::uint16_t>(std::stoi(line));
    return p;
  }

  void kill_hard() {
    // kill() with -1 would signal all processes this user may signal, so a peer that was not
    // started or is already reaped stops here.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

class NetProcessTest : public quorvane::testing::EndpointTest {
 protected:
  void TearDown() override {
    close_endpoints();
    peer_.kill_hard();
    io_.finish();
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    return io_.run(std::move(op), limit, [this] { peer_.kill_hard(); });
  }
  void run(asio::awaitable<void> op) { asio::co_spawn(io_.context(), std::move(op), asio::use_future).get(); }

  Endpoint bind(std::chrono::milliseconds idle, std::chrono::milliseconds keep_alive) {
    EndpointOptions o;
    randombytes_buf(o.secret_key.data(), 32);
    o.alpns = {kAlpn};
    o.ipv4_address = "127.0.0.1";
    o.ipv6_address = "";
    o.idle_timeout = idle;
    o.keep_alive = keep_alive;
    return EndpointTest::bind(o);
  }

  static asio::awaitable<Result<Bytes>> exchange(Connection c, Bytes request) {
    auto s = co_await c.open_stream();
    if (!s) co_return s.error();
    auto w = co_await s->send.write_all_and_finish(request);
    if (!w) co_return w.error();
    auto r = co_await s->recv.read_to_end(1 << 20);
    co_return r;
  }

  Peer peer_;
};

TEST_F(NetProcessTest, KilledPeerIsNoticedByIdleTimeoutAndItsRestartByStatelessReset) {
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, seed.data(), seed.size());
  MachineId peer_id;
  std::array<std::uint8_t, 64> sk;
  // The key pair follows from the seed alone, so the id dialed below holds for both starts of the
  // child.
  crypto_sign_seed_keypair(peer_id.data(), sk.data(), seed.data());

  peer_ = Peer::start(hex, 0);
  ASSERT_NE(peer_.port, 0);
  EndpointAddress at{peer_id, {SocketAddress::ipv4({127, 0, 0, 1}, peer_.port)}};

  auto watchful = bind(800ms, 200ms);  // notices silence quickly
  auto patient = bind(60s, 0ms);       // would wait a minute
  auto c1 = run(watchful.connect(at, kAlpn));
  auto c2 = run(patient.connect(at, kAlpn));
  ASSERT_TRUE(c1.ok() && c2.ok());
  Bytes hello = {'h', 'i'};
  ASSERT_TRUE(run(exchange(*c1, hello)).ok());
  ASSERT_TRUE(run(exchange(*c2, hello)).ok());

  const std::uint16_t port = peer_.port;
  peer_.kill_hard();
  auto idle = run(c1->closed(), 10s);
  EXPECT_EQ(idle.kind, CloseReason::Kind::kIdleTimeout);

  // c2 still sends to the old port, so the new child has to listen on exactly that one.
  peer_ = Peer::start(hex, port);
  ASSERT_EQ(peer_.port, port);
  auto lost = run(exchange(*c2, hello), 10s);
  EXPECT_FALSE(lost.ok());
  auto reset = run(c2->closed(), 10s);
  EXPECT_EQ(reset.kind, CloseReason::Kind::kStatelessReset);

  auto fresh = run(patient.connect(at, kAlpn));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  auto answer = run(exchange(*fresh, hello));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, hello);
}

}  // namespace
}  // namespace quorvane::net
