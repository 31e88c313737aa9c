// The endpoint's link to one relay server (the real RelayLink): TLS over TCP to the relay's URL (its
// certificate checked against the system's trust store or a CA bundle, and against the
// URL's host), the HTTP upgrade, the proof of the machine key, then relay frames that
// carry QUIC datagrams to and from other machines by their ids.
//
// A RelayClient keeps itself up: after any failure it reconnects with a growing, jittered
// delay, and it holds off longest after the relay said another connection with this key
// replaced it, so two processes with one key do not take turns every few milliseconds.
// Datagrams queue up to a bound while it writes or reconnects; beyond it the oldest are
// dropped (QUIC recovers them).
//
// Threads: a RelayClient lives on the endpoint's strand; every member is called there and
// every event is delivered there. Its coroutines hold a shared reference to it; close()
// ends them and silences the events.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include "net/clock.h"
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/error.h"
#include "net/address.h"
#include "net/endpoint_options.h"
#include "net/relay_link.h"
#include "net/signal.h"
#include "net/strand.h"

namespace quorvane::net::detail {

// Where a relay URL points: "https://host[:port]/...", the port 443 when not named.
struct RelayTarget {
  std::string host;  // a domain name, or an IP address without brackets
  std::uint16_t port = 443;
  bool is_ip = false;     // the host is an IP literal: no SNI, checked against IP entries
  std::string authority;  // host[:port] as the URL writes it, for the upgrade's Host line
};

// Reads a relay URL. Fails with one line when it is not an https URL with a host.
Result<RelayTarget> parse_relay_url(std::string_view url);

// The pause before the next connection attempt, drawn at random from the upper half of
// `pause` (a Backoff's next one), so that machines that lost one relay together do not
// come back together.
std::chrono::milliseconds jittered(std::chrono::milliseconds pause);

// The machine key that proves to relays who this machine is. Wiped when dropped.
struct RelayIdentity {
  MachineId id{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's Ed25519 secret key: seed | public key
  ~RelayIdentity();
  // The 64-byte Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
};

// The certificates that vouch for relays: the system's trust store, or only the PEM
// bundle at `ca_file`. Immutable once loaded; shared by every client of an endpoint.
class RelayTrust {
 public:
  static Result<std::shared_ptr<RelayTrust>> load(const std::string& ca_file);
  ~RelayTrust();
  RelayTrust(const RelayTrust&) = delete;
  RelayTrust& operator=(const RelayTrust&) = delete;
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  RelayTrust() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

class RelayClient final : public RelayLink, public std::enable_shared_from_this<RelayClient> {
 public:
  using Events = RelayLink::Events;

  // `trust` is null when the certificates could not be loaded: every attempt then fails
  // with `trust_error`, and is retried as any failure is.
  static std::shared_ptr<RelayClient> create(const Strand& strand, RelayUrl url, const RelaySettings& settings,
                                             std::shared_ptr<const RelayIdentity> identity,
                                             std::shared_ptr<const RelayTrust> trust, std::string trust_error,
                                             Events events);
  ~RelayClient() override;

  // The members of RelayLink. Datagrams queue up to `max_queued_bytes`, then the oldest
  // are dropped.
  void start() override;
  void send(const MachineId& destination, std::span<const std::uint8_t> datagram) override;
  void close() override;
  void publish(std::vector<std::uint8_t> record) override;
  bool lookup(const MachineId& id) override;

  const RelayUrl& url() const override { return url_; }
  bool online() const override { return online_; }
  std::size_t queued_bytes() const override { return queued_bytes_; }
  Clock::time_point last_used() const override { return last_used_; }

  struct Session;  // one TCP/TLS connection to the relay

 private:
  RelayClient(const Strand& strand, RelayUrl url, const RelaySettings& settings,
              std::shared_ptr<const RelayIdentity> identity, std::shared_ptr<const RelayTrust> trust,
              std::string trust_error, Events events);

  // How one connection ended.
  struct Outcome {
    std::string why;  // one line for the log
    bool was_online = false;
    bool replaced = false;  // refused because a newer connection with this key took over
  };

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<Outcome> connect_once();
  boost::asio::awaitable<Status> authenticate(Session& s);
  boost::asio::awaitable<Outcome> serve(std::shared_ptr<Session> s);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Session> s);
  boost::asio::awaitable<void> watchdog(std::shared_ptr<Session> s);
  void dispatch(std::uint8_t type, std::span<const std::uint8_t> payload, Outcome& end);
  void set_online(bool online);
  bool has_output(const Session& s) const;

  Strand strand_;
  const RelayUrl url_;
  const RelaySettings settings_;
  std::shared_ptr<const RelayIdentity> identity_;
  std::shared_ptr<const RelayTrust> trust_;
  const std::string trust_error_;
  Events events_;

  bool started_ = false;
  bool closed_ = false;
  bool online_ = false;
  Backoff backoff_;  // held off to the longest when the relay preferred another connection
  Timer retry_timer_;
  std::shared_ptr<Session> session_;  // the current connection, if any

  std::deque<std::vector<std::uint8_t>> queue_;  // kSend frames, oldest first
  std::size_t queued_bytes_ = 0;
  std::vector<std::uint8_t> control_;  // kPong/kPing/kPublish/kLookup frames: never dropped
  std::vector<std::uint8_t> record_;   // this machine's address record, published on every accept
  Clock::time_point last_used_ = Clock::now();
};

}  // namespace quorvane::net::detail
