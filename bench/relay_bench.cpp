// The relay in a NAT lab (network namespaces; needs root): machine A behind one NAT,
// machine B behind another, both reaching each other only through the relay on the
// public segment, and machine D on the public segment itself, which A reaches directly.
// Prints, in one run: the round trip of a "send" through the relay next to a direct one;
// a 20,000-record feed followed through the relay next to directly; the relay's CPU
// seconds per MB it sent; its resident memory with 1,000 idle authenticated clients; and
// its memory with 100,000 address records published, and the round trip of a lookup
// (found and not found) beside that of a "send" through the same relay.
//
// `bench_relay --idle-clients N URL CA` is the helper that holds N relay clients open,
// and `bench_relay --directory N URL CA ID` the one that publishes N records (each from
// a machine of its own) and then times lookups of ID (the benchmark runs both inside the
// lab).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sodium.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lab_machines.h"
#include "net/address_lookup.h"
#include "net/address_record.h"
#include "net/relay_client.h"
#include "support/lab_relay.h"

namespace {

namespace fs = std::filesystem;
using quorvane::json::Value;
using quorvane::testing::NatLab;
using quorvane::testing::TestCore;
using quorvane::testing::VeskProcess;
using namespace quorvane::bench;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 300;
int kRecords = 20'000;  // the first argument may give another
constexpr int kIdleClients = 1'000;
int kDirectoryRecords = 100'000;  // the second argument may give another
const std::string& kRelayUrl = quorvane::testing::kLabRelayUrl;

// Median and p99 of `count` sends from `a` (the other core answers by itself).
std::pair<double, double> send_round_trips(TestCore& a, const std::string& ticket, int count) {
  std::vector<double> rtt;
  for (int i = -20; i < count; ++i) {
    const std::string id = "s" + std::to_string(i) + ticket.substr(10, 6);
    const auto start = Clock::now();
    a.process.write_line(
        quorvane::json::write(Value{{"body", std::string(100, 'x')}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
    const Value answer = a.next([&](const Value& l) { return l.contains("id") && l["id"] == id; }, 30s);
    if (!answer.contains("result")) {
      std::fprintf(stderr, "a send failed: %s\n", quorvane::json::write(answer).c_str());
      return {-1, -1};
    }
    if (i >= 0) rtt.push_back(micros(Clock::now() - start));
  }
  return {percentile(rtt, 0.5), percentile(rtt, 0.99)};
}

long proc_field(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// CPU seconds `pid` has run (the scheduler's count, in nanoseconds).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// Bytes sent by every interface of `pid`'s network namespace but loopback.
double bytes_sent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") != std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    double v = 0;
    for (int i = 0; i < 9 && fields >> v; ++i) {
    }
    total += v;  // the ninth number: bytes transmitted
  }
  return total;
}

// Holds `count` authenticated relay clients open until standard input ends.
int idle_clients(int count, const std::string& url, const std::string& ca) {
  using namespace quorvane::net;
  boost::asio::io_context io;
  const detail::Strand strand = boost::asio::make_strand(io.get_executor());
  auto trust = detail::RelayTrust::load(ca);
  if (!trust) {
    std::fprintf(stderr, "%s\n", trust.error().text.c_str());
    return 1;
  }
  RelaySettings settings;
  settings.ca_file = ca;
  int online = 0;
  std::vector<std::shared_ptr<detail::RelayClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto identity = std::make_shared<detail::RelayIdentity>();
    crypto_sign_keypair(identity->id.data(), identity->secret.data());
    detail::RelayClient::Events events;
    events.online = [&online, count](bool up) {
      online += up ? 1 : -1;
      if (up && online == count) {
        std::printf("online %d\n", online);
        std::fflush(stdout);
      }
    };
    clients.push_back(
        detail::RelayClient::create(strand, RelayUrl{url}, settings, identity, *trust, "", std::move(events)));
    clients.back()->start();
  }
  std::thread stop([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    boost::asio::post(strand, [&] {
      for (auto& c : clients) c->close();
      io.stop();
    });
  });
  io.run();
  stop.join();
  return 0;
}

// Publishes `count` address records, each from a machine of its own (a relay takes a
// record only from the machine it names), 64 connections at a time; prints
// "published N". Then one more client times lookups of `target` (found) and of an id
// nobody published, and prints their medians.
int directory(int count, const std::string& url, const std::string& ca, const std::string& target_hex) {
  using namespace quorvane::net;
  boost::asio::io_context io;
  const detail::Strand strand = boost::asio::make_strand(io.get_executor());
  auto trust = detail::RelayTrust::load(ca);
  if (!trust) {
    std::fprintf(stderr, "%s\n", trust.error().text.c_str());
    return 1;
  }
  MachineId target{};
  for (std::size_t i = 0; i < target.size() && 2 * i + 1 < target_hex.size(); ++i) {
    target[i] = static_cast<std::uint8_t>(std::stoi(target_hex.substr(2 * i, 2), nullptr, 16));
  }
  RelaySettings settings;
  settings.ca_file = ca;
  int next = 0, done = 0, inflight = 0;
  std::function<void()> launch;
  std::function<void()> time_lookups;
  launch = [&] {
    while (inflight < 64 && next < count) {
      ++next;
      ++inflight;
      auto identity = std::make_shared<detail::RelayIdentity>();
      crypto_sign_keypair(identity->id.data(), identity->secret.data());
      AddressRecord record;
      record.id = identity->id;
      record.seq = detail::unix_microseconds();
      record.expiry = detail::unix_seconds() + 3600;
      record.home_relay = url;
      record.direct = {SocketAddress::ipv4({10, 0, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next)}, 4433),
                       SocketAddress::ipv4({203, 0, 113, static_cast<std::uint8_t>(next)}, 50000)};
      auto bytes = write_address_record(record, identity->secret);
      auto holder = std::make_shared<std::shared_ptr<detail::RelayClient>>();
      detail::RelayClient::Events events;
      events.online = [holder, id = identity->id](bool up) {
        if (up && *holder) (*holder)->lookup(id);  // answered once the publish before it is taken
      };
      events.lookup_answer = [&, holder, id = identity->id](const MachineId& got, std::span<const std::uint8_t> r) {
        if (got != id || r.empty() || !*holder) return;
        boost::asio::post(strand, [c = std::move(*holder)] { c->close(); });
        holder->reset();
        --inflight;
        if (++done % 10'000 == 0) std::fprintf(stderr, "%d records published\n", done);
        if (done == count) {
          std::printf("published %d\n", done);
          std::fflush(stdout);
          time_lookups();
        } else {
          launch();
        }
      };
      *holder = detail::RelayClient::create(strand, RelayUrl{url}, settings, identity, *trust, "", std::move(events));
      (*holder)->publish(*bytes);
      (*holder)->start();
    }
  };
  // One client, lookups one after another: 25 of the target, then 25 of an unknown id
  // (within the relay's burst of 60 lookups for one client; it leaves more unanswered).
  auto identity = std::make_shared<detail::RelayIdentity>();
  crypto_sign_keypair(identity->id.data(), identity->secret.data());
  std::shared_ptr<detail::RelayClient> asker;
  std::vector<double> found, not_found;
  MachineId unknown{};
  randombytes_buf(unknown.data(), unknown.size());
  quorvane::bench::Clock::time_point asked_at;
  auto ask = [&] {
    asked_at = quorvane::bench::Clock::now();
    asker->lookup(found.size() < 25 ? target : unknown);
  };
  time_lookups = [&] {
    detail::RelayClient::Events events;
    events.online = [&](bool up) {
      if (up) ask();
    };
    events.lookup_answer = [&](const MachineId&, std::span<const std::uint8_t> r) {
      const bool of_target = found.size() < 25;
      if (of_target && r.empty()) std::fprintf(stderr, "the target was not found\n");
      (of_target ? found : not_found).push_back(micros(quorvane::bench::Clock::now() - asked_at));
      if (not_found.size() < 25) return ask();
      std::printf("lookup round trip: %.1f us median found, %.1f us median not found\n", percentile(found, 0.5),
                  percentile(not_found, 0.5));
      std::fflush(stdout);
      asker->close();
    };
    asker = detail::RelayClient::create(strand, RelayUrl{url}, settings, identity, *trust, "", std::move(events));
    asker->start();
  };
  boost::asio::post(strand, [&] { launch(); });
  std::thread stop([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    boost::asio::post(strand, [&] {
      if (asker) asker->close();
      io.stop();
    });
  });
  io.run();
  stop.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--idle-clients") return idle_clients(std::atoi(argv[2]), argv[3], argv[4]);
  if (argc == 6 && std::string(argv[1]) == "--directory") {
    return directory(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) kRecords = std::atoi(argv[1]);
  if (argc > 2) kDirectoryRecords = std::atoi(argv[2]);
  if (const auto why = NatLab::unavailable(); !why.empty()) {
    std::printf("bench_relay skipped: %s\n", why.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/vesk-bench-relay-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const auto cert = quorvane::testing::write_test_cert(dir / "cert", {NatLab::kRelayAddress});
  // Symmetric NATs on both sides: no direct path can be punched between A and B, so
  // their traffic stays on the relay for the whole run.
  NatLab lab({.nat_a = "symmetric", .nat_b = "symmetric"});
  if (!lab.ok()) {
    std::fprintf(stderr, "the NAT lab did not come up\n");
    return 1;
  }
  take_down_on_interrupt(lab);
  std::string failure;
  const auto relay = quorvane::testing::start_lab_relay(
      lab, cert, {"--max-connections-per-ip", std::to_string(kIdleClients + 100)}, &failure);
  if (!relay) {
    std::fprintf(stderr, "the relay did not start: %s\n", failure.c_str());
    return 1;
  }
  const auto relayed = quorvane::testing::lab_relay_env(cert);
  auto start_in = [&](const char* host, const char* name, const std::map<std::string, std::string>& env) {
    auto c = lab.in(host, quorvane::testing::vesk_binary(), {(dir / name).string()});
    return std::make_unique<TestCore>(c.args, env, c.program, 30s);
  };
  auto a = start_in("A", "a", relayed);
  auto b = start_in("B", "b", relayed);
  auto d = start_in("R", "d", {{"QUORVANE_VESK_RELAY", "0"}});
  b->answer_requests = true;
  d->answer_requests = true;
  const std::string via_relay = relay_only(b->ready_ticket());
  const std::string direct = ticket_with(d->ready_ticket(), [](const quorvane::net::TransportAddress& t) {
    const auto* ip = std::get_if<quorvane::net::SocketAddress>(&t);
    return ip && ip->bytes[0] == 198 && ip->bytes[1] == 18 && ip->bytes[3] == 10;
  });

  const auto [relay_median, relay_p99] = send_round_trips(*a, via_relay, kRoundTrips);
  const auto [direct_median, direct_p99] = send_round_trips(*a, direct, kRoundTrips);
  std::printf("send round trip, direct (A to D on the public segment): %8.1f us median, %8.1f us p99\n", direct_median,
              direct_p99);
  std::printf("send round trip, through the relay (A to B):            %8.1f us median, %8.1f us p99\n", relay_median,
              relay_p99);
  std::printf("  target: relayed <= 2 x direct = %.1f us: %s\n", 2 * direct_median,
              relay_median > 0 && relay_median <= 2 * direct_median ? "met" : "NOT met");

  std::fprintf(stderr, "appending %d records on B and on D\n", kRecords);
  append_records(*b, "q", kRecords);
  append_records(*d, "r", kRecords);
  std::fprintf(stderr, "following B through the relay\n");
  const double cpu_before = cpu_seconds(relay->pid()), sent_before = bytes_sent(relay->pid());
  const double relayed_s = follow_seconds(*a, *b, "q", via_relay, kRecords);
  const double cpu = cpu_seconds(relay->pid()) - cpu_before;
  const double mb = (bytes_sent(relay->pid()) - sent_before) / 1e6;
  std::fprintf(stderr, "following D directly\n");
  const double direct_s = follow_seconds(*a, *d, "r", direct, kRecords);
  std::printf("replication of %d records, direct:          %7.2f s, %8.0f records/s\n", kRecords, direct_s,
              kRecords / direct_s);
  std::printf("replication of %d records, through the relay: %5.2f s, %8.0f records/s\n", kRecords, relayed_s,
              kRecords / relayed_s);
  std::printf("  target: relayed >= 50%% of direct: %.0f%%: %s\n", 100 * direct_s / relayed_s,
              relayed_s > 0 && direct_s / relayed_s >= 0.5 ? "met" : "NOT met");
  std::printf("relay CPU per MB sent: %.4f s (%.3f CPU s for %.1f MB)\n", cpu / mb, cpu, mb);

  const long rss_before = proc_field(relay->pid(), "status", "VmRSS:");
  auto ic = lab.in("A", argv[0], {"--idle-clients", std::to_string(kIdleClients), kRelayUrl, cert.cert_file});
  VeskProcess idle(ic.args, {}, "", ic.program);
  const auto online = idle.read_line(120s);
  std::this_thread::sleep_for(1s);
  const long rss = proc_field(relay->pid(), "status", "VmRSS:");
  std::printf("relay resident memory: %.1f MB with 3 clients, %.1f MB with %d idle clients more (%s)\n",
              rss_before / 1024.0, rss / 1024.0, kIdleClients, online ? online->c_str() : "not all online");
  std::printf("  target: < 128 MB: %s\n", online && rss < 128 * 1024 ? "met" : "NOT met");
  idle.close_stdin();
  idle.wait_exit(10s);

  // The directory: 100,000 records (each published by a machine of its own), then lookups
  // of B's record from A's side of the lab.
  const long rss_idle_gone = proc_field(relay->pid(), "status", "VmRSS:");
  std::fprintf(stderr, "publishing %d address records\n", kDirectoryRecords);
  auto dc = lab.in("A", argv[0],
                   {"--directory", std::to_string(kDirectoryRecords), kRelayUrl, cert.cert_file, b->id()});
  VeskProcess publisher(dc.args, {}, "", dc.program);
  const auto published = publisher.read_line(600s);
  const long rss_directory = proc_field(relay->pid(), "status", "VmRSS:");
  const auto lookups = publisher.read_line(60s);
  std::printf("relay resident memory: %.1f MB before, %.1f MB with %d address records published (%s)\n",
              rss_idle_gone / 1024.0, rss_directory / 1024.0, kDirectoryRecords,
              published ? published->c_str() : "not all published");
  std::printf("%s; send round trip through the same relay: %.1f us median\n",
              lookups ? lookups->c_str() : "lookup round trip: not measured", relay_median);
  publisher.close_stdin();
  publisher.wait_exit(10s);
  a.reset();
  b.reset();
  d.reset();
  fs::remove_all(dir);
  return 0;
}
