// Attack of a machine the victim follows: it writes without end into the followed
// quorvane, records of 100 KB in one well-signed chain, and serves them as fast as the
// victim polls. The follow's quota decides how fast the victim's disk fills.
#include <sodium.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "../attack.h"
#include "base/task_end.h"
#include "base/hex.h"
#include "net/endpoint.h"
#include "support/io_thread.h"
#include "support/net_serving.h"
#include "ticket/ticket.h"

namespace quorvane::bench {
namespace {

namespace asio = boost::asio;
using json::Value;
using namespace std::chrono_literals;

// The writer's endless chain of quorvane "q": record n is made again whenever asked, so
// only the ids are kept.
struct EndlessChain {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::string by, pad = std::string(100'000, 'x');
  std::mutex mu;
  std::map<std::int64_t, std::string> ids{{0, ""}};

  // Record `seq` as it travels, {"s":…,"t":…}, appended to `out`; needs seq - 1 made.
  void write(std::int64_t seq, std::string& out) {
    std::string prev;
    {
      std::lock_guard lock(mu);
      prev = ids.at(seq - 1);
    }
    const std::string text = json::write(Value{{"at", 1'700'000'000.5},
                                               {"body", Value{{"pad", pad}}},
                                               {"by", by},
                                               {"k", "value"},
                                               {"m", "q"},
                                               {"node", "n"},
                                               {"prev", prev},
                                               {"seq", seq},
                                               {"v", 1}});
    const std::string message = "quorvane/record/1\n" + text;
    std::array<std::uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         sk.data());
    std::array<std::uint8_t, 32> id;
    crypto_hash_sha256(id.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    {
      std::lock_guard lock(mu);
      ids[seq] = hex_lower(id);
    }
    out += "{\"s\":";
    json::write_string(out, hex_lower(sig));
    out += ",\"t\":";
    json::write_string(out, text);
    out.push_back('}');
  }
};

AttackReport endless_writer(const AttackArgs& args) {
  AttackReport report;
  LoopbackVesk victim(args.dir / "victim", victim_program());
  auto chain = std::make_shared<EndlessChain>();
  crypto_sign_keypair(chain->pk.data(), chain->sk.data());
  chain->by = hex_lower(chain->pk);

  testing::IoThread io;
  io.start();
  net::EndpointOptions options;
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  std::copy(seed.begin(), seed.end(), options.secret_key.begin());
  options.alpns = {"quorvane/feed/1"};
  options.ipv4_address = "127.0.0.1";
  options.ipv6_address = "";
  auto endpoint = net::Endpoint::bind(io.get_executor(), options);
  if (!endpoint) {
    report.honest = "the hostile machine could not bind: " + endpoint.error().text;
    return report;
  }
  // Every poll gets the next 30 records after what the victim holds, and "more".
  auto serve = [chain](net::Stream s) -> asio::awaitable<void> {
    auto poll = co_await s.recv.read_to_end(1 << 20);
    if (!poll) co_return;
    auto value = json::read(std::string_view(reinterpret_cast<const char*>(poll->data()), poll->size()));
    std::int64_t have = 0;
    if (value && value->is_object() && value->contains("have") && (*value)["have"].contains(chain->by)) {
      have = (*value)["have"][chain->by].get<std::int64_t>();
    }
    std::string answer = "{\"heads\":{},\"more\":true,\"ok\":true,\"records\":[";
    for (std::int64_t seq = have + 1; seq <= have + 30; ++seq) {
      if (seq > have + 1) answer.push_back(',');
      chain->write(seq, answer);
    }
    answer += "]}";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
    auto written = co_await s.send.write_all_and_finish({bytes, answer.size()});
    (void)written;
  };
  asio::co_spawn(io.context(), testing::serve_endpoint(*endpoint, serve), task_end("the hostile machine"));
  const std::string hostile = testing::loopback_ticket(write_ticket(endpoint->address()));

  Watch watch(victim.process.pid());
  victim.op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", hostile}});
  std::this_thread::sleep_for(args.press);
  std::string seen;
  report.honest_served = honest_send(args.dir / "honest", victim.ticket(), 10, seen);
  watch.stop(report);
  const Value status = victim.op(Value{{"op", "feed.status"}});
  report.rss_after_kb = rss_kb(victim.process.pid());
  std::error_code ec;
  std::uintmax_t disk = 0;
  for (const auto& f : std::filesystem::directory_iterator(args.dir / "victim", ec)) {
    if (f.path().filename().string().rfind("feeds.sqlite", 0) == 0) disk += f.file_size(ec);
  }
  const Value& follow = status["result"]["following"]["q"];
  report.honest = std::to_string(follow["got"].get<std::int64_t>()) + " records of 100 KB taken in " +
                  std::to_string(args.press.count()) + " s, store " + std::to_string(disk / (1024 * 1024)) + " MiB; " +
                  seen + "; follow error \"" + follow["error"].get<std::string>() + "\"";
  report.bound = "64 MiB of records a minute";
  close_and_finish(io, *endpoint);
  return report;
}

const bool registered = [] {
  register_attack({"endless-writer",
                   "a followed machine writes 100 KB records without end into the followed quorvane and serves them",
                   endless_writer});
  return true;
}();

}  // namespace
}  // namespace quorvane::bench
