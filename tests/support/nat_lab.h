// Test labs of network namespaces: two hosts, A and B, each behind its own NAT, and a
// relay host R on a public segment between them (tests/tools/nat-lab). Programs run in
// a host with `in(host, program, args)`, which VeskProcess and TestCore take as their
// program and arguments.
//
// Needs root and network namespaces; `unavailable()` says why a lab cannot be built here,
// so tests skip with that reason elsewhere.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace quorvane::testing {

inline std::string natlab_tool() { return std::string(VESK_VECTORS_DIR) + "/../tools/nat-lab/nat-lab"; }

// Runs a shell command quietly; true on exit status 0.
inline bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class NatLab {
 public:
  struct Options {
    std::string nat_a = "port-restricted";  // full, restricted, port-restricted, symmetric
    std::string nat_b = "port-restricted";
    double loss_percent = 0;
    int delay_ms = 0;
  };

  // Why no lab can be built on this machine; empty when one can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "nat-lab needs root (network namespaces and nftables)";
    const std::string probe = "natlab-probe-" + std::to_string(::getpid());
    if (!run_quietly("ip netns add " + probe)) return "this machine cannot create network namespaces";
    run_quietly("ip netns del " + probe);
    if (!run_quietly("command -v nft")) return "nat-lab needs nft (the nftables package)";
    return "";
  }

  // Builds the lab; ok() tells whether it came up.
  explicit NatLab(const Options& options)
      : name_("v" + std::to_string(::getpid() % 100000) + "n" + std::to_string(counter()++)) {
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.2f", options.loss_percent);
    up_ = run_quietly(natlab_tool() + " up " + name_ + " --nat-a " + options.nat_a + " --nat-b " + options.nat_b +
                      " --loss " + loss + " --delay " + std::to_string(options.delay_ms));
  }
  ~NatLab() {
    if (up_) run_quietly(natlab_tool() + " down " + name_ + " --kill");
  }
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  bool ok() const { return up_; }
  const std::string& name() const { return name_; }

  // The program and arguments that run `program args...` in `host` (A, B, R, NA, NB).
  struct Command {
    std::string program;
    std::vector<std::string> args;
  };
  Command in(const std::string& host, const std::string& program, const std::vector<std::string>& args) const {
    Command c{natlab_tool(), {"exec", name_, host, "--", program}};
    c.args.insert(c.args.end(), args.begin(), args.end());
    return c;
  }
  // Runs a shell command in `host` to its end; true on exit status 0.
  bool run(const std::string& host, const std::string& command) const {
    return run_quietly(natlab_tool() + " exec " + name_ + " " + host + " -- sh -c '" + command + "'");
  }

  static constexpr const char* kRelayAddress = "198.18.0.10";

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  bool up_ = false;
};

}  // namespace quorvane::testing
