// A machine for the direct-path lab tests, run inside a NAT lab host. It binds an endpoint
// with the lab's relay as its home relay and prints JSON lines on stdout:
//   {"event":"ready","id":HEX,"addresses":["ip:port",...]}  once the relay has accepted it
//   {"event":"connected","ms":N}                               dialer: the dial got through
//   {"event":"path","ms":N,"direct":B,"address":S,"failure":S} each change of the path
//   {"event":"done","ok":N,"failed":N,"direct":B,"error":S}    dialer: after the transfer
// "ms" counts from the start of the dial. Log events of the network layer go to stderr.
//
// Usage: punch_peer --relay URL --ca FILE (--listen | --dial HEX [--direct ip:port]...)
//                   [--seconds N] [--chunk BYTES] [--longest-retry MS]
// The listener answers every stream with what it carried, until killed. The dialer sends
// chunks of patterned bytes one stream after another for N seconds, checks each echo, and
// exits.
#include <arpa/inet.h>
#include <sodium.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "support/net_serving.h"

namespace asio = boost::asio;
using namespace quorvane::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlpn = "quorvane/punch-test";

struct Args {
  std::string relay, ca, dial;
  std::vector<std::string> direct;
  bool listen = false;
  int seconds = 5;
  std::size_t chunk = 64 * 1024;
  int longest_retry_ms = 0;
};

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string address_text(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family == SocketAddress::Family::kIpv4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(a.port);
}

std::optional<SocketAddress> parse_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 4> b{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), b.data()) != 1) return std::nullopt;
  return SocketAddress::ipv4(b, static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

long since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Watch {
  bool done = false;
  bool direct = false;
};

// Prints the connection's path whenever it changes, until `w->done`.
asio::awaitable<void> watch_path(Connection c, Clock::time_point start, std::shared_ptr<Watch> w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string last;
  while (!w->done) {
    auto s = co_await c.path_status();
    if (!s) break;
    const std::string now = std::string(s->direct ? "d" : "r") + s->address;
    if (now != last) {
      last = now;
      w->direct = s->direct;
      print_line("{\"event\":\"path\",\"ms\":" + std::to_string(since(start)) +
                 ",\"direct\":" + (s->direct ? "true" : "false") + ",\"address\":" + json_text(s->address) +
                 ",\"failure\":" + json_text(s->last_punch_failure) + "}");
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> dial(Endpoint e, Args args) {
  EndpointAddress to;
  if (args.dial.size() != 64 ||
      sodium_hex2bin(to.id.data(), 32, args.dial.c_str(), 64, nullptr, nullptr, nullptr) != 0) {
    print_line("{\"event\":\"done\",\"ok\":0,\"failed\":0,\"direct\":false,\"error\":\"bad id\"}");
    co_return;
  }
  to.addresses.insert(RelayUrl{args.relay});
  for (const auto& d : args.direct) {
    if (auto a = parse_address(d)) to.addresses.insert(*a);
  }
  const auto start = Clock::now();
  auto c = co_await e.connect(to, kAlpn);
  if (!c) {
    print_line("{\"event\":\"done\",\"ok\":0,\"failed\":1,\"direct\":false,\"error\":" + json_text(c.error().text) +
               "}");
    co_return;
  }
  print_line("{\"event\":\"connected\",\"ms\":" + std::to_string(since(start)) + "}");
  auto watch = std::make_shared<Watch>();
  asio::co_spawn(co_await asio::this_coro::executor, watch_path(*c, start, watch), asio::detached);

  int ok = 0, failed = 0;
  std::string error;
  std::vector<std::uint8_t> chunk(args.chunk);
  const auto end = Clock::now() + std::chrono::seconds(args.seconds);
  for (int n = 0; Clock::now() < end; ++n) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + n);
    auto s = co_await c->open_stream();
    if (!s) {
      ++failed, error = s.error().text;
      break;
    }
    auto w = co_await s->send.write_all_and_finish(chunk);
    auto r = co_await s->recv.read_to_end(chunk.size() + 1);
    if (!w || !r || *r != chunk) {
      ++failed;
      error = !w ? w.error().text : !r ? r.error().text : "the echo differs";
      continue;
    }
    ++ok;
  }
  // Lets the watcher see the last path.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await t.async_wait(asio::use_awaitable);
  watch->done = true;
  print_line("{\"event\":\"done\",\"ok\":" + std::to_string(ok) + ",\"failed\":" + std::to_string(failed) +
             ",\"direct\":" + (watch->direct ? "true" : "false") + ",\"error\":" + json_text(error) + "}");
  c->close(0, "done");
  co_await e.close();
}

asio::awaitable<void> start(Endpoint e, Args args, asio::io_context& io) {
  co_await e.wait_online();
  std::string list;
  for (const auto& a : e.address().addresses) {
    if (const auto* sa = std::get_if<SocketAddress>(&a))
      list += (list.empty() ? "\"" : ",\"") + address_text(*sa) + "\"";
  }
  char id[65];
  sodium_bin2hex(id, sizeof id, e.id().data(), e.id().size());
  print_line(std::string("{\"event\":\"ready\",\"id\":\"") + id + "\",\"addresses\":[" + list + "]}");
  if (args.listen) {
    co_await quorvane::testing::serve_endpoint(e, quorvane::testing::echo_stream);
  } else {
    co_await dial(e, args);
    io.stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--relay")
      args.relay = next();
    else if (a == "--ca")
      args.ca = next();
    else if (a == "--listen")
      args.listen = true;
    else if (a == "--dial")
      args.dial = next();
    else if (a == "--direct")
      args.direct.push_back(next());
    else if (a == "--seconds")
      args.seconds = std::stoi(next());
    else if (a == "--chunk")
      args.chunk = static_cast<std::size_t>(std::stoul(next()));
    else if (a == "--longest-retry")
      args.longest_retry_ms = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // stdout carries the JSON lines: log events go to stderr.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("punch_peer"));
  spdlog::cfg::load_env_levels();

  EndpointOptions o;
  randombytes_buf(o.secret_key.data(), o.secret_key.size());
  o.alpns = {kAlpn};
  o.ipv6_address = "";
  o.relay.relays = {RelayUrl{args.relay}};
  o.relay.ca_file = args.ca;
  if (args.longest_retry_ms > 0) o.direct.longest_retry = std::chrono::milliseconds(args.longest_retry_ms);
  asio::io_context io;
  auto e = Endpoint::bind(io.get_executor(), o);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().text.c_str());
    return 1;
  }
  asio::co_spawn(io, start(*e, args, io), asio::detached);
  io.run();
  return 0;
}
