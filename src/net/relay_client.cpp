/*
 * Keeps a TLS connection to a relay and carries datagrams over it. run() loops over
 * connect_once(), which creates a Session, starts its watchdog, lets authenticate() connect and
 * prove the key, and then hands over to serve(). GnuTLS does not touch the socket itself: its
 * callbacks move ciphertext through the Session's in and out buffers, which fill(), flush() and
 * write_loop() exchange with the socket. Outgoing frames collect in control_ and queue_, which
 * belong to the client and outlive a Session. The coroutines are spawned on strand_, so the shared
 * state needs no lock.
 */
#include "net/relay_client.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/task_end.h"
#include "base/utf8.h"
#include "net/log.h"
#include "net/relay_frames.h"

namespace quorvane::net::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using relay::FrameType;

namespace {

// TLS 1.3 only: the proof is bound to the connection through its exporter.
constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// What the relay says when a newer connection with the same key took this one's place.
constexpr std::string_view kReplacedReason = "replaced by a newer connection";
// Plaintext handed to TLS per write, and ciphertext read per system call.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Pongs and pings waiting to be written; a relay that pings faster than it reads gets no more.
constexpr std::size_t kMaxControlBytes = 64 * 1024;

// Only `s` is lowered, so `prefix` must be given in lower case. The cast is needed because
// std::tolower is undefined for negative char values.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Whole seconds are shown as such: 3000 ms gives "3 s", while 1500 ms stays "1500 ms".
std::string ms_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// ---- the URL, the delays, the key, the trust store ----

Result<RelayTarget> parse_relay_url(std::string_view url) {
  auto bad = [&](const char* why) { return Error("not a relay URL (" + std::string(why) + "): " + std::string(url)); };
  constexpr std::string_view kScheme = "https://";
  if (!iequals_prefix(url, kScheme)) return bad("not https");
  auto rest = url.substr(kScheme.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return bad("it names a user");
  RelayTarget t;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    // The brackets are left out of the host because inet_pton and the resolver take the bare
    // address; the authority keeps them.
    t.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, t.host.c_str(), &a6) != 1) return bad("malformed IPv6 address");
    t.is_ip = true;
  } else {
    // Without a colon rfind gives npos, and substr(0, npos) then takes the whole authority as the
    // host.
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    in_addr a4;
    t.is_ip = inet_pton(AF_INET, t.host.c_str(), &a4) == 1;
  }
  if (t.host.empty()) return bad("no host");
  // A colon with nothing after it is accepted and leaves the port at RelayTarget's default, just
  // as no colon does.
  if (has_port && !port_text.empty()) {
    // Five digits at most keep the sum far from overflow: the largest, 99999, still fits and is
    // turned down by the range check below.
    if (port_text.size() > 5) return bad("bad port");
    unsigned long p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad("bad port");
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return bad("bad port");
    t.port = static_cast<std::uint16_t>(p);
  }
  t.authority = std::string(authority);
  return t;
}

// Gives a random delay between about half of `d` and `d`, so that clients cut off together do not
// all come back together. For 1000 ms, half is 500 and the jitter 0 to 500, giving 500 to 1000 ms.
// For 1 ms, half is 0 and the delay stays 1 ms.
std::chrono::milliseconds jittered(std::chrono::milliseconds d) {
  auto half = d.count() / 2;
  auto jitter = half > 0 ? static_cast<std::int64_t>(randombytes_uniform(static_cast<std::uint32_t>(half + 1))) : 0;
  return std::chrono::milliseconds(d.count() - half + jitter);
}

// sodium_memzero is used because a compiler may drop an ordinary memset on memory that is about to
// be released.
RelayIdentity::~RelayIdentity() { sodium_memzero(secret.data(), secret.size()); }

std::array<std::uint8_t, 64> RelayIdentity::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

