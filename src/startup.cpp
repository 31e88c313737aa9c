/*
 * Turns the relay environment values into a checked configuration, locks the home folder for this
 * process, and binds the network endpoint under the machine key. What relay_config returns is what
 * bind_endpoint copies into the endpoint's options. Failures come back as Error results, with the
 * system's reason where errno supplies one.
 */
#include "startup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sodium.h>
#include <boost/asio/co_spawn.hpp>

#include "base/within.h"
#include "feed/messages.h"
#include "request/frame.h"
#include "ticket/url.h"

namespace quorvane {

Result<RelayConfig> relay_config(const char* relay_env, const char* urls_env, const char* ca_env) {
  RelayConfig config;
  config.enabled = relays_on(relay_env);
  if (!config.enabled) return config;
  std::string_view urls = urls_env ? urls_env : "";
  while (!urls.empty()) {
    const auto comma = urls.find(',');
    std::string_view item = urls.substr(0, comma);
    // With no comma left the rest becomes empty, which ends the loop; npos + 1 would wrap to 0 and
    // yield the same item for ever.
    urls = comma == std::string_view::npos ? std::string_view() : urls.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Blank items are skipped, so "a, ,b" gives two items.
    if (item.empty()) continue;
    auto url = parse_url(item);
    if (!url || url->scheme != "https" || !url->host || url->host->empty()) {
      return Error("QUORVANE_VESK_RELAY_URLS: not an https URL: " + std::string(item));
    }
    net::RelayUrl relay{url->href()};
    // A repeated URL keeps its first place, so the order, and with it the home relay, stays as
    // listed.
    if (std::find(config.relays.begin(), config.relays.end(), relay) == config.relays.end()) {
      config.relays.push_back(std::move(relay));
    }
  }
  if (ca_env && *ca_env) {
    config.ca_file = ca_env;
    if (::access(ca_env, R_OK) != 0) {
      return Error("QUORVANE_VESK_RELAY_CA: cannot read " + config.ca_file, {std::strerror(errno)});
    }
  }
  return config;
}

Status lock_home(const std::filesystem::path& home) {
  // The descriptor stays open for the life of the process: closing it would drop the lock.
  const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error("cannot open the home directory", {std::strerror(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error("another vesk is using this home");
    return Error("cannot lock the home directory", {std::strerror(err)});
  }
  return Ok{};
}

Result<net::Endpoint> bind_endpoint(const boost::asio::any_io_executor& executor, const MachineKey& key,
                                    const RelayConfig& relays, std::chrono::milliseconds relay_wait) {
  net::EndpointOptions options;
  std::copy(key.seed().begin(), key.seed().end(), options.secret_key.begin());
  options.alpns = {kRequestAlpn, kFeedAlpn};  // accepted in this order
  options.relay.enabled = relays.enabled;
  options.relay.relays = relays.relays;
  options.relay.ca_file = relays.ca_file;
  auto endpoint = net::Endpoint::bind(executor, std::move(options));
  sodium_memzero(options.secret_key.data(), options.secret_key.size());
  // A failed bind is returned as it is, and without a relay list there is nothing to wait for.
  if (!endpoint || !relays.enabled || relays.relays.empty()) return endpoint;

  // Wait for the home relay, at most `relay_wait`, on the runtime's threads.
  std::promise<void> done;
  auto waited = done.get_future();
  boost::asio::co_spawn(
      executor,
      [ep = *endpoint, relay_wait]() mutable -> boost::asio::awaitable<void> {
        auto online = within(relay_wait, ep.wait_online());
        co_await std::move(online);
      },
      [&done](std::exception_ptr) { done.set_value(); });
  // Blocks the calling thread, so other threads must be running the executor. The completion
  // handler refers to done on this stack, so returning earlier would leave it dangling.
  waited.wait();
  return endpoint;
}

}  // namespace quorvane
