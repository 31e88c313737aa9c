// Vesk machines in a NAT lab, as the benchmarks that run them there need them: tickets cut
// down to some of their addresses, a feed filled on one machine and followed from another,
// and taking the lab down when the benchmark is interrupted.
#pragma once

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include "baselines.h"
#include "support/nat_lab.h"
#include "support/test_core.h"
#include "ticket/ticket.h"

namespace quorvane::bench {

inline std::string binary(const char* path) { return std::string(VESK_BINARY_DIR) + path; }

// The ticket with only the addresses `keep` accepts.
template <class Keep>
std::string ticket_with(const std::string& text, Keep keep) {
  auto address = quorvane::read_ticket(text);
  quorvane::net::EndpointAddress only{address->id, {}};
  for (const auto& a : address->addresses) {
    if (keep(a)) only.addresses.insert(a);
  }
  return quorvane::write_ticket(only);
}

// The ticket with only its relay URLs.
inline std::string relay_only(const std::string& text) {
  return ticket_with(text, [](const quorvane::net::TransportAddress& t) {
    return std::holds_alternative<quorvane::net::RelayUrl>(t);
  });
}

// Appends `count` records to feed `m` on `writer`, all written before any answer is read.
inline void append_records(testing::TestCore& writer, const std::string& m, int count) {
  using json::Value;
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    lines += json::write(Value{{"body", {{"title", "an entry of about three hundred bytes"}, {"n", i}}},
                               {"id", "app" + m + std::to_string(i)},
                               {"k", "value"},
                               {"m", m},
                               {"node", "n"},
                               {"op", "feed.append"}});
    lines += '\n';
  }
  writer.process.write(lines);
  const std::string last = "app" + m + std::to_string(count);
  writer.next([&](const Value& l) { return l.contains("id") && l["id"] == last; }, std::chrono::seconds(300));
  std::lock_guard lock(writer.mu);
  writer.kept.clear();
}

// Seconds until `a`, following feed `m` of `writer` at `ticket`, holds all `count` records;
// -1 when it did not within ten minutes.
inline double follow_seconds(testing::TestCore& a, const testing::TestCore& writer, const std::string& m,
                             const std::string& ticket, int count) {
  using json::Value;
  const auto start = Clock::now();
  a.op(Value{{"op", "feed.follow"}, {"m", m}, {"ticket", ticket}});
  const std::string feed = writer.id() + ":" + m;
  const Value last = a.next(
      [&](const Value& l) {
        return l.contains("op") && l["op"] == "feed.new" && l["feeds"].contains(feed) && l["feeds"][feed] == count;
      },
      std::chrono::seconds(600));
  if (last.is_null()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lab to take down when the benchmark is interrupted, so no namespace or process of
// it outlives the run.
inline std::string& lab_to_take_down() {
  static std::string command;
  return command;
}
extern "C" inline void take_lab_down(int) {
  if (!lab_to_take_down().empty()) (void)std::system(lab_to_take_down().c_str());
  std::_Exit(1);
}
inline void take_down_on_interrupt(const testing::NatLab& lab) {
  lab_to_take_down() = testing::natlab_tool() + " down " + lab.name() + " --kill >/dev/null 2>&1";
  std::signal(SIGINT, take_lab_down);
  std::signal(SIGTERM, take_lab_down);
}

}  // namespace quorvane::bench