Result<std::shared_ptr<RelayTrust>> RelayTrust::load(const std::string& ca_file) {
  std::shared_ptr<RelayTrust> t(new RelayTrust);
  // The object exists before the credentials do, so each early return below frees them through the
  // destructor.
  int rv = gnutls_certificate_allocate_credentials(&t->credentials_);
  if (rv < 0) return Error(std::string("cannot allocate TLS credentials: ") + gnutls_strerror(rv));
  if (ca_file.empty()) {
    rv = gnutls_certificate_set_x509_system_trust(t->credentials_);
    if (rv < 0) return Error(std::string("cannot load the system's trusted certificates: ") + gnutls_strerror(rv));
  } else {
    rv = gnutls_certificate_set_x509_trust_file(t->credentials_, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Error("cannot read the relay certificates in " + ca_file + ": " + gnutls_strerror(rv));
    // On success GnuTLS returns the number of certificates it loaded. Zero is made an error here,
    // as with no trusted certificate every handshake would fail later with a less clear message.
    if (rv == 0) return Error("the relay certificate bundle " + ca_file + " holds no certificate");
  }
  return t;
}

RelayTrust::~RelayTrust() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// ---- one connection: TCP, TLS over in-memory buffers, frames ----

struct RelayClient::Session {
  explicit Session(const Strand& s) : resolver(s), socket(s), timer(s), wake(s) {}
  ~Session() {
    if (tls != nullptr) gnutls_deinit(tls);
  }

  // Ends the connection: every pending operation on it completes with an error.
  void end(const std::string& why) {
    // Only the first call has an effect, so the reason that is kept is the one that really ended
    // the connection; the calls that follow from it change nothing.
    if (ended) return;
    ended = true;
    if (end_reason.empty()) end_reason = why;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    timer.cancel();
    wake.notify();
  }

  tcp::resolver resolver;
  tcp::socket socket;
  Timer timer;  // the watchdog's
  Signal wake;               // wakes the writer
  gnutls_session_t tls = nullptr;
  std::vector<std::uint8_t> in;  // ciphertext received, not yet taken by TLS
  // Bytes of `in` before this index have been taken by TLS; it never passes in.size().
  std::size_t in_pos = 0;
  std::vector<std::uint8_t> out;  // ciphertext from TLS, not yet written
  relay::FrameReader frames;
  std::string refused;              // the relay's reason, when it refused us
  std::optional<Error> read_error;  // met after some plaintext, reported on the next read

  bool ended = false;
  std::string end_reason;  // why it ended, when the watchdog or close() ended it
  Clock::time_point deadline;
  std::string timeout_text;
  bool online = false;  // reads extend the deadline, pings go out
  Clock::time_point next_ping;
  std::chrono::milliseconds read_timeout{0};
};

namespace {

using Session = RelayClient::Session;

// Takes all the bytes at once by growing s->out, so GnuTLS never sees a full transport. Whoever
// called into TLS must see to it that s->out gets written, through flush() or write_loop().
ssize_t tls_push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* s = static_cast<Session*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  s->out.insert(s->out.end(), b, b + n);
  return static_cast<ssize_t>(n);
}

ssize_t tls_pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* s = static_cast<Session*>(p);
  std::size_t avail = s->in.size() - s->in_pos;
  if (avail == 0) {
    // An empty buffer must be reported as EAGAIN: GnuTLS then returns GNUTLS_E_AGAIN, on which the
    // callers await fill() and try again. A return of 0 would mean the end of the stream.
    gnutls_transport_set_errno(s->tls, EAGAIN);
    return -1;
  }
  n = std::min(n, avail);
  std::memcpy(data, s->in.data() + s->in_pos, n);
  s->in_pos += n;
  return static_cast<ssize_t>(n);
}

// Tells GnuTLS whether a pull would find data, without waiting, since a wait here would block the
// whole strand.
int tls_pull_timeout(gnutls_transport_ptr_t p, unsigned) {
  auto* s = static_cast<Session*>(p);
  return s->in.size() > s->in_pos ? 1 : 0;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the relay closed the connection";
  return ec.message();
}

