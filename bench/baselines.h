// Baselines that the vesk's benchmarks measure in the same run: a TCP ping-pong between
// two processes on loopback, the bare QUIC endpoint's request/answer round trip, and the
// cost of signing and verifying a body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/endpoint.h"
#include "support/net_serving.h"

namespace quorvane::bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Round trips (µs) of `size` bytes each way between this process and a forked echo
// server over TCP on loopback. Call before starting threads.
inline std::vector<double> tcp_round_trips(int n, std::size_t size) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int one = 1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int c = ::accept(listener, nullptr, nullptr);
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(size);
    for (;;) {
      std::size_t got = 0;
      while (got < size) {
        const ssize_t r = ::read(c, buf.data() + got, size - got);
        if (r <= 0) ::_exit(0);
        got += static_cast<std::size_t>(r);
      }
      if (::write(c, buf.data(), size) != static_cast<ssize_t>(size)) ::_exit(0);
    }
  }
  ::close(listener);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buf(size, 'x');
  std::vector<double> rtt;
  for (int i = 0; i < n + n / 10; ++i) {
    const auto start = Clock::now();
    if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) break;
    std::size_t got = 0;
    while (got < size) {
      const ssize_t r = ::read(fd, buf.data() + got, size - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (i >= n / 10) rtt.push_back(micros(Clock::now() - start));  // the first tenth warms up
  }
  ::close(fd);
  ::waitpid(child, nullptr, 0);
  return rtt;
}

// Round trips (µs) of `size` bytes each way on a fresh stream of an open connection
// between two endpoints of this process, each on its own thread.
inline std::vector<double> endpoint_round_trips(int n, std::size_t size) {
  namespace asio = boost::asio;
  asio::io_context server_io, client_io;
  auto options = [](std::uint8_t k) {
    net::EndpointOptions o;
    o.secret_key = {k};
    o.alpns = {"quorvane/bench/1"};
    o.ipv4_address = "127.0.0.1";
    o.ipv6_address = "";
    return o;
  };
  auto server = *net::Endpoint::bind(server_io.get_executor(), options(1));
  auto client = *net::Endpoint::bind(client_io.get_executor(), options(2));
  asio::co_spawn(server_io, testing::serve_endpoint(server, testing::echo_stream), asio::detached);
  std::promise<std::vector<double>> done;
  asio::co_spawn(
      client_io,
      [&]() -> asio::awaitable<void> {
        std::vector<double> rtt;
        auto conn = co_await client.connect(server.address(), "quorvane/bench/1");
        if (!conn) {
          done.set_value(rtt);
          co_return;
        }
        const std::vector<std::uint8_t> body(size, 'x');
        for (int i = 0; i < n + n / 10; ++i) {
          const auto start = Clock::now();
          auto s = co_await conn->open_stream();
          if (!s) break;
          if (!co_await s->send.write_all(body) || !co_await s->send.finish()) break;
          auto answer = co_await s->recv.read_to_end(1 << 20);
          if (!answer) break;
          if (i >= n / 10) rtt.push_back(micros(Clock::now() - start));
        }
        done.set_value(rtt);
      },
      asio::detached);
  std::thread server_thread([&] { server_io.run(); });
  std::thread client_thread([&] { client_io.run(); });
  auto rtt = done.get_future().get();
  server_io.stop();
  client_io.stop();
  server_thread.join();
  client_thread.join();
  return rtt;
}

// Seconds to sign and to verify a body of `size` bytes with libsodium.
inline std::pair<double, double> sign_and_verify_seconds(std::size_t size) {
  if (sodium_init() < 0) return {0, 0};
  std::array<unsigned char, 32> pk;
  std::array<unsigned char, 64> sk, sig;
  crypto_sign_keypair(pk.data(), sk.data());
  const std::string body(size, 'x');
  constexpr int kCalls = 3000;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         sk.data());
  }
  const double sign = std::chrono::duration<double>(Clock::now() - start).count() / kCalls;
  start = Clock::now();
  int ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    ok += crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                      pk.data()) == 0;
  }
  const double verify = std::chrono::duration<double>(Clock::now() - start).count() / kCalls;
  return {sign, verify + (ok == kCalls ? 0 : 1)};
}

}  // namespace quorvane::bench
