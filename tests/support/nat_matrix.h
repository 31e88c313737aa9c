// The pairs of NAT kinds (by the NAT lab's names) that direct paths are tested across, and
// whether each should end direct. The NAT lab runs them with real kernels, the simulated
// network under many seeds.
#pragma once

#include <string>

namespace quorvane::testing {

struct NatPair {
  std::string nat_a;
  std::string nat_b;  // "public": B on the relay's public segment
  bool direct;
};

// Direct wherever at least one side keeps its mapping for every destination and the
// other side's filtering lets the punch in; through the relay otherwise. A symmetric NAT
// meets a full-cone or address-restricted one through the triggered check.
inline const NatPair kNatMatrix[] = {
    {"full", "full", true},
    {"full", "restricted", true},
    {"full", "port-restricted", true},
    {"symmetric", "full", true},
    {"restricted", "restricted", true},
    {"restricted", "port-restricted", true},
    {"symmetric", "restricted", true},
    {"port-restricted", "port-restricted", true},
    {"symmetric", "port-restricted", false},
    {"symmetric", "symmetric", false},
    {"full", "public", true},
    {"restricted", "public", true},
    {"port-restricted", "public", true},
    {"symmetric", "public", true},
};

}  // namespace quorvane::testing