// Reads more ciphertext from the socket.
asio::awaitable<Status> fill(Session& s) {
  // The buffer is reset only once TLS has taken everything; otherwise new bytes go after the
  // unread ones and in_pos stays valid.
  if (s.in_pos == s.in.size()) {
    s.in.clear();
    s.in_pos = 0;
  }
  std::size_t had = s.in.size();
  // The buffer is grown by a full chunk for the read and cut back to what arrived. A failed read
  // with n = 0 leaves it as it was.
  s.in.resize(had + kReadChunk);
  auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(s.in.data() + had, kReadChunk),
                                                   asio::as_tuple(asio::use_awaitable));
  s.in.resize(had + n);
  // When end() closed the socket, the error code only says the operation was cancelled, so the
  // reason stored there is reported instead. flush() does the same.
  if (ec) co_return Error(s.end_reason.empty() ? io_text(ec) : s.end_reason);
  // Any received bytes count as a sign of life, not just whole frames. The timer is left alone:
  // the watchdog looks at the deadline again when it wakes.
  if (s.online) s.deadline = Clock::now() + s.read_timeout;
  co_return Ok{};
}

// Writes the ciphertext TLS has produced. Only while no writer coroutine runs.
asio::awaitable<Status> flush(Session& s) {
  while (!s.out.empty()) {
    // The bytes are moved out so that the buffer being written stays put while TLS may append to
    // s.out; the loop then writes whatever was added during the wait.
    auto take = std::move(s.out);
    s.out.clear();
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(take), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(s.end_reason.empty() ? "cannot write to the relay: " + io_text(ec) : s.end_reason);
  }
  co_return Ok{};
}

// Encrypts `data` into s.out; the push function never blocks, so this never waits.
Status tls_send(Session& s, std::span<const std::uint8_t> data) {
  // One call may take fewer bytes than offered, since a TLS record holds at most 16384 bytes of
  // plaintext. A full batch of 65536 bytes therefore needs at least four calls.
  while (!data.empty()) {
    auto n = gnutls_record_send(s.tls, data.data(), data.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return Error(std::string("TLS failed: ") + gnutls_strerror(static_cast<int>(n)));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Ok{};
}

// Appends to `out` the plaintext of at least one record, reading the socket only when
// TLS has nothing buffered, and then every further record already received. An end or
// error met after some plaintext is reported by the next call, so the relay's last
// frames (a refusal before it closes) are still read.
asio::awaitable<Status> tls_receive(Session& s, std::vector<std::uint8_t>& out) {
  if (s.read_error) co_return *s.read_error;
  bool got = false;
  int non_fatal = 0;
  // Larger than the 16384 bytes of plaintext a TLS record can hold, so one call can take a whole
  // record.
  std::uint8_t buf[16 * 1024 + 256];
  for (;;) {
    auto n = gnutls_record_recv(s.tls, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      got = true;
      continue;
    }
    std::optional<Error> failed;
    if (n == 0) {
      failed = Error("the relay closed the connection");
    } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // TLS has used up the received ciphertext. With some plaintext in hand the call returns at
      // once rather than wait for more, so frames are not held back.
      if (got) co_return Ok{};
      auto f = co_await fill(s);
      if (f) continue;
      // Non-fatal codes are counted over the whole call, and the seventeenth ends it, so a peer
      // that sends nothing but warnings cannot keep the loop going.
      failed = f.error();
    } else if (gnutls_error_is_fatal(static_cast<int>(n)) || ++non_fatal > 16) {
      failed = Error(std::string("TLS failed: ") + gnutls_strerror(static_cast<int>(n)));
    } else {
      continue;  // a warning alert, or a handshake message TLS handled itself
    }
    s.read_error = *failed;
    if (got) co_return Ok{};
    co_return *failed;
  }
}

asio::awaitable<Status> tls_handshake(Session& s) {
  for (;;) {
    int rv = gnutls_handshake(s.tls);
    // The flush comes before rv is looked at: on success it sends the client's last handshake
    // bytes, and on failure any alert TLS has produced.
    auto w = co_await flush(s);
    if (!w) co_return w.error();
    if (rv == 0) co_return Ok{};
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      auto f = co_await fill(s);
      if (!f) co_return f.error();
      continue;
    }
    if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      // GnuTLS allocates the text, so it has to be released with gnutls_free once it is copied.
      gnutls_datum_t text{nullptr, 0};
      std::string why = "unknown reason";
      if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(s.tls), GNUTLS_CRT_X509,
                                                       &text, 0) == 0) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
        while (!why.empty() && (why.back() == ' ' || why.back() == '.')) why.pop_back();
      }
      co_return Error("the relay's certificate is not accepted: " + why);
    }
    if (gnutls_error_is_fatal(rv)) co_return Error(std::string("the TLS handshake failed: ") + gnutls_strerror(rv));
  }
}

