#include "net/punch.h"

#include <algorithm>

namespace quorvane::net::detail {

namespace {

enum Kind : std::uint8_t { kCandidates = 1, kPunchAt = 2, kDirectLost = 3 };
enum FamilyByte : std::uint8_t { kIpv4 = 4, kIpv6 = 6 };

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Reads big-endian numbers and bytes, failing once past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool u8(std::uint8_t& v) {
    if (d_.size() - at_ < 1) return false;
    v = d_[at_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint8_t a, b;
    if (!u8(a) || !u8(b)) return false;
    v = static_cast<std::uint16_t>(a << 8 | b);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = std::uint32_t{a} << 16 | b;
    return true;
  }
  bool bytes(std::uint8_t* out, std::size_t n) {
    if (d_.size() - at_ < n) return false;
    std::copy_n(d_.begin() + static_cast<std::ptrdiff_t>(at_), n, out);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == d_.size(); }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode(const PunchMessage& m) {
  std::vector<std::uint8_t> out;
  if (const auto* c = std::get_if<Candidates>(&m)) {
    out.push_back(kCandidates);
    put32(out, c->generation);
    const std::size_t n = std::min(c->addresses.size(), kMaxCandidates);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& a = c->addresses[i];
      const bool v4 = a.family == SocketAddress::Family::kIpv4;
      out.push_back(v4 ? kIpv4 : kIpv6);
      out.insert(out.end(), a.bytes.begin(), a.bytes.begin() + (v4 ? 4 : 16));
      put16(out, a.port);
    }
  } else if (const auto* p = std::get_if<PunchAt>(&m)) {
    out.push_back(kPunchAt);
    put32(out, p->attempt);
    put32(out, p->delay_ms);
  } else {
    out.push_back(kDirectLost);
  }
  return out;
}

std::optional<PunchMessage> decode(std::span<const std::uint8_t> data) {
  Reader r(data);
  std::uint8_t kind;
  if (!r.u8(kind)) return std::nullopt;
  switch (kind) {
    case kCandidates: {
      Candidates c;
      std::uint8_t n;
      if (!r.u32(c.generation) || !r.u8(n) || n > kMaxCandidates) return std::nullopt;
      for (std::uint8_t i = 0; i < n; ++i) {
        std::uint8_t family;
        if (!r.u8(family) || (family != kIpv4 && family != kIpv6)) return std::nullopt;
        SocketAddress a;
        a.family = family == kIpv4 ? SocketAddress::Family::kIpv4 : SocketAddress::Family::kIpv6;
        if (!r.bytes(a.bytes.data(), family == kIpv4 ? 4 : 16) || !r.u16(a.port) || a.port == 0) return std::nullopt;
        c.addresses.push_back(a);
      }
      if (!r.done()) return std::nullopt;
      return c;
    }
    case kPunchAt: {
      PunchAt p;
      if (!r.u32(p.attempt) || !r.u32(p.delay_ms) || !r.done()) return std::nullopt;
      return p;
    }
    case kDirectLost:
      if (!r.done()) return std::nullopt;
      return DirectLost{};
    default:
      return std::nullopt;
  }
}

std::optional<PathAnswer> choose_path(std::span<const PathAnswer> answers) {
  if (answers.empty()) return std::nullopt;
  return *std::min_element(answers.begin(), answers.end(), [](const PathAnswer& x, const PathAnswer& y) {
    if (x.rtt != y.rtt) return x.rtt < y.rtt;
    if (x.remote != y.remote) return x.remote < y.remote;
    return x.local < y.local;
  });
}

std::chrono::milliseconds PunchBackoff::next() {
  auto d = current_;
  current_ = std::min(current_ * 2, longest_);
  return d;
}

}  // namespace quorvane::net::detail
