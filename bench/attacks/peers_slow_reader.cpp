// A machine that opens a tiny flow-control window and never reads: the victim's core
// sends to it with "timeout":5 (the request cannot be written), then to a healthy machine.
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>

#include "../attack.h"
#include "base/task_end.h"
#include "net/endpoint.h"
#include "support/io_thread.h"
#include "ticket/ticket.h"

namespace quorvane::bench {
namespace {

using json::Value;
using namespace std::chrono_literals;
namespace asio = boost::asio;

AttackReport slow_reader(const AttackArgs& args) {
  AttackReport report;
  LoopbackVesk victim(args.dir / "victim", victim_program());
  LoopbackVesk healthy(args.dir / "healthy");
  Watch watch(victim.process.pid());

  // The hostile machine: windows of 16 bytes per stream, 1 KiB per connection.
  quorvane::testing::IoThread io;
  io.start();
  net::EndpointOptions options;
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> id{};
  crypto_sign_keypair(id.data(), secret.data());
  std::copy(secret.begin(), secret.begin() + 32, options.secret_key.begin());
  options.alpns = {"quorvane/2"};
  options.ipv4_address = "127.0.0.1";
  options.ipv6_address = "";
  options.stream_window = options.max_stream_window = 16;
  options.connection_window = options.max_connection_window = 1024;
  auto hostile = net::Endpoint::bind(io.get_executor(), options);
  if (!hostile) return report;
  asio::co_spawn(
      io.context(),
      [ep = *hostile]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto connection = co_await ep.accept();
          if (!connection) co_return;
          // The executor is fetched in a statement of its own: no co_await in the same
          // expression as the lambda, a temporary with a destructor (HACKING.md, GCC 12).
          const auto executor = co_await asio::this_coro::executor;
          asio::co_spawn(
              executor,
              [c = *connection]() mutable -> asio::awaitable<void> {
                std::vector<net::Stream> held;  // accepted, never read
                for (;;) {
                  auto stream = co_await c.accept_stream();
                  if (!stream) co_return;
                  held.push_back(std::move(*stream));
                }
              },
              task_end("a hostile connection"));
        }
      },
      task_end("the hostile machine"));
  net::EndpointAddress address = hostile->address();
  std::erase_if(address.addresses, [](const net::TransportAddress& a) {
    const auto* ip = std::get_if<net::SocketAddress>(&a);
    return !ip || ip->bytes[0] != 127;
  });
  const std::string hostile_ticket = write_ticket(address);

  // Sends of 64 KB to the hostile machine with "timeout":5, each followed by one to the
  // healthy machine.
  const auto until = std::chrono::steady_clock::now() + args.press;
  long worst_hostile_ms = 0, worst_healthy_ms = 0;
  int sends = 0, unanswered = 0, failed = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto start = std::chrono::steady_clock::now();
    const Value stuck = victim.op(
        Value{{"op", "send"}, {"ticket", hostile_ticket}, {"body", std::string(64 * 1024, 'x')}, {"timeout", 5}});
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    worst_hostile_ms = std::max<long>(worst_hostile_ms, ms());
    if (!stuck.is_object()) ++unanswered;
    start = std::chrono::steady_clock::now();
    const Value answer = victim.op(Value{{"op", "send"}, {"ticket", healthy.ticket()}, {"body", 1}, {"timeout", 5}});
    worst_healthy_ms = std::max<long>(worst_healthy_ms, ms());
    if (!answer.is_object() || !answer.contains("result")) ++failed;
    ++sends;
  }
  watch.stop(report);
  report.rss_after_kb = rss_kb(victim.process.pid());
  io.stop();
  report.honest_served = unanswered == 0 && failed == 0 && worst_hostile_ms < 8000;
  report.honest = std::to_string(sends) + " sends to the hostile machine, " + std::to_string(unanswered) +
                  " unanswered within 20 s, slowest answer " + std::to_string(worst_hostile_ms) +
                  " ms; sends to a healthy machine " + std::to_string(failed) + " failed, slowest " +
                  std::to_string(worst_healthy_ms) + " ms";
  report.bound = "a send with \"timeout\":5 answered within 8 s";
  return report;
}

const bool registered = register_attack(
    {"slow-reader", "a machine opens a 16-byte window and never reads the sends of the victim's core", slow_reader});

}  // namespace
}  // namespace quorvane::bench