// A client session over `s`'s buffers that checks the relay's certificate chain against
// `trust` and its name against the URL's host (or IP address).
Status start_tls(Session& s, const RelayTarget& target, gnutls_certificate_credentials_t trust) {
  int rv = gnutls_init(&s.tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
  if (rv < 0) {
    // Leaves the pointer null so that the Session's destructor does not release a session that was
    // never set up.
    s.tls = nullptr;
    return Error(std::string("cannot start TLS: ") + gnutls_strerror(rv));
  }
  if ((rv = gnutls_priority_set_direct(s.tls, kTlsPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, trust)) < 0) {
    return Error(std::string("cannot set up TLS: ") + gnutls_strerror(rv));
  }
  // An IP address is not sent as the server name, because that TLS extension carries only DNS
  // names. The certificate is still checked against the address below.
  if (!target.is_ip &&
      (rv = gnutls_server_name_set(s.tls, GNUTLS_NAME_DNS, target.host.data(), target.host.size())) < 0) {
    return Error(std::string("cannot set the relay's name: ") + gnutls_strerror(rv));
  }
  // Makes the check part of the handshake, so gnutls_handshake itself fails with
  // GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR and nothing is sent to a relay whose certificate does
  // not match.
  gnutls_session_set_verify_cert(s.tls, target.host.c_str(), 0);
  // GnuTLS keeps this raw pointer for its callbacks, so the Session must not move while `tls`
  // exists; connect_once() holds it in a shared_ptr.
  gnutls_transport_set_ptr(s.tls, &s);
  gnutls_transport_set_push_function(s.tls, tls_push);
  gnutls_transport_set_pull_function(s.tls, tls_pull);
  gnutls_transport_set_pull_timeout_function(s.tls, tls_pull_timeout);
  gnutls_handshake_set_timeout(s.tls, 0);  // the watchdog limits the whole set-up
  return Ok{};
}

// Asks the relay to switch to its frames and reads its answer; bytes after the answer's
// head are the first frames.
asio::awaitable<Status> upgrade(Session& s, const std::string& authority) {
  auto request = relay::upgrade_request(authority);
  if (auto w = tls_send(s, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())); !w) {
    co_return w.error();
  }
  auto w = co_await flush(s);
  if (!w) co_return w.error();
  std::vector<std::uint8_t> head;
  for (;;) {
    auto r = co_await tls_receive(s, head);
    if (!r) co_return r.error();
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    auto len = relay::http_head_length(text);
    // The limit applies both to a finished head and to one still incomplete; without the second
    // test a relay that never ends its head would make the buffer grow without bound.
    if ((len && *len > relay::kMaxHttpHead) || (!len && head.size() > relay::kMaxHttpHead)) {
      co_return Error("the relay's answer to the upgrade is too long");
    }
    if (!len) continue;
    auto checked = relay::check_upgrade_response(text.substr(0, *len));
    if (!checked) co_return checked.error();
    // TLS records need not end where the head ends, so the rest may already hold the challenge and
    // must reach the frame reader before the next read.
    s.frames.append(std::span(head).subspan(*len));
    co_return Ok{};
  }
}

