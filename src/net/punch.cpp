/*
 * Turns punch messages into bytes and back, and makes the choices around a punch: which addresses
 * to probe, how often, and which answer wins. encode and decode mirror each other over a kind byte
 * followed by big-endian fields, with Reader doing the bounds checks. punch_targets filters a
 * peer's Candidates, PunchTransactions ties an answer to its request, and choose_path ranks the
 * PathAnswers. The caller passes the time in, and must serialize calls on one ProbeBudget or
 * PunchTransactions, which change state without a lock.
 */
#include "net/punch.h"

#include <algorithm>

#include "net/big_endian.h"

namespace quorvane::net::detail {

namespace {

// These values are the first byte on the wire, so renumbering one breaks the exchange with
// machines that use the old number.
enum Kind : std::uint8_t { kCandidates = 1, kPunchAt = 2, kDirectLost = 3 };
enum FamilyByte : std::uint8_t { kIpv4 = 4, kIpv6 = 6 };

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
    // at_ never passes d_.size(), so the subtraction cannot wrap; testing at_ + n instead could
    // overflow for a huge n.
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
    // The count byte and the loop share this cap, so a longer list loses its tail rather than
    // being refused by decode. One IPv4 candidate gives 13 bytes: kind 1, generation 4, count 1,
    // family 1, address 4, port 2.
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
      // Trailing bytes are an error, so a field appended to this kind would make existing readers
      // refuse the message.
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

bool ProbeBudget::take(Clock::time_point now) {
  // The first call finds a full bucket. At 10 per second, an empty bucket holds 0.5 after 50 ms
  // and refuses; 50 ms later it holds 1 and grants. A time at or before last_ adds nothing and
  // does not move last_ back, so no interval is credited twice.
  if (started_ && now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  }
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool PunchTransactions::add(const stun::TransactionId& id, const Entry& e) {
  if (entries_.size() >= max_) return false;
  return entries_.emplace(id, e).second;
}

std::optional<PunchTransactions::Entry> PunchTransactions::take(const stun::TransactionId& id,
                                                                const SocketAddress& from) {
  auto it = entries_.find(id);
  // An answer from the wrong address leaves the entry in place, so the genuine one can still claim
  // it.
  if (it == entries_.end() || it->second.remote != from) return std::nullopt;
  Entry e = it->second;
  entries_.erase(it);
  return e;
}

void PunchTransactions::expire(Clock::time_point before) {
  std::erase_if(entries_, [before](const auto& e) { return e.second.sent < before; });
}

void PunchTransactions::forget(std::uint64_t owner) {
  std::erase_if(entries_, [owner](const auto& e) { return e.second.owner == owner; });
}

std::string short_id(const MachineId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0xf];
  }
  return out;
}

bool direct_path_silent(Clock::time_point since, Clock::time_point last_heard, Clock::time_point now,
                        std::chrono::milliseconds limit) {
  // Counting from the later moment gives a new path its full limit: since 10 s, last heard 4 s and
  // limit 5 s means silent from 15 s, not 9 s.
  return now - std::max(since, last_heard) >= limit;
}

namespace {

bool worth_probing(const SocketAddress& a) {
  if (a.port == 0) return false;
  if (a.family == SocketAddress::Family::kIpv4) {
    if (a.bytes[0] == 127 || a.bytes[0] == 0) return false;
    if (a.bytes[0] == 169 && a.bytes[1] == 254) return false;
    return true;
  }
  bool zero = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero) return false;  // :: and ::1
  // The mask covers fe80::/10, so the second byte may run from 0x80 to 0xbf.
  if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return false;
  if (a.bytes[0] == 0x01 &&
      std::all_of(a.bytes.begin() + 1, a.bytes.begin() + 8, [](std::uint8_t b) { return b == 0; })) {
    return false;  // the discard prefix of relayed paths
  }
  return true;
}

}  // namespace

std::vector<SocketAddress> punch_targets(const Candidates& peer, const std::vector<SocketAddress>& locals) {
  std::vector<SocketAddress> out;
  for (const auto& a : peer.addresses) {
    if (!worth_probing(a)) continue;
    bool family =
        std::any_of(locals.begin(), locals.end(), [&](const SocketAddress& l) { return l.family == a.family; });
    if (family && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace quorvane::net::detail
