// Self-signed certificates for relay tests: an ECDSA P-256 key and an X.509 certificate
// naming the given IP addresses and DNS names, valid from an hour ago for a day, and a
// CA so that it can be its own trust anchor. Written as PEM files (cert.pem, key.pem).
//
// Any thread; in the vesk_test_support library, which links GnuTLS.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

struct TestCert {
  std::string cert_file, key_file;
  std::string error;  // empty on success; then both files exist
};

// Writes dir/cert.pem and dir/key.pem. Each entry of `ips_and_names` that parses as an
// IPv4 or IPv6 address becomes an IP address entry of the subject alternative names,
// anything else a DNS name.
TestCert write_test_cert(const std::filesystem::path& dir, const std::vector<std::string>& ips_and_names);

}  // namespace quorvane::testing