struct OwnedFrame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// The next frame during the handshake, when frames come one at a time.
asio::awaitable<Result<OwnedFrame>> read_frame(Session& s) {
  std::vector<std::uint8_t> plain;
  for (;;) {
    // The reader is asked before the socket, as earlier reads may have left whole frames in it.
    // The payload is copied into the result, so it stays valid while the caller awaits and the
    // reader takes in more.
    auto f = s.frames.next();
    if (!f) co_return f.error();
    if (*f) co_return OwnedFrame{(*f)->type, {(*f)->payload.begin(), (*f)->payload.end()}};
    plain.clear();
    auto r = co_await tls_receive(s, plain);
    if (!r) co_return r.error();
    s.frames.append(plain);
  }
}

}  // namespace

// ---- the client ----

std::shared_ptr<RelayClient> RelayClient::create(const Strand& strand, RelayUrl url, const RelaySettings& settings,
                                                 std::shared_ptr<const RelayIdentity> identity,
                                                 std::shared_ptr<const RelayTrust> trust, std::string trust_error,
                                                 Events events) {
  return std::shared_ptr<RelayClient>(new RelayClient(strand, std::move(url), settings, std::move(identity),
                                                      std::move(trust), std::move(trust_error), std::move(events)));
}

RelayClient::RelayClient(const Strand& strand, RelayUrl url, const RelaySettings& settings,
                         std::shared_ptr<const RelayIdentity> identity, std::shared_ptr<const RelayTrust> trust,
                         std::string trust_error, Events events)
    : strand_(strand),
      url_(std::move(url)),
      settings_(settings),
      identity_(std::move(identity)),
      trust_(std::move(trust)),
      trust_error_(std::move(trust_error)),
      events_(std::move(events)),
      backoff_(settings.shortest_retry, settings.longest_retry),
      retry_timer_(strand) {}

RelayClient::~RelayClient() = default;

void RelayClient::start() {
  // A second start() must not spawn a second run(), and a closed client cannot be started again.
  if (started_ || closed_) return;
  started_ = true;
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->run(); }, task_end(net_log(), "a relay client"));
}

void RelayClient::close() {
  if (closed_) return;
  closed_ = true;
  // The handlers are dropped before anything is torn down, so none of them is called from here on.
  // online_ is cleared directly, and the later set_online(false) in connect_once() returns early
  // because closed_ is set.
  events_ = {};
  online_ = false;
  retry_timer_.cancel();
  if (session_) session_->end("closed");
  session_.reset();
  queue_.clear();
  queued_bytes_ = 0;
  control_.clear();
}

void RelayClient::send(const MachineId& destination, std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  last_used_ = Clock::now();
  std::vector<std::uint8_t> frame;
  frame.reserve(relay::kFrameHeaderSize + destination.size() + datagram.size());
  relay::append_frame(frame, FrameType::kSend, destination, datagram);
  queued_bytes_ += frame.size();
  queue_.push_back(std::move(frame));
  // The oldest frames are dropped first, but the newest one stays even when it alone is over the
  // limit. With a limit of 100 bytes and 60 queued, adding 50 makes 110, so the 60 go and 50
  // remain.
  while (queued_bytes_ > settings_.max_queued_bytes && queue_.size() > 1) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  // While offline the frame simply stays queued, and the writer of the next connection sends it.
  if (session_ && session_->online) session_->wake.notify();
}

void RelayClient::set_online(bool online) {
  if (online_ == online || closed_) return;
  online_ = online;
  net_log().debug("relay {}: {}", url_.url, online ? "online" : "offline");
  if (events_.online) events_.online(online);
}

void RelayClient::publish(std::vector<std::uint8_t> record) {
  if (closed_) return;
  record_ = std::move(record);
  // The record is kept in record_ either way, because serve() publishes it again on every new
  // connection; only an online client also sends it now.
  if (online_ && session_) {
    relay::append_frame(control_, FrameType::kPublish, record_);
    session_->wake.notify();
  }
}

bool RelayClient::lookup(const MachineId& id) {
  // Unlike datagrams and the record, a lookup is not kept for later: false means it was not
  // queued, and true only that it was, not that an answer will come.
  if (closed_ || !online_ || !session_) return false;
  relay::append_frame(control_, FrameType::kLookup, id);
  session_->wake.notify();
  return true;
}

