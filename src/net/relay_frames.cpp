#include "net/relay_frames.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorvane::net::relay {

namespace {

void append_header(std::vector<std::uint8_t>& out, FrameType type, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a head into its first line and whether some header `name` holds `token` in its
// comma-separated list.
struct Head {
  std::string_view first_line;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

Result<Head> parse_head(std::string_view head) {
  Head h;
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (first) {
      h.first_line = line;
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error("malformed header line");
    h.fields.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  if (first) return Error("empty head");
  return h;
}

bool has_token(const Head& h, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : h.fields) {
    if (!iequals(n, name)) continue;
    std::size_t pos = 0;
    while (pos <= v.size()) {
      auto comma = v.find(',', pos);
      if (comma == std::string_view::npos) comma = v.size();
      if (iequals(trim(v.substr(pos, comma - pos)), token)) return true;
      pos = comma + 1;
    }
  }
  return false;
}

}  // namespace

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload) {
  append_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, const MachineId& id,
                  std::span<const std::uint8_t> data) {
  append_header(out, type, id.size() + data.size());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), data.begin(), data.end());
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  // Drop what was consumed before growing, so the buffer stays about one frame long.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= 64 * 1024)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<FrameView>> FrameReader::next() {
  std::size_t avail = buffer_.size() - start_;
  if (avail < kFrameHeaderSize) return std::optional<FrameView>{};
  const std::uint8_t* p = buffer_.data() + start_;
  std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
  if (length > kMaxFramePayload) return Error("relay frame too large");
  if (avail < kFrameHeaderSize + length) return std::optional<FrameView>{};
  FrameView f{p[0], std::span<const std::uint8_t>(p + kFrameHeaderSize, length)};
  start_ += kFrameHeaderSize + length;
  return std::optional<FrameView>{f};
}

std::optional<std::pair<MachineId, std::span<const std::uint8_t>>> split_id(std::span<const std::uint8_t> payload) {
  MachineId id{};
  if (payload.size() < id.size()) return std::nullopt;
  std::memcpy(id.data(), payload.data(), id.size());
  return std::make_pair(id, payload.subspan(id.size()));
}

std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> exporter) {
  std::vector<std::uint8_t> m(kProofLabel.begin(), kProofLabel.end());
  m.insert(m.end(), nonce.begin(), nonce.end());
  m.insert(m.end(), exporter.begin(), exporter.end());
  return m;
}

std::string upgrade_request(std::string_view host) {
  std::string r = "GET ";
  r += kRelayPath;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: Upgrade\r\nUpgrade: ";
  r += kUpgradeToken;
  r += "\r\n\r\n";
  return r;
}

std::string upgrade_response() {
  std::string r = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ";
  r += kUpgradeToken;
  r += "\r\n\r\n";
  return r;
}

std::optional<std::size_t> http_head_length(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

Status check_upgrade_request(std::string_view head) {
  auto h = parse_head(head);
  if (!h) return h.error();
  std::string expected = "GET " + std::string(kRelayPath) + " HTTP/1.1";
  if (h->first_line != expected) return Error("not a relay upgrade request");
  if (!has_token(*h, "upgrade", kUpgradeToken)) return Error("the request does not upgrade to the relay protocol");
  return Ok{};
}

Status check_upgrade_response(std::string_view head) {
  auto h = parse_head(head);
  if (!h) return h.error();
  auto line = h->first_line;
  if (line.substr(0, 9) != "HTTP/1.1 " || line.substr(9, 3) != "101") {
    return Error("the relay refused the upgrade: " + std::string(line.substr(0, 200)));
  }
  if (!has_token(*h, "upgrade", kUpgradeToken)) return Error("the relay answered with another protocol");
  return Ok{};
}

}  // namespace quorvane::net::relay
