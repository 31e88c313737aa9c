// Attacks of a machine the victim follows: it answers every poll at once with records
// the victim holds already and "more", so that a follower that polls again at once and
// checks every record again spends a core on nothing.
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "../attack.h"
#include "base/task_end.h"
#include "net/endpoint.h"
#include "support/io_thread.h"
#include "support/net_serving.h"
#include "ticket/ticket.h"

namespace quorvane::bench {
namespace {

namespace asio = boost::asio;
using json::Value;
using namespace std::chrono_literals;

constexpr int kHeldRecords = 8'000;

// Every record of quorvane `m` that `source` holds, as it travels: {"s":…,"t":…}.
std::vector<std::pair<std::string, std::string>> all_records(LoopbackVesk& source, const std::string& m) {
  std::vector<std::pair<std::string, std::string>> out;
  Value after;
  for (;;) {
    Value request{{"op", "feed.read"}, {"m", m}, {"limit", 1000}};
    if (!after.is_null()) request["after"] = after;
    const Value page = source.op(request);
    if (!page.contains("result")) break;
    for (const auto& r : page["result"]["records"]) out.emplace_back(r["text"], r["sig"]);
    after = page["result"]["next"];
    if (after.is_null()) break;
  }
  return out;
}

// A followed machine answers every poll at once with the same 8,000 records, all held by
// the victim already, and "more".
AttackReport held_records_with_more(const AttackArgs& args) {
  AttackReport report;
  LoopbackVesk victim(args.dir / "victim", victim_program());
  LoopbackVesk source(args.dir / "source");
  // The records the victim will hold: written by the source, followed until all came.
  const std::string pad(20, 'x');
  for (int i = 0; i < kHeldRecords; ++i) {
    source.process.write_line(json::write(Value{{"body", Value{{"n", i}, {"pad", pad}}},
                                                {"id", "a" + std::to_string(i)},
                                                {"k", "value"},
                                                {"m", "q"},
                                                {"node", "n"},
                                                {"op", "feed.append"}}));
  }
  source.next([](const Value& l) { return l.contains("id") && l["id"] == "a" + std::to_string(kHeldRecords - 1); },
              120s);
  victim.op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", source.ticket()}});
  for (int i = 0; i < 600; ++i) {
    const Value status = victim.op(Value{{"op", "feed.status"}});
    if (status["result"]["records"] == kHeldRecords) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string answer = "{\"heads\":{},\"more\":true,\"ok\":true,\"records\":[";
  bool first = true;
  for (const auto& [text, sig] : all_records(source, "q")) {
    if (!first) answer.push_back(',');
    first = false;
    answer += "{\"s\":";
    json::write_string(answer, sig);
    answer += ",\"t\":";
    json::write_string(answer, text);
    answer.push_back('}');
  }
  answer += "]}";

  // The hostile machine: a key of its own, answering every poll with `answer`.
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
  auto shared_answer = std::make_shared<const std::string>(std::move(answer));
  auto serve = [shared_answer](net::Stream s) -> asio::awaitable<void> {
    auto poll = co_await s.recv.read_to_end(1 << 20);
    if (!poll) co_return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(shared_answer->data());
    auto written = co_await s.send.write_all_and_finish({bytes, shared_answer->size()});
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
  report.honest = std::to_string(shared_answer->size() / 1000) + " KB answers of held records with \"more\"; " + seen +
                  "; follow error \"" + status["result"]["following"]["q"]["error"].get<std::string>() + "\"";
  report.bound = "CPU < 0.1 cores";
  close_and_finish(io, *endpoint);
  return report;
}

const bool registered = [] {
  register_attack({"held-records-more",
                   "a followed machine answers every poll at once with 8,000 records held already and \"more\"",
                   held_records_with_more});
  return true;
}();

}  // namespace
}  // namespace quorvane::bench
