// bench_net: the QUIC endpoint between two processes on loopback, against the kernel's
// own figures measured in the same run: a TCP ping-pong between two processes and the rate
// at which one process can push 1,200-byte UDP datagrams to another.
//
// Run without arguments. It starts copies of itself as the other side ("serve-quic",
// "serve-tcp", "sink-udp") and prints one table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"
#include "support/net_serving.h"

namespace asio = boost::asio;
using namespace quorvane;
using namespace quorvane::net;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kAlpn = "quorvane/bench/1";
// Must not be 3: answer_stream tells the two kinds of request apart by length alone, and a 3-byte
// one gets the large answer.
constexpr std::size_t kSmall = 100;
constexpr std::size_t kBig = 4 << 20;
constexpr int kRoundTrips = 2000;
constexpr int kHandshakes = 30;
constexpr int kBigAnswers = 10;
constexpr int kIdleConnections = 100;
constexpr std::size_t kDatagram = 1200;
constexpr auto kUdpBurst = std::chrono::milliseconds(1000);

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes its samples by value, so sorting leaves the caller's order alone; v must not be empty. The
// index is p * size cut to a whole number: 10 samples at 0.5 give index 5, the sixth smallest, and
// 30 at 0.99 give 29.7, so index 29, the largest. The min keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // "VmRSS:" is six characters; stol skips the blanks after it and stops at the unit. A process
    // with no such line gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A copy of this program as the other side; its first output line is returned.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string first_line;
};

// Returns only once the child has printed a line, and each role prints its port after binding, so
// the caller can connect at once. The pipe stays open in Child::out because sink-udp writes a
// second line at its end.
Child spawn(const char* self, const char* role) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl(self, self, role, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the stdio flush, so output buffered in the parent
    // before the fork is not written twice.
    _exit(127);
  }
  // While the parent held its own copy of the write end, fgets would never see end of file from a
  // child that died before printing.
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  char buf[256] = {};
  if (fgets(buf, sizeof buf, c.out) == nullptr) {
    std::fprintf(stderr, "the %s process did not start\n", role);
    std::exit(1);
  }
  c.first_line = buf;
  return c;
}

// For roles that are ended from outside. waitpid reaps the child, so no zombie is left while the
// later measurements run.
void stop(Child& c) {
  kill(c.pid, SIGTERM);
  waitpid(c.pid, nullptr, 0);
  fclose(c.out);
}

std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> s;
  randombytes_buf(s.data(), s.size());
  return s;
}

EndpointOptions loopback_options() {
  EndpointOptions o;
  o.secret_key = random_seed();
  o.alpns = {kAlpn};
  o.ipv4_address = "127.0.0.1";
  o.ipv6_address = "";
  return o;
}

// ---- the other sides ----

asio::awaitable<void> answer_stream(Stream s) {
  auto req = co_await s.recv.read_to_end(1 << 20);
  if (!req) co_return;
  // Only the length is looked at, not the bytes.
  Bytes answer(req->size() == 3 ? kBig : kSmall, 0x5a);  // "big" asks for the large answer
  auto w = co_await s.send.write_all_and_finish(answer);
  (void)w;
}

int serve_quic() {
  asio::io_context io;
  auto e = Endpoint::bind(io.get_executor(), loopback_options());
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().text.c_str());
    return 1;
  }
  auto addr = e->address();
  const auto& sa = std::get<SocketAddress>(*addr.addresses.begin());
  // 32 bytes make 64 hex digits, plus the terminating zero.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, e->id().data(), 32);
  std::printf("%u %s\n", sa.port, hex);
  // Standard output is a pipe here and so fully buffered; without the flush the line would stay in
  // this process and spawn would wait forever.
  std::fflush(stdout);
  asio::co_spawn(io, quorvane::testing::serve_endpoint(*e, answer_stream), asio::detached);
  io.run();
  return 0;
}

