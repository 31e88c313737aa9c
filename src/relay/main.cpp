// quorvane-relay: the relay server program. Prints "listening on ADDR:PORT" once it
// accepts connections, logs to standard error, stops on SIGINT or SIGTERM. It also
// answers STUN binding requests on UDP, so that machines learn their mapped addresses.
#include <sys/resource.h>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_server.h"
#include "relay/stun_server.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-relay --cert FILE --key FILE [--listen ADDR] [--port N] [--max-connections N]\n"
    "                      [--max-connections-per-ip N] [--stun-ports P1,P2]\n"
    "  --cert FILE    the relay's TLS certificate chain, PEM\n"
    "  --key FILE     its private key, PEM\n"
    "  --listen ADDR  the IP address to listen on (default 0.0.0.0; \"::\" for IPv6 and IPv4)\n"
    "  --port N       the TCP port (default 443; 0 lets the system choose)\n"
    "  --max-connections N         connections open at once (default 20000)\n"
    "  --max-connections-per-ip N  connections open at once from one IP address (default 64)\n"
    "  --stun-ports P1,P2  UDP ports answering STUN binding requests on the --listen address\n"
    "                      (default 3478,3479; 0 or empty: none)\n";

// A decimal count of at most `digits` digits; none otherwise.
std::optional<unsigned long> read_count(const std::string& value, std::size_t digits) {
  if (value.empty() || value.size() > digits || value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(value);
}

// The --stun-ports list: ports from 1 to 65535 separated by commas; "0" or "" for none.
std::optional<std::vector<std::uint16_t>> read_ports(const std::string& value) {
  std::vector<std::uint16_t> ports;
  if (value.empty() || value == "0") return ports;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = value.find(',', at);
    const auto port = read_count(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at), 5);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    ports.push_back(static_cast<std::uint16_t>(*port));
    if (comma == std::string::npos) return ports;
    at = comma + 1;
  }
}

int fail(const std::string& text) {
  std::fprintf(stderr, "quorvane-relay: %s\n", text.c_str());
  return 1;
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "quorvane-relay: %s\n%s", text.c_str(), kUsage);
  return 1;
}

void setup_logging() {
  auto logger =
      std::make_shared<spdlog::logger>("quorvane_relay", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  spdlog::set_default_logger(logger);
  spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL, e.g. "debug" or "quorvane_relay=debug"
}

// Each connection is a descriptor: take every one the system allows this process.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quorvane::relay::RelayServerOptions options;
  quorvane::relay::StunServerOptions stun_options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("quorvane-relay %s\n", VESK_VERSION);
      return 0;
    }
    if (arg != "--cert" && arg != "--key" && arg != "--listen" && arg != "--port" && arg != "--max-connections" &&
        arg != "--max-connections-per-ip" && arg != "--stun-ports") {
      return usage_error("unknown argument " + std::string(arg));
    }
    if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--port") {
      const auto port = read_count(value, 5);
      if (!port || *port > 65535) return usage_error("not a port number: " + value);
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--stun-ports") {
      const auto ports = read_ports(value);
      if (!ports) return usage_error("not a list of UDP ports: " + value);
      stun_options.ports = *ports;
    } else {
      const auto count = read_count(value, 9);
      if (!count || *count == 0) return usage_error(std::string(arg) + " needs a positive count: " + value);
      (arg == "--max-connections" ? options.max_connections : options.max_connections_per_ip) = *count;
    }
  }
  if (options.cert_file.empty() || options.key_file.empty()) return usage_error("--cert and --key are required");

  setup_logging();
  raise_descriptor_limit();
  boost::asio::io_context io(1);
  auto server = quorvane::relay::RelayServer::start(io.get_executor(), options);
  if (!server) return fail(server.error().text);
  std::shared_ptr<quorvane::relay::StunServer> stun;
  if (!stun_options.ports.empty()) {
    stun_options.listen = options.listen;
    auto started = quorvane::relay::StunServer::start(io.get_executor(), stun_options);
    if (!started) return fail(started.error().text);
    stun = *started;
    std::string ports;
    for (const auto port : stun->ports()) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    spdlog::info("answering STUN on UDP ports {}", ports);
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    spdlog::info("stopping");
    (*server)->stop();
    if (stun) stun->stop();
  });
  const bool v6 = options.listen.find(':') != std::string::npos;
  std::printf("listening on %s:%u\n", (v6 ? "[" + options.listen + "]" : options.listen).c_str(),
              static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
