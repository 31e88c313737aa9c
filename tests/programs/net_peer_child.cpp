// A machine in its own process for the network layer's process tests: binds 127.0.0.1 at
// the given port with the given key, prints the port, and answers every stream with what
// it read, until it is killed.
// Usage: net_peer_child <64 hex digits of the key seed> <port>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "net/endpoint.h"
#include "support/net_serving.h"

namespace asio = boost::asio;
using namespace quorvane::net;

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) return 2;
  EndpointOptions o;
  if (sodium_hex2bin(o.secret_key.data(), 32, argv[1], 64, nullptr, nullptr, nullptr) != 0) return 2;
  o.alpns = {"quorvane/2"};
  o.ipv4_address = "127.0.0.1";
  o.ipv6_address = "";
  o.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  asio::io_context io;
  auto e = Endpoint::bind(io.get_executor(), o);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().text.c_str());
    return 1;
  }
  const auto address = e->address();
  const auto at = std::get<SocketAddress>(*address.addresses.begin());
  std::printf("%u\n", at.port);
  std::fflush(stdout);
  asio::co_spawn(io, quorvane::testing::serve_endpoint(*e, quorvane::testing::echo_stream), asio::detached);
  io.run();
  return 0;
}
