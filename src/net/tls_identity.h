// The machine's TLS 1.3 identity: its Ed25519 key as a raw public key (no certificates),
// and the sessions that present it. Peers are authenticated by their raw keys alone.
//
// Threads: a TlsIdentity is immutable after create() and may be shared; each session is
// used only on the endpoint's strand.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/address.h"

namespace quorvane::net::detail {

class TlsIdentity {
 public:
  // Loads the key from its 32-byte seed and public key. The caller wipes its own copies.
  static Result<std::unique_ptr<TlsIdentity>> create(const std::array<std::uint8_t, 32>& seed,
                                                     const MachineId& public_key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // A server session that requires a client key and one of `alpns`. `verify` is called
  // with the session once the peer's key has arrived; `ptr` is the session pointer that
  // the QUIC crypto helper expects (its connection reference).
  Result<gnutls_session_t> server_session(const std::vector<std::string>& alpns, void* ptr,
                                          gnutls_certificate_verify_function* verify) const;
  // A client session offering exactly `alpn`.
  Result<gnutls_session_t> client_session(const std::string& alpn, void* ptr,
                                          gnutls_certificate_verify_function* verify) const;

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The peer's Ed25519 key as the handshake presented it; none when it sent no raw public
// key or one of another kind. GnuTLS has already checked the handshake signature.
std::optional<MachineId> peer_key(gnutls_session_t session);

// The ALPN the handshake settled on; empty when none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace quorvane::net::detail
