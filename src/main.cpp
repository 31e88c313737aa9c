// quorvane-vesk <home>: the bridge between one local core and other machines.
// For now: loads or creates the machine key, announces itself with the "ready" line,
// and serves until standard input ends.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "endpoint/ticket.h"
#include "identity/key.h"
#include "json/json.h"

namespace {

constexpr char kUsage[] = "quorvane-vesk <home>";

int fail(const quorvane::Error& e) {
  std::string report = "Error: " + e.text + "\n";
  if (!e.causes.empty()) {
    report += "\nCaused by:\n";
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      report += "    ";
      if (e.causes.size() > 1) report += std::to_string(i) + ": ";
      report += e.causes[i] + "\n";
    }
  }
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(quorvane::Error(kUsage));
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s\n", kUsage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quorvane-vesk %s\n", VESK_VERSION);
    return 0;
  }
  auto key = quorvane::load_key(argv[1]);
  if (!key) return fail(key.error());

  quorvane::net::EndpointAddress own;
  own.id = key->public_key();
  quorvane::json::Value ready = {{"id", key->id_text()}, {"op", "ready"}, {"ticket", quorvane::write_ticket(own)}};
  std::string line = quorvane::json::write(ready) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::string request;
  while (std::getline(std::cin, request)) {
  }
  return 0;
}
