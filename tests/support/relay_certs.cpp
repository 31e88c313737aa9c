/*
 * Builds a throwaway key and a certificate signed with that same key, all in memory through
 * GnuTLS, and writes both to disk as PEM only once every step has succeeded. The order matters:
 * the key goes into the certificate before its id is computed, and signing follows the last field.
 * Each step's return code is checked, and every exit passes through one cleanup lambda that frees
 * the GnuTLS objects and fills in the result.
 */
#include "support/relay_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace quorvane::testing {

namespace {

// Writes `d` to a new file `path` with `mode` (the private key: readable by its owner only).
bool write_pem(const std::filesystem::path& path, const gnutls_datum_t& d, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open() applies only to a file it creates, and the umask narrows it; this
  // sets the exact mode on an existing file too, before any bytes go in.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < d.size) {
    const ssize_t n = ::write(fd, d.data + done, d.size - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close() comes first in the expression so that the descriptor is released even after a failed
  // write; an error from close() also counts as failure.
  return ::close(fd) == 0 && ok;
}

std::string gnutls_failure(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

}  // namespace

TestCert write_test_cert(const std::filesystem::path& dir, const std::vector<std::string>& ips_and_names) {
  TestCert out;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t cert_pem{nullptr, 0}, key_pem{nullptr, 0};
  // The handles and buffers start out null, so this can run after any step and frees just what
  // exists by then. An error also clears both paths.
  auto finish = [&](std::string error) {
    if (cert_pem.data) gnutls_free(cert_pem.data);
    if (key_pem.data) gnutls_free(key_pem.data);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    out.error = std::move(error);
    if (!out.error.empty()) out.cert_file.clear(), out.key_file.clear();
    return out;
  };

  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return finish(gnutls_failure("key init", rc));
  rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return finish(gnutls_failure("key generation", rc));
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return finish(gnutls_failure("certificate init", rc));

  std::time_t now = std::time(nullptr);
  std::array<unsigned char, 8> serial{};
  std::random_device random;
  for (auto& b : serial) b = static_cast<unsigned char>(random());
  // DER integers are signed, so the top bit must be clear: a first byte of 0x80 becomes 0x01, and
  // 0xff becomes 0x7f.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);  // positive and non-zero
  const char* dn_error = nullptr;
  // The chain stops at the first failure, leaving its code in `rc` for the message.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn(crt, "CN=quorvane relay test", &dn_error)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key)) < 0 || (rc = gnutls_x509_crt_set_basic_constraints(crt, 1, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN)) < 0) {
    return finish(gnutls_failure("certificate fields", rc));
  }
  std::array<unsigned char, 64> key_id{};
  std::size_t key_id_size = key_id.size();
  // `key_id_size` goes in as the buffer's capacity and comes back as the id's length.
  if ((rc = gnutls_x509_crt_get_key_id(crt, 0, key_id.data(), &key_id_size)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_key_id(crt, key_id.data(), key_id_size)) < 0) {
    return finish(gnutls_failure("subject key id", rc));
  }
  for (const auto& name : ips_and_names) {
    std::array<unsigned char, 16> ip{};
    if (inet_pton(AF_INET, name.c_str(), ip.data()) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, name.c_str(), ip.data()) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 16, GNUTLS_FSAN_APPEND);
    } else {
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    if (rc < 0) return finish(gnutls_failure("subject alternative name", rc));
  }
  if ((rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) {
    return finish(gnutls_failure("signing", rc));
  }
  if ((rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem)) < 0 ||
      (rc = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem)) < 0) {
    return finish(gnutls_failure("export", rc));
  }

  std::error_code ec;
  // `ec` goes unread because a directory that could not be made shows up as a failed open in
  // write_pem.
  std::filesystem::create_directories(dir, ec);
  out.cert_file = (dir / "cert.pem").string();
  out.key_file = (dir / "key.pem").string();
  if (!write_pem(out.cert_file, cert_pem, 0644) || !write_pem(out.key_file, key_pem, 0600)) {
    return finish("cannot write the certificate files in " + dir.string());
  }
  return finish({});
}

}  // namespace quorvane::testing