bool RelayClient::has_output(const Session& s) const { return !control_.empty() || !queue_.empty() || !s.out.empty(); }

asio::awaitable<void> RelayClient::run() {
  auto self = shared_from_this();
  while (!closed_) {
    auto outcome = co_await connect_once();
    if (closed_) break;
    // The reset comes before the hold-off, so a connection that was online and then replaced still
    // ends with the hold-off applied.
    if (outcome.was_online) backoff_.reset();
    if (outcome.replaced) backoff_.hold_off();
    auto delay = jittered(backoff_.next());
    net_log().debug("relay {}: {}; connecting again in {}", url_.url, outcome.why, ms_text(delay));
    retry_timer_.expires_after(delay);
    boost::system::error_code ec;
    co_await retry_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<RelayClient::Outcome> RelayClient::connect_once() {
  auto s = std::make_shared<Session>(strand_);
  session_ = s;
  s->deadline = Clock::now() + settings_.handshake_timeout;
  s->timeout_text = "the relay was not reached within " + ms_text(settings_.handshake_timeout);
  s->read_timeout = settings_.read_timeout;
  // Started before authenticate(), so one deadline covers the name lookup, the TCP connection,
  // TLS, the upgrade and the proof together. The coroutine shares ownership of the Session, which
  // thus lives until the watchdog has seen its end.
  asio::co_spawn(strand_, watchdog(s), task_end(net_log(), "a relay watchdog"));

  Outcome out;
  auto st = co_await authenticate(*s);
  if (st) {
    out = co_await serve(s);
  } else {
    out.why = st.error().text;
    out.replaced = s->refused == kReplacedReason;
  }
  // The Session's own reason, such as a timeout, tells more than the error it caused in a pending
  // read. "closed" is left out because run() stops without reporting it.
  if (!s->end_reason.empty() && s->end_reason != "closed") out.why = s->end_reason;
  // Ends the Session on each path, which lets the watchdog and the writer leave their loops.
  s->end(out.why);
  // close() may have cleared session_ during the wait, so it is reset only if it still points to
  // this Session.
  if (session_ == s) session_.reset();
  set_online(false);
  co_return out;
}

asio::awaitable<Status> RelayClient::authenticate(Session& s) {
  if (!trust_) co_return Error(trust_error_);
  auto target = parse_relay_url(url_.url);
  if (!target) co_return target.error();

  const std::string port = std::to_string(target->port);
  auto resolve = s.resolver.async_resolve(target->host, port, asio::as_tuple(asio::use_awaitable));
  auto [rec, results] = co_await std::move(resolve);
  if (rec)
    co_return Error(s.end_reason.empty() ? "cannot resolve " + target->host + ": " + rec.message() : s.end_reason);
  auto connect = asio::async_connect(s.socket, results, asio::as_tuple(asio::use_awaitable));
  auto [cec, peer] = co_await std::move(connect);
  if (cec) co_return Error(s.end_reason.empty() ? "cannot connect: " + cec.message() : s.end_reason);
  boost::system::error_code ignored;
  s.socket.set_option(tcp::no_delay(true), ignored);  // QUIC packets must not wait for each other

  if (auto t = start_tls(s, *target, trust_->credentials()); !t) co_return t.error();
  auto hs = co_await tls_handshake(s);
  if (!hs) co_return hs.error();
  auto up = co_await upgrade(s, target->authority);
  if (!up) co_return up.error();

  auto challenge = co_await read_frame(s);
  if (!challenge) co_return challenge.error();
  if (challenge->type == static_cast<std::uint8_t>(FrameType::kRefused)) {
    // The reason is kept as received because connect_once() compares it with kReplacedReason; only
    // the message gets the printable form.
    s.refused.assign(challenge->payload.begin(), challenge->payload.end());
    co_return Error("the relay refused this machine: " + printable_text(s.refused));
  }
  if (challenge->type != static_cast<std::uint8_t>(FrameType::kChallenge) ||
      challenge->payload.size() != relay::kNonceSize) {
    co_return Error("the relay sent no challenge");
  }
  // The exporter value is derived from this TLS session's secrets, and it is signed together with
  // the relay's challenge. A proof copied to another connection would not fit the exporter value
  // there.
  std::array<std::uint8_t, relay::kExporterSize> exporter{};
  int rv = gnutls_prf_rfc5705(s.tls, relay::kExporterLabel.size(), relay::kExporterLabel.data(), 0, nullptr,
                              exporter.size(), reinterpret_cast<char*>(exporter.data()));
  if (rv < 0) co_return Error(std::string("cannot derive the proof's TLS exporter: ") + gnutls_strerror(rv));
  auto sig = identity_->sign(relay::proof_message(challenge->payload, exporter));
  // The proof's payload is the machine's id followed by the 64 bytes of the signature over the
  // challenge and the exporter value.
  std::vector<std::uint8_t> proof(identity_->id.begin(), identity_->id.end());
  proof.insert(proof.end(), sig.begin(), sig.end());
  std::vector<std::uint8_t> frame;
  relay::append_frame(frame, FrameType::kProof, proof);
  if (auto p = tls_send(s, frame); !p) co_return p.error();
  auto w = co_await flush(s);
  if (!w) co_return w.error();

  for (;;) {
    auto answer = co_await read_frame(s);
    if (!answer) co_return answer.error();
    if (answer->type == static_cast<std::uint8_t>(FrameType::kAccepted)) co_return Ok{};
    if (answer->type == static_cast<std::uint8_t>(FrameType::kRefused)) {
      s.refused.assign(answer->payload.begin(), answer->payload.end());
      co_return Error("the relay refused this machine: " + printable_text(s.refused));
    }
    if (answer->type == static_cast<std::uint8_t>(FrameType::kChallenge)) {
      co_return Error("the relay sent a second challenge");
    }
    // Frames of types we do not know are skipped, as the protocol asks.
  }
}

asio::awaitable<RelayClient::Outcome> RelayClient::serve(std::shared_ptr<Session> s) {
  Outcome end;
  end.was_online = true;
  s->online = true;
  // The new deadline, its text and the ping time must be in place before the cancel, since the
  // watchdog reads them when it wakes. From here on fill() moves the deadline with each read.
  s->deadline = Clock::now() + settings_.read_timeout;
  s->timeout_text = "the relay sent nothing for " + ms_text(settings_.read_timeout);
  s->next_ping = Clock::now() + settings_.ping_interval;
  s->timer.cancel();  // the watchdog takes the new deadline and starts pinging
  // Queued before set_online(true), so the stored record goes out ahead of whatever the online
  // handler asks for.
  if (!record_.empty()) relay::append_frame(control_, FrameType::kPublish, record_);
  set_online(true);
  asio::co_spawn(strand_, write_loop(s), task_end(net_log(), "a relay writer"));

  std::vector<std::uint8_t> plain;
  plain.reserve(kReadChunk);
  for (;;) {
    bool any = false;
    // Frames already in the reader are handled before the socket is read, as the relay may have
    // sent some right behind its acceptance. The conditions are tested again for each frame
    // because a handler may call close().
    while (end.why.empty() && !closed_ && !s->ended) {
      auto f = s->frames.next();
      if (!f) {
        end.why = f.error().text;
        break;
      }
      if (!*f) break;
      dispatch((*f)->type, (*f)->payload, end);
      any = true;
    }
    // Called once after a run of frames rather than per frame, and not at all when a handler has
    // closed the client.
    if (any && !closed_ && events_.batch_end) events_.batch_end();
    if (!end.why.empty() || closed_ || s->ended) break;
    plain.clear();
    auto r = co_await tls_receive(*s, plain);
    if (!r) {
      end.why = r.error().text;
      break;
    }
    s->frames.append(plain);
    if (!s->out.empty()) s->wake.notify();  // TLS answered something of its own
  }
  co_return end;
}

void RelayClient::dispatch(std::uint8_t type, std::span<const std::uint8_t> payload, Outcome& end) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kReceive: {
      auto split = relay::split_id(payload);
      // A frame without a whole id or with an empty datagram is ignored, and it does not count as
      // use of the relay either.
      if (!split || split->second.empty()) return;
      last_used_ = Clock::now();
      if (events_.receive) events_.receive(split->first, split->second);
      return;
    }
    case FrameType::kPeerGone: {
      auto split = relay::split_id(payload);
      if (split && events_.peer_gone) events_.peer_gone(split->first);
      return;
    }
    case FrameType::kPing:
      // Only pings of up to 8 bytes are answered, and the pong returns the same payload so that
      // the relay can match it.
      if (payload.size() <= 8 && control_.size() < kMaxControlBytes) {
        relay::append_frame(control_, FrameType::kPong, payload);
        if (session_) session_->wake.notify();
      }
      return;
    case FrameType::kLookupAnswer: {
      auto split = relay::split_id(payload);
      if (split && events_.lookup_answer) events_.lookup_answer(split->first, split->second);
      return;
    }
    case FrameType::kRefused: {
      std::string reason(payload.begin(), payload.end());
      // Setting end.why is what makes serve() leave its loop; `replaced` then makes run() hold off
      // before it connects again.
      end.why = "the relay dropped this connection: " + reason;
      end.replaced = reason == kReplacedReason;
      return;
    }
    default:
      return;  // kPong, and frames of types we do not know
  }
}