// Leaves sin_port at zero so that the kernel picks a free port, then reads the choice back with
// getsockname. For SOCK_STREAM the caller still has to call listen.
int listen_on_loopback(int type, std::uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Serves a single connection, echoing blocks of kSmall bytes, and returns when the client closes
// or a call fails.
int serve_tcp() {
  std::uint16_t port;
  int l = listen_on_loopback(SOCK_STREAM, &port);
  listen(l, 1);
  std::printf("%u\n", port);
  std::fflush(stdout);
  int c = accept(l, nullptr, nullptr);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[kSmall];
  for (;;) {
    std::size_t got = 0;
    // TCP keeps no message boundaries, so one read may bring only part of the 100 bytes; the echo
    // waits for the whole block.
    while (got < kSmall) {
      auto n = read(c, buf + got, kSmall - got);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    if (write(c, buf, kSmall) != static_cast<ssize_t>(kSmall)) return 0;
  }
}

int sink_udp() {
  std::uint16_t port;
  int fd = listen_on_loopback(SOCK_DGRAM, &port);
  int size = 4 << 20;
  // A request only: the kernel caps it at its configured maximum.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::printf("%u\n", port);
  std::fflush(stdout);
  char buf[2048];
  long count = 0;
  for (;;) {
    auto n = recv(fd, buf, sizeof buf, 0);
    // Data datagrams are kDatagram bytes long, so a length of 1 cannot be mistaken for one of
    // them.
    if (n == 1) break;  // the sender's end mark
    if (n > 0) ++count;
  }
  std::printf("%ld\n", count);
  std::fflush(stdout);
  return 0;
}

// ---- the measuring side ----

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  return f.get();
}

// One request on a stream of its own. Finishing the send side is what lets the server's
// read_to_end return and the answer start. The first step that fails ends the exchange with its
// error.
asio::awaitable<Result<Bytes>> exchange(Connection c, Bytes request) {
  auto s = co_await c.open_stream();
  if (!s) co_return s.error();
  auto w = co_await s->send.write_all_and_finish(request);
  if (!w) co_return w.error();
  auto r = co_await s->recv.read_to_end(8 << 20);
  co_return r;
}

struct QuicFigures {
  double handshake_median_us = 0, handshake_p99_us = 0;
  double rtt_median_us = 0, rtt_p99_us = 0;
  double big_median_ms = 0, big_mb_per_s = 0;
  long server_rss_idle_kib = 0, server_rss_busy_kib = 0;
};

// Runs on the thread that drives io. Handshakes are timed one after another, then a single
// connection carries both the small and the large exchanges, and stays open while the idle ones
// are added.
asio::awaitable<QuicFigures> measure_quic(Endpoint me, EndpointAddress peer, pid_t server) {
  QuicFigures f;
  std::vector<double> hs;
  for (int i = 0; i < kHandshakes; ++i) {
    auto t = Clock::now();
    auto c = co_await me.connect(peer, kAlpn);
    hs.push_back(us(Clock::now() - t));
    if (!c) {
      std::fprintf(stderr, "dial failed: %s\n", c.error().text.c_str());
      std::exit(1);
    }
  }
  f.handshake_median_us = percentile(hs, 0.5);
  f.handshake_p99_us = percentile(hs, 0.99);

  auto c = co_await me.connect(peer, kAlpn);
  if (!c) std::exit(1);
  Bytes small(kSmall, 0x33);
  std::vector<double> rtt;
  for (int i = 0; i < kRoundTrips + 100; ++i) {
    auto t = Clock::now();
    auto r = co_await exchange(*c, small);
    if (!r || r->size() != kSmall) std::exit(1);
    if (i >= 100) rtt.push_back(us(Clock::now() - t));  // the first 100 warm up
  }
  f.rtt_median_us = percentile(rtt, 0.5);
  f.rtt_p99_us = percentile(rtt, 0.99);

  std::vector<double> big;
  Bytes ask = {'b', 'i', 'g'};
  for (int i = 0; i < kBigAnswers; ++i) {
    auto t = Clock::now();
    auto r = co_await exchange(*c, ask);
    if (!r || r->size() != kBig) std::exit(1);
    big.push_back(us(Clock::now() - t) / 1000.0);
  }
  f.big_median_ms = percentile(big, 0.5);
  // MB here is 10^6 bytes: 4 MiB is 4.194 MB, so a median of 8 ms gives about 524 MB/s.
  f.big_mb_per_s = kBig / 1e6 / (f.big_median_ms / 1000.0);

  // Keeps a handle to each connection until the server's memory has been read. With c still held
  // as well, the table reports kIdleConnections + 1.
  std::vector<Connection> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto ic = co_await me.connect(peer, kAlpn);
    if (!ic) std::exit(1);
    idle.push_back(*ic);
  }
  f.server_rss_busy_kib = rss_kib(server);
  co_return f;
}

