// Settings of an endpoint, each with its default. Plain values; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/address.h"

namespace quorvane::net {

// Relay servers carry traffic when no direct path works. With relays on and an empty
// list, the endpoint behaves as with relays off.
struct RelaySettings {
  bool enabled = true;
  std::vector<RelayUrl> relays;  // the first is the home relay
  // A PEM bundle of the certificates that vouch for relays; empty: the system's trust store.
  std::string ca_file;

  // Reaching a relay (TCP, TLS, upgrade, proof) fails after this long.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A connection to a relay that has carried no byte for this long is dropped.
  std::chrono::milliseconds read_timeout{45'000};
  // A ping goes to the relay this often, so a live relay always has something to answer.
  std::chrono::milliseconds ping_interval{15'000};
  // Reconnecting waits from the shortest delay, doubling up to the longest.
  std::chrono::milliseconds shortest_retry{250};
  std::chrono::milliseconds longest_retry{30'000};
  // Datagrams waiting to go to one relay, in bytes; beyond it the oldest are dropped.
  std::size_t max_queued_bytes = 2 * 1024 * 1024;
  // A connection to a relay other than the home relay closes after carrying nothing this long.
  std::chrono::milliseconds foreign_idle{60'000};
  // Machines reached through relays that the endpoint keeps an address for: those it dialed
  // or that completed a handshake with it. Beyond it the least recently used is forgotten.
  std::size_t max_relayed_machines = 16'384;
  // Machines that only sent something through a relay (a handshake not yet complete, or
  // nothing QUIC at all) get an address from this smaller table, oldest forgotten first, so
  // a flood of made-up ids can never fill the table above.
  std::size_t max_unconfirmed_relayed_machines = 1'024;
  // Relay URLs of one address that a dial uses, at most; further ones are ignored.
  std::size_t max_relays_per_dial = 4;
  // Clients to relays other than the home relay, at most; a new one closes the least
  // recently used.
  std::size_t max_foreign_relays = 8;

  // UDP ports of the home relay's host that answer STUN binding requests; through them the
  // endpoint learns its address as its NAT maps it. Empty: no probing.
  std::vector<std::uint16_t> stun_ports{3478, 3479};
  // This machine's address record (its home relay and direct addresses, signed) goes to
  // every listed relay: when the relay accepts this machine, when the addresses change
  // (looked at this often), and every `republish_interval`. Each record lives for
  // `record_lifetime`. A change is published at most once per `min_publish_interval`
  // (relays refuse more than a few records a minute from one client); one that comes
  // sooner goes out once the interval has passed.
  bool publish_record = true;
  std::chrono::milliseconds min_publish_interval{15'000};
  std::chrono::seconds record_lifetime{3'600};
  std::chrono::seconds republish_interval{1'200};
  std::chrono::milliseconds address_check{5'000};
  // Finding a machine by its id: the listed relays are asked for its record when a dial
  // has no address this machine can use, when every address has failed, or when none has
  // connected after `lookup_after`. The first answer that verifies starts a window of
  // `lookup_window` in which a fresher record from another relay still wins; without an
  // answer the lookup ends after `lookup_timeout`. A found record is kept for
  // `lookup_cache`, for at most `max_cached_lookups` machines; at most
  // `max_pending_lookups` lookups are under way at once.
  bool lookups = true;
  std::chrono::milliseconds lookup_after{2'000};
  std::chrono::milliseconds lookup_timeout{3'000};
  std::chrono::milliseconds lookup_window{100};
  std::chrono::milliseconds lookup_cache{30'000};
  std::size_t max_cached_lookups = 1'024;
  std::size_t max_pending_lookups = 256;

  // The mapped address is probed again this often (which also keeps the NAT mapping
  // alive); after a round with no answer, sooner: from `stun_answer_wait` on, doubling.
  std::chrono::milliseconds stun_interval{20'000};
  // A probe round whose answers have not all come in this long after it went out is
  // judged on the answers it has.
  std::chrono::milliseconds stun_answer_wait{2'000};
};

// Moving a relayed connection to a direct path (hole punching) and back. Used only with
// relays: they carry the connection until a direct path is proven.
struct DirectPathSettings {
  bool enabled = true;
  // The endpoint looks after its connections' paths this often while one of them has
  // something under way (candidates to send, a punch, a migration): probe pacing.
  std::chrono::milliseconds tick{25};
  // ... and this often otherwise (silence on a direct path, the next attempt); with no
  // open connection it does not wake up at all.
  std::chrono::milliseconds idle_tick{250};
  // A punch: this many binding requests to each candidate of the other machine, this far
  // apart, answers counted until `answer_wait` (or the relayed round trip, if longer)
  // after the last one.
  int probes = 8;
  std::chrono::milliseconds probe_interval{60};
  std::chrono::milliseconds answer_wait{300};
  // Both machines start probing this long after the punch message arrives.
  std::chrono::milliseconds punch_delay{20};
  // Probes sent back to the other machine's probes in one punch, at most (triggered
  // checks; they also find the new mappings of a NAT that maps each destination anew).
  int max_triggered_checks = 8;
  // Binding requests of punches awaiting their answer, endpoint-wide, at most.
  std::size_t max_punch_transactions = 4096;
  // Probes (binding requests) that the punches of one connection send: a burst of up to
  // `peer_probe_burst`, refilled at `peer_probes_per_second`. The other machine chooses the
  // candidates, which may lie anywhere on our network, and asks for punches: this bounds
  // what it can make us send. An honest punch (16 candidates, 8 rounds, its triggered
  // checks) fits in one burst.
  double peer_probe_burst = 160;
  double peer_probes_per_second = 64;
  // Probes of all punches together, per second (and in a burst), at most.
  double probes_per_second = 512;
  // While direct, a connection sends a PING after this long without traffic, so silence is
  // noticed even when no data is outstanding.
  std::chrono::milliseconds keep_alive{1'000};
  // A direct path that brought nothing for this long has gone silent: back to the relay.
  std::chrono::milliseconds silence{3'000};
  // The answering machine tells the dialer through the relay at most this often.
  std::chrono::milliseconds lost_interval{1'000};
  // After a failed punch the next waits from the shortest delay, doubling up to the longest;
  // a change of candidates on either side starts again from the shortest.
  std::chrono::milliseconds shortest_retry{1'000};
  std::chrono::milliseconds longest_retry{60'000};
};

struct EndpointOptions {
  // The machine key as its 32-byte Ed25519 seed; bind() wipes its own copy after use.
  std::array<std::uint8_t, 32> secret_key{};
  // The ALPNs that incoming connections may choose, in order of preference. A connection
  // offering none of them (or none at all) fails its handshake.
  std::vector<std::string> alpns;
  RelaySettings relay;
  DirectPathSettings direct;

  // Local addresses to bind; empty text: no socket of that family.
  std::string ipv4_address = "0.0.0.0";
  std::string ipv6_address = "::";
  std::uint16_t port = 0;  // 0: a port chosen by the system

  // A connection that hears nothing for this long is closed. The effective value is the
  // smaller of ours and the other machine's. Short, so that a machine that died (or whose
  // path is gone) is noticed within seconds even while a poll or request is held open on
  // it; the keep-alive below keeps a live but quiet connection from reaching it.
  std::chrono::milliseconds idle_timeout{5'000};
  // An open connection sends a PING after this long without traffic. Several of them
  // (and their retransmissions) fit in the idle timeout, so a few lost packets do not
  // close a live connection; a machine that died is noticed about keep_alive +
  // idle_timeout after its last packet. Zero: no keep-alive.
  std::chrono::milliseconds keep_alive{1'000};
  // A handshake that has not completed after this long fails.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A dial that has reached no address after this long fails.
  std::chrono::milliseconds dial_timeout{10'000};
  // The next address of a dial is tried this long after the previous one started, unless
  // that one failed sooner.
  std::chrono::milliseconds dial_stagger{250};

  // Incoming connections whose handshake is under way. When the table is full, a new one
  // ends the oldest half-open handshake.
  std::size_t max_incoming_handshakes = 64;
  // Of those, from one IP address at most; further Initial packets from it are dropped.
  std::size_t max_incoming_handshakes_per_address = 8;
  // From this many handshakes under way on, an Initial packet without an address-validation
  // token gets a Retry: a handshake then starts only from an address that can receive.
  std::size_t retry_from_handshakes = 32;
  // How long a Retry's token stays good.
  std::chrono::milliseconds retry_token_lifetime{10'000};
  // An incoming handshake that has not completed after this long fails (the dialer's own
  // limit is handshake_timeout).
  std::chrono::milliseconds incoming_handshake_timeout{4'000};
  // Incoming connections open or waiting to be accepted. When the table is full, a new
  // handshake makes room: the least recently active connection of the machine holding the
  // most goes, or, when every machine holds one, the least recently active connection
  // without a stream in flight. Only when every connection is busy is the newcomer dropped.
  std::size_t max_incoming_connections = 512;
  // Open incoming connections of one machine, at most: a further one closes that machine's
  // least recently active connection, so one key cannot take every slot.
  std::size_t max_incoming_per_machine = 8;
  // A connection with no stream in flight that carried no stream data either way for this
  // long is closed (keep-alives alone do not keep it). Zero: never.
  std::chrono::milliseconds idle_close{120'000};
  // Bidirectional streams the other machine may have open at once on a connection.
  std::uint64_t max_streams = 128;

  // Flow control: what the other machine may send before we read (per stream and per
  // connection), growing with a fast reader up to the maxima.
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t connection_window = 1024 * 1024;
  std::uint64_t max_stream_window = 4 * 1024 * 1024;
  std::uint64_t max_connection_window = 8 * 1024 * 1024;
  // write_all waits while more than this many bytes of a stream are unacknowledged.
  std::uint64_t max_unacked_per_stream = 1024 * 1024;

  // Stateless resets sent per second at most, so we cannot be made to amplify a flood.
  std::uint32_t stateless_resets_per_second = 100;
  // STUN binding requests answered per second for one source address at most, and the
  // sources remembered for that count; beyond them, new sources get no answer.
  std::uint32_t stun_answers_per_second = 20;
  std::size_t max_stun_sources = 4096;
};

}  // namespace quorvane::net