asio::awaitable<void> RelayClient::write_loop(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (!s->ended && !closed_) {
    // Output is tested before each wait, so frames queued before this coroutine first ran, or
    // during a write, are not missed.
    if (!has_output(*s)) {
      co_await s->wake.wait();
      continue;
    }
    batch.clear();
    // Control frames go ahead of datagrams, so a long queue does not delay a pong or a ping. The
    // swap hands control_ an empty buffer to fill during the write.
    batch.swap(control_);
    // The limit is tested before each frame, so a batch may pass it by part of one frame. Frames
    // leave the queue here and are not put back if the write fails.
    while (!queue_.empty() && batch.size() < kWriteBatch) {
      auto& f = queue_.front();
      batch.insert(batch.end(), f.begin(), f.end());
      queued_bytes_ -= f.size();
      queue_.pop_front();
    }
    if (!batch.empty()) {
      if (auto e = tls_send(*s, batch); !e) {
        // Ending the Session closes the socket, so the pending read in serve() fails and the
        // connection is given up as a whole.
        s->end(e.error().text);
        co_return;
      }
    }
    // No await lies between tls_send() and this move, so records leave in the order TLS numbered
    // them. This loop is the only writer once serve() has started it, as two overlapping
    // async_write calls could mix their bytes.
    auto take = std::move(s->out);
    s->out.clear();
    if (take.empty()) continue;
    auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(take), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s->end("cannot write to the relay: " + io_text(ec));
      co_return;
    }
  }
}

asio::awaitable<void> RelayClient::watchdog(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->ended) {
    auto now = Clock::now();
    // Comparing with the deadline as it is now, not as it was when the timer was set, is what lets
    // reads extend it without touching the timer.
    if (now >= s->deadline) {
      s->end(s->timeout_text);
      co_return;
    }
    if (s->online && now >= s->next_ping) {
      std::array<std::uint8_t, 8> nonce;
      randombytes_buf(nonce.data(), nonce.size());
      // The pong itself is not looked at: its bytes extend the deadline in fill(), which is all
      // the ping is for.
      relay::append_frame(control_, FrameType::kPing, nonce);
      s->next_ping = now + settings_.ping_interval;
      s->wake.notify();
    }
    // Sleeps until whichever comes first. With a ping due in 15 s and the deadline in 40 s it
    // wakes after 15 s, sends the ping and works out the next wake-up.
    auto until = s->online ? std::min(s->deadline, s->next_ping) : s->deadline;
    s->timer.expires_at(until);
    boost::system::error_code ec;
    // The error is ignored because a cancel is an ordinary wake-up, from serve() with new times or
    // from end(); the loop tells them apart by `ended`.
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace quorvane::net::detail
