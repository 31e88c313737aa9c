#include "net/tls_identity.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quorvane::net::detail {

namespace {

// TLS 1.3 only, Ed25519 signatures only, raw public keys both ways, no middlebox
// compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// No session tickets: a resumed session presents no key, and every connection must prove it.
constexpr unsigned kSessionFlags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;

Error tls_error(const char* what, int rv) { return Error(std::string(what) + ": " + gnutls_strerror(rv)); }

// GNUTLS_ALPN_MANDATORY lets through a client that offers no ALPN at all; this refuses it.
int require_alpn(gnutls_session_t session, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
  if (when != GNUTLS_HOOK_POST) return 0;
  gnutls_datum_t alpn;
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

Result<gnutls_session_t> common_session(gnutls_certificate_credentials_t creds, unsigned flags, void* ptr,
                                        gnutls_certificate_verify_function* verify,
                                        const std::vector<std::string>& alpns, bool server) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, flags | kSessionFlags);
  if (rv != 0) return tls_error("cannot start a TLS session", rv);
  auto fail = [&](const char* what, int r) {
    gnutls_deinit(s);
    return tls_error(what, r);
  };
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) return fail("cannot set TLS priorities", rv);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("cannot configure the QUIC TLS session", GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(s, ptr);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds)) != 0) return fail("cannot set TLS key", rv);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    if (a.empty()) continue;  // a dial with no ALPN offers none
    protos.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  unsigned alpn_flags = server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
  if (!protos.empty() && (rv = gnutls_alpn_set_protocols(s, protos.data(), protos.size(), alpn_flags)) != 0) {
    return fail("cannot set the ALPN list", rv);
  }
  gnutls_session_set_verify_function(s, verify);
  if (server) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const std::array<std::uint8_t, 32>& seed,
                                                         const MachineId& public_key) {
  std::unique_ptr<TlsIdentity> id(new TlsIdentity);
  int rv = gnutls_certificate_allocate_credentials(&id->credentials_);
  if (rv != 0) return tls_error("cannot allocate TLS credentials", rv);

  gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  if ((rv = gnutls_privkey_init(&priv)) != 0) return tls_error("cannot load the machine key", rv);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) != 0) {
    gnutls_privkey_deinit(priv);
    return tls_error("cannot load the machine key", rv);
  }
  if ((rv = gnutls_pubkey_init(&pub)) != 0 ||
      (rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) != 0) {
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return tls_error("cannot load the machine's public key", rv);
  }
  gnutls_pcert_st pcert;
  if ((rv = gnutls_pcert_import_rawpk(&pcert, pub, 0)) != 0) {  // takes over `pub`
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return tls_error("cannot load the machine's public key", rv);
  }
  // The credentials take over the key and the certificate's contents.
  if ((rv = gnutls_certificate_set_key(id->credentials_, nullptr, 0, &pcert, 1, priv)) != 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return tls_error("cannot set the machine key", rv);
  }
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<gnutls_session_t> TlsIdentity::server_session(const std::vector<std::string>& alpns, void* ptr,
                                                     gnutls_certificate_verify_function* verify) const {
  return common_session(credentials_, GNUTLS_SERVER, ptr, verify, alpns, true);
}

Result<gnutls_session_t> TlsIdentity::client_session(const std::string& alpn, void* ptr,
                                                     gnutls_certificate_verify_function* verify) const {
  return common_session(credentials_, GNUTLS_CLIENT, ptr, verify, {alpn}, false);
}

std::optional<MachineId> peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n != 1) return std::nullopt;
  gnutls_pcert_st pcert;
  if (gnutls_pcert_import_rawpk_raw(&pcert, &certs[0], GNUTLS_X509_FMT_DER, 0, 0) != 0) return std::nullopt;
  std::optional<MachineId> out;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{nullptr, 0};
  if (gnutls_pubkey_export_ecc_raw2(pcert.pubkey, &curve, &x, nullptr, 0) == 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      MachineId id;
      std::copy(x.data, x.data + 32, id.begin());
      out = id;
    }
    gnutls_free(x.data);
  }
  gnutls_pcert_deinit(&pcert);
  return out;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t alpn;
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return {};
  return std::string(reinterpret_cast<const char*>(alpn.data), alpn.size);
}

}  // namespace quorvane::net::detail