int measure(const char* self) {
  if (sodium_init() < 0) return 1;
  // QUIC.
  auto quic = spawn(self, "serve-quic");
  unsigned port = 0;
  char hex[65] = {};
  std::sscanf(quic.first_line.c_str(), "%u %64s", &port, hex);
  EndpointAddress peer;
  sodium_hex2bin(peer.id.data(), 32, hex, 64, nullptr, nullptr, nullptr);
  peer.addresses.insert(SocketAddress::ipv4({127, 0, 0, 1}, static_cast<std::uint16_t>(port)));
  // Read before the first dial, as the baseline for the figure with idle connections.
  long server_rss_start = rss_kib(quic.pid);

  asio::io_context io;
  // Without the guard io.run() could return before any work was posted, and run() would then wait
  // on a future nobody completes.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto me = Endpoint::bind(io.get_executor(), loopback_options());
  if (!me) return 1;
  auto q = run(io, measure_quic(*me, peer, quic.pid));
  run(io, me->close());
  // Released only after close() has finished, since that still needs the runner thread; then
  // io.run() can return and join() ends.
  guard.reset();
  runner.join();
  stop(quic);

  // TCP ping-pong.
  auto tcp = spawn(self, "serve-tcp");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(tcp.first_line)));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  int one = 1;
  // Sends each small write at once instead of holding it back for an earlier acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[kSmall] = {};
  std::vector<double> tcp_rtt;
  for (int i = 0; i < kRoundTrips + 100; ++i) {
    auto t = Clock::now();
    if (write(fd, buf, kSmall) != static_cast<ssize_t>(kSmall)) return 1;
    std::size_t got = 0;
    while (got < kSmall) {
      auto n = read(fd, buf + got, kSmall - got);
      if (n <= 0) return 1;
      got += static_cast<std::size_t>(n);
    }
    if (i >= 100) tcp_rtt.push_back(us(Clock::now() - t));
  }
  close(fd);
  stop(tcp);

  // Raw UDP datagrams.
  auto udp = spawn(self, "sink-udp");
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(udp.first_line)));
  // On a UDP socket this exchanges no packets; it only fixes the destination, so send needs no
  // address.
  connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char dgram[kDatagram] = {};
  long sent = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kUdpBurst) {
    // The clock is read once per 64 sends to keep its cost out of the loop. The burst may overrun
    // kUdpBurst, which is why the rate uses the measured time.
    for (int i = 0; i < 64; ++i) {
      if (send(u, dgram, kDatagram, 0) > 0) ++sent;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Gives the sink time to empty its receive buffer, since a full one would drop the end mark. The
  // pause lies outside the measured seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send(u, dgram, 1, 0);
  char line[64] = {};
  if (fgets(line, sizeof line, udp.out) == nullptr) return 1;
  long received = std::stol(line);
  // The sink leaves by itself after printing its count, so it is waited for without a signal.
  waitpid(udp.pid, nullptr, 0);
  fclose(udp.out);
  close(u);
  // Counts what arrived, not what was sent: 1,000,000 datagrams received in one second make 1,200
  // MB/s.
  double udp_mb_per_s = received * static_cast<double>(kDatagram) / 1e6 / seconds;

  double tcp_median = percentile(tcp_rtt, 0.5);
  std::printf("bench_net: two processes on loopback\n");
  std::printf("  QUIC handshake                      median %8.0f us   p99 %8.0f us\n", q.handshake_median_us,
              q.handshake_p99_us);
  std::printf("  QUIC 100-byte request and answer    median %8.1f us   p99 %8.1f us   (fresh stream each)\n",
              q.rtt_median_us, q.rtt_p99_us);
  std::printf("  TCP 100-byte ping-pong              median %8.1f us   p99 %8.1f us\n", tcp_median,
              percentile(tcp_rtt, 0.99));
  std::printf("  QUIC 4 MiB answer                   median %8.1f ms   %8.0f MB/s\n", q.big_median_ms, q.big_mb_per_s);
  std::printf("  UDP 1,200-byte datagrams received           %8.0f MB/s   (%ld of %ld sent, %.0f per s)\n",
              udp_mb_per_s, received, sent, received / seconds);
  std::printf("  QUIC server resident memory         at start %6ld KiB   with %d idle connections %6ld KiB\n",
              server_rss_start, kIdleConnections + 1, q.server_rss_busy_kib);
  // With medians of 60 us and 20 us the first ratio is 3.00; 524 MB/s against 1,200 MB/s gives
  // 44%.
  std::printf("  ratios: round trip %.2f x TCP (target <= 3); 4 MiB answer %.0f%% of raw UDP (target >= 40%%)\n",
              q.rtt_median_us / tcp_median, 100.0 * q.big_mb_per_s / udp_mb_per_s);
  return 0;
}

}  // namespace

// The role names must match those measure() hands to spawn; any other argument starts the
// measurement. argv[0] goes to execl, which does not search PATH, so it has to be a path that
// resolves from the current directory.
int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "serve-quic") return serve_quic();
  if (role == "serve-tcp") return serve_tcp();
  if (role == "sink-udp") return sink_udp();
  return measure(argv[0]);
}
