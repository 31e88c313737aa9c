// make_test_cert DIR NAME-OR-IP...: writes DIR/cert.pem and DIR/key.pem, a self-signed
// certificate for the names, so that shell tests can start a relay.
#include <cstdio>

#include "support/relay_certs.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_test_cert DIR NAME-OR-IP...\n");
    return 2;
  }
  std::vector<std::string> names(argv + 2, argv + argc);
  auto cert = quorvane::testing::write_test_cert(argv[1], names);
  if (!cert.error.empty()) {
    std::fprintf(stderr, "make_test_cert: %s\n", cert.error.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", cert.cert_file.c_str(), cert.key_file.c_str());
  return 0;
}
