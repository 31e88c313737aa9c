// A relay client written from the protocol, on a blocking socket, for the tests and
// benchmarks that must send what an honest client never would.
#pragma once

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "net/relay_frames.h"
#include "support/test_bytes.h"

namespace quorvane::testing {

using net::MachineId;
using net::relay::FrameType;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Frame {
  FrameType type;
  Bytes payload;
};

struct Key {
  MachineId id{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  Key() { crypto_sign_keypair(id.data(), secret.data()); }
};

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes id_and(const MachineId& id, const Bytes& data) {
  Bytes out;
  out.reserve(id.size() + data.size());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A relay client written from the protocol, on a blocking socket: each read waits at
// most the time it is given.
class RawClient {
 public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens TCP to 127.0.0.1:port; false if refused.
  bool connect_tcp(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source_host_byte > 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000000u | (source_host_byte << 8) | 1u);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};  // a backstop: no read or write blocks a test for long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
  }

  // TCP and the TLS handshake, trusting `ca_file` for 127.0.0.1.
  bool connect_tls(std::uint16_t port, const std::string& ca_file) {
    if (!connect_tcp(port)) return false;
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_x509_trust_file(credentials_, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_session_set_verify_cert(session_, "127.0.0.1", 0);
    gnutls_transport_set_int(session_, fd_);
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && !gnutls_error_is_fatal(rc) && rc != GNUTLS_E_AGAIN);
    return rc == 0;
  }

  // Sends the upgrade request; returns the answer's head.
  std::string upgrade(std::uint16_t port, std::string request = "") {
    if (request.empty()) request = net::relay::upgrade_request("127.0.0.1:" + std::to_string(port));
    write(bytes_of(request));
    std::string head;
    while (!net::relay::http_head_length(head)) {
      auto more = read_some(2s);
      if (!more) return head;
      head += text_of(*more);
    }
    auto length = *net::relay::http_head_length(head);
    auto rest = head.substr(length);
    reader_.append(bytes_of(rest));
    return head.substr(0, length);
  }

  // Upgrades and answers the challenge as `key`; the relay's verdict (kAccepted or
  // kRefused), or none.
  std::optional<Frame> authenticate(std::uint16_t port, const Key& key) {
    if (net::relay::check_upgrade_response(upgrade(port))) {
      auto challenge = read_frame(2s);
      if (!challenge || challenge->type != FrameType::kChallenge) return std::nullopt;
      nonce = challenge->payload;
      send_proof(key, key.id);
      return read_frame(2s);
    }
    return std::nullopt;
  }

  // The proof for this connection, signed by `signer`, claiming `claimed`.
  Bytes proof(const Key& signer, const MachineId& claimed) {
    std::array<std::uint8_t, 32> exporter{};
    auto label = net::relay::kExporterLabel;
    gnutls_prf_rfc5705(session_, label.size(), label.data(), 0, nullptr, exporter.size(),
                       reinterpret_cast<char*>(exporter.data()));
    auto message = net::relay::proof_message(nonce, exporter);
    Bytes p(claimed.begin(), claimed.end());
    p.resize(32 + crypto_sign_BYTES);
    crypto_sign_detached(p.data() + 32, nullptr, message.data(), message.size(), signer.secret.data());
    return p;
  }
  void send_proof(const Key& signer, const MachineId& claimed) { send(FrameType::kProof, proof(signer, claimed)); }

  void send(FrameType type, const Bytes& payload) {
    Bytes out;
    net::relay::append_frame(out, type, payload);
    write(out);
  }

  bool write(const Bytes& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = session_ ? gnutls_record_send(session_, bytes.data() + off, bytes.size() - off)
                           : ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame within `limit`; none at the deadline or when the connection ended.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (true) {
      auto f = reader_.next();
      if (!f) return std::nullopt;
      if (*f) return Frame{static_cast<FrameType>((*f)->type), Bytes((*f)->payload.begin(), (*f)->payload.end())};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      auto more = read_some(left);
      if (!more) return std::nullopt;
      reader_.append(*more);
    }
  }

  // The next frame of `type`, skipping others.
  std::optional<Frame> read_frame_of(FrameType type, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      auto f = read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
      if (!f) return std::nullopt;
      if (f->type == type) return f;
    }
    return std::nullopt;
  }

  // True when the relay closes the connection within `limit` (whatever it sends first).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      if (!read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()))) {
        return !timed_out_;
      }
    }
    return false;
  }

  int fd() const { return fd_; }
  Bytes nonce;
  int receive_buffer = 0;              // SO_RCVBUF before connecting, when set: a slow reader fills up sooner
  std::uint32_t source_host_byte = 0;  // when set, connects from 127.0.N.1

 private:
  // Some bytes within `limit`; none at the end of the connection or at the deadline
  // (then timed_out_ is set).
  std::optional<Bytes> read_some(std::chrono::milliseconds limit) {
    timed_out_ = false;
    if (!session_ || gnutls_record_check_pending(session_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(limit.count(), 0))) == 0) {
        timed_out_ = true;
        return std::nullopt;
      }
    }
    Bytes buf(64 * 1024);
    ssize_t n =
        session_ ? gnutls_record_recv(session_, buf.data(), buf.size()) : ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == GNUTLS_E_AGAIN && session_) {
      timed_out_ = true;
      return std::nullopt;
    }
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  int fd_ = -1;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  net::relay::FrameReader reader_;
  bool timed_out_ = false;
};

}  // namespace quorvane::testing
