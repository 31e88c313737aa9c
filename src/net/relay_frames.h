// The relay protocol, shared by the relay server and the endpoint's relay client.
//
// A client opens TLS over TCP to the relay and sends an HTTP/1.1 upgrade request for
// kRelayPath with "Upgrade: quorvane-relay/1". The relay answers "101 Switching
// Protocols" and from then on both sides speak frames:
//
//   type (1 byte) | payload length (4 bytes, big-endian) | payload
//
//   kChallenge  relay → client   32-byte nonce, the relay's first frame
//   kProof      client → relay   32-byte machine id | 64-byte Ed25519 signature over
//                                proof_message(nonce, exporter)
//   kAccepted   relay → client   empty: the client is reachable by its id from now on
//   kRefused    relay → client   UTF-8 reason; the relay closes the connection after it
//   kSend       client → relay   32-byte destination id | one QUIC datagram
//   kReceive    relay → client   32-byte source id | one QUIC datagram
//   kPeerGone   relay → client   32-byte id: no client with that id is connected here
//   kPing/kPong either way       up to 8 opaque bytes, echoed by kPong
//   kPublish    client → relay   the client's own address record (net/address_record.h)
//   kLookup     client → relay   32-byte machine id
//   kLookupAnswer relay → client 32-byte machine id | that machine's address record, or
//                                nothing after the id when the relay holds none
//
// A relay that does not know kPublish and kLookup skips them like any unknown frame, so
// a lookup sent to it is never answered: clients give up after a time limit.
//
// The exporter value is the TLS keying-material exporter (RFC 5705 / RFC 8446) of the
// connection with kExporterLabel, no context, 32 bytes, so a proof made for one TLS
// connection is worthless on any other. Frames of an unknown type are skipped, so the
// protocol can grow.
//
// Plain functions and values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/address.h"

namespace quorvane::net::relay {

inline constexpr std::string_view kRelayPath = "/quorvane/relay";
inline constexpr std::string_view kUpgradeToken = "quorvane-relay/1";
inline constexpr std::string_view kProofLabel = "quorvane-relay/1 proof";
inline constexpr std::string_view kExporterLabel = "EXPORTER-quorvane-relay-proof";
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kExporterSize = 32;
inline constexpr std::size_t kFrameHeaderSize = 5;
// The largest payload either side accepts: an id and a datagram far above any QUIC packet.
inline constexpr std::size_t kMaxFramePayload = 32 + 65'535;
// The largest HTTP head (request or answer) either side reads before the frames.
inline constexpr std::size_t kMaxHttpHead = 8 * 1024;

enum class FrameType : std::uint8_t {
  kChallenge = 1,
  kProof = 2,
  kAccepted = 3,
  kRefused = 4,
  kSend = 5,
  kReceive = 6,
  kPeerGone = 7,
  kPing = 8,
  kPong = 9,
  kPublish = 10,
  kLookup = 11,
  kLookupAnswer = 12,
};

// Appends one frame to `out`.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload);
// Appends a frame whose payload is `id` followed by `data` (kSend, kReceive).
void append_frame(std::vector<std::uint8_t>& out, FrameType type, const MachineId& id,
                  std::span<const std::uint8_t> data);

struct FrameView {
  std::uint8_t type = 0;  // raw, so unknown types can be skipped
  std::span<const std::uint8_t> payload;
};

// Cuts frames out of a byte stream. Bytes go in with `append`; `next` yields each whole
// frame in turn (valid until the next call to append or next). A frame announcing more
// than kMaxFramePayload bytes is an error and the stream cannot go on.
class FrameReader {
 public:
  void append(std::span<const std::uint8_t> bytes);
  Result<std::optional<FrameView>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

// Splits a kSend/kReceive/kPeerGone payload into its id and the rest; none if too short.
std::optional<std::pair<MachineId, std::span<const std::uint8_t>>> split_id(std::span<const std::uint8_t> payload);

// The bytes a client signs: kProofLabel | nonce | exporter.
std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> exporter);

// The client's upgrade request for the relay at `host` (the URL's host, with ":port"
// when the URL names one).
std::string upgrade_request(std::string_view host);
// The relay's answer to a good request.
std::string upgrade_response();

// Finds the end of an HTTP head ("\r\n\r\n"); the head's length including it, or none.
std::optional<std::size_t> http_head_length(std::string_view bytes);
// Checks a request head (without the body): "GET kRelayPath HTTP/1.1" with an Upgrade
// header naming kUpgradeToken (header names and the token case-insensitive).
Status check_upgrade_request(std::string_view head);
// Checks an answer head: status 101 and the Upgrade header naming kUpgradeToken.
Status check_upgrade_response(std::string_view head);

}  // namespace quorvane::net::relay
