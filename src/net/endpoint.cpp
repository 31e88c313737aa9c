/*
 * Turns the public endpoint handle into work on the shared core. bind() checks the options,
 * derives the machine id, the TLS identity and the reset secret from the one secret key, builds
 * the transport (wrapped by the relay transport when relays are in use) and starts the core with
 * it. id() and address() read the core on the caller's thread, while the awaitable operations run
 * a coroutine on the core's strand and wrap what comes back in public types. address() is put
 * together afresh at each call from the bound sockets, the interfaces, the mapped address and the
 * home relay.
 */
#include "net/endpoint.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include "net/handles.h"
#include "net/on_strand.h"
#include "net/relay_transport.h"
#include "net/sockaddr.h"
#include "net/udp_transport.h"

namespace quorvane::net {

namespace asio = boost::asio;

namespace {

// The stateless reset secret is derived from the machine key, so a restarted endpoint
// can still reset the connections its former self had.
constexpr char kResetSecretLabel[] = "quorvane_net stateless reset secret";

bool is_wildcard(const SocketAddress& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Tests for fe80::/10, whose mask ends inside the second byte: 0xbf & 0xc0 is 0x80 and matches,
// 0xc0 & 0xc0 is 0xc0 and does not.
bool is_link_local_v6(const SocketAddress& a) {
  return a.family == SocketAddress::Family::kIpv6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

// Gives the plain close() the awaitable form that on_strand() is handed. The core comes by value,
// so the coroutine's frame holds a reference while it runs.
asio::awaitable<int> close_core(std::shared_ptr<detail::EndpointCore> core) {
  core->close();
  co_return 0;
}

}  // namespace

Result<Endpoint> Endpoint::bind(const asio::any_io_executor& executor, EndpointOptions options) {
  UdpBindOptions udp;
  udp.ipv4_address = options.ipv4_address;
  udp.ipv6_address = options.ipv6_address;
  udp.port = options.port;
  return bind(executor, std::move(options), [udp](const Strand& strand) -> Result<std::unique_ptr<DatagramTransport>> {
    auto t = UdpTransport::bind(strand, udp);
    if (!t) return t.error();
    return std::unique_ptr<DatagramTransport>(std::move(*t));
  });
}

Result<Endpoint> Endpoint::bind(const asio::any_io_executor& executor, EndpointOptions options,
                                const TransportFactory& transport, const RelayLinkFactory& relay_links) {
  // Clears the key on each return below, failed or not. Moving the options into the core copies a
  // std::array's bytes, so this parameter still holds them afterwards.
  struct Wipe {
    std::array<std::uint8_t, 32>& key;
    ~Wipe() { sodium_memzero(key.data(), key.size()); }
  } wipe{options.secret_key};

  if (sodium_init() < 0) return Error("cannot bind the endpoint: libsodium failed to start");
  if (options.alpns.empty()) return Error("cannot bind the endpoint: no ALPN given");
  // TLS sends an ALPN name's length in one byte and allows no empty name.
  for (const auto& a : options.alpns) {
    if (a.empty() || a.size() > 255) return Error("cannot bind the endpoint: an ALPN must be 1 to 255 bytes");
  }

  MachineId id;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // The id is the Ed25519 public key of this seed, so the same secret key gives the same machine
  // id after a restart.
  crypto_sign_seed_keypair(id.data(), sk.data(), options.secret_key.data());
  // Relays are used when on and named; the machine key then also proves to them who we are.
  std::shared_ptr<detail::RelayIdentity> relay_identity;
  if (options.relay.enabled && !options.relay.relays.empty()) {
    relay_identity = std::make_shared<detail::RelayIdentity>();
    relay_identity->id = id;
    std::copy(sk.begin(), sk.end(), relay_identity->secret.begin());
  }
  sodium_memzero(sk.data(), sk.size());

  auto tls = detail::TlsIdentity::create(options.secret_key, id);
  if (!tls) return tls.error().context("cannot bind the endpoint: " + tls.error().text);

  std::array<std::uint8_t, 32> reset_secret;
  // The machine key is the hash's key and the label its message, which keeps this secret distinct
  // from the key itself. The length leaves out the label's closing zero.
  crypto_generichash(reset_secret.data(), reset_secret.size(),
                     reinterpret_cast<const unsigned char*>(kResetSecretLabel), sizeof kResetSecretLabel - 1,
                     options.secret_key.data(), options.secret_key.size());

  Strand strand = asio::make_strand(executor);
  auto t = transport(strand);
  if (!t) {
    sodium_memzero(reset_secret.data(), reset_secret.size());
    return t.error();
  }
  std::unique_ptr<DatagramTransport> path = std::move(*t);
  detail::RelayTransport* relay = nullptr;
  if (relay_identity) {
    // Reads options.relay before the options are moved into the core further down.
    auto r =
        std::make_unique<detail::RelayTransport>(strand, std::move(path), options.relay, relay_identity, relay_links);
    // Taken before the move: a plain pointer to what `path` owns from the next line on, valid for
    // as long as the core keeps that transport.
    relay = r.get();
    path = std::move(r);
  }
  auto core = std::make_shared<detail::EndpointCore>(strand, std::move(options), id, std::move(*tls), reset_secret);
  sodium_memzero(reset_secret.data(), reset_secret.size());
  // The core must already be in its shared_ptr here, since start() hands out weak references to
  // it.
  core->start(std::move(path), relay);
  return Endpoint(std::make_shared<detail::EndpointHandle>(core));
}

const MachineId& Endpoint::id() const { return h_->core->id(); }

EndpointAddress Endpoint::address() const { return h_->core->current_address(); }

EndpointAddress detail::EndpointCore::current_address() const {
  EndpointAddress out;
  out.id = id();
  auto bound = local_addresses();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if ((i->ifa_flags & IFF_UP) == 0) continue;
      auto a = detail::from_sockaddr(i->ifa_addr);
      if (!a || is_link_local_v6(*a)) continue;
      for (const auto& b : bound) {
        if (b.family != a->family || !is_wildcard(b)) continue;
        a->port = b.port;
        out.addresses.insert(*a);
      }
    }
    freeifaddrs(list);
  }
  for (const auto& b : bound) {
    if (!is_wildcard(b)) out.addresses.insert(b);
  }
  if (auto mapped = reflexive_address()) out.addresses.insert(*mapped);
  if (auto home = home_relay()) out.addresses.insert(*home);
  return out;
}

asio::awaitable<void> Endpoint::wait_online() {
  // With its own reference to the core, the coroutine does not touch the handle after this line.
  auto core = h_->core;
  auto op = detail::on_strand(
      core->strand(), [core] { return core->wait_online(); }, 0);
  co_await std::move(op);
}

// Each operation below makes its awaitable in one statement and awaits it in the next:
// see on_strand.h for why.

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto core = h_->core;
  auto op = detail::on_strand(
      core->strand(), [core] { return core->accept(); }, std::shared_ptr<detail::QuicConnection>{});
  auto c = co_await std::move(op);
  // The core yields null when it is closed or the wait was cancelled.
  if (!c) co_return std::nullopt;
  co_return Connection(std::make_shared<detail::ConnectionHandle>(core, c));
}

asio::awaitable<DialResult<Connection>> Endpoint::connect(EndpointAddress address, std::string alpn) {
  auto core = h_->core;
  using R = DialResult<std::shared_ptr<detail::QuicConnection>>;
  auto op = detail::on_strand(
      core->strand(), [core, address, alpn] { return core->connect(address, alpn); },
      R(DialFailure::kFailed, Error("the dial failed inside the network layer")));
  auto c = co_await std::move(op);
  if (!c) co_return DialResult<Connection>(c.failure(), c.error());
  co_return Connection(std::make_shared<detail::ConnectionHandle>(core, *c));
}

asio::awaitable<std::vector<PathStatus>> Endpoint::status() {
  auto core = h_->core;
  auto op = detail::on_strand(
      core->strand(), [core]() -> asio::awaitable<std::vector<PathStatus>> { co_return core->status(); },
      std::vector<PathStatus>{});
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<void> Endpoint::close() {
  auto core = h_->core;
  auto op = detail::on_strand(
      core->strand(), [core] { return close_core(core); }, 0);
  co_await std::move(op);
}

}  // namespace quorvane::net
