// Records: the signed entries of a feed in the format "quorvane/record/1". A record
// travels and is stored as two texts, the record text (one JSON object) and the
// writer's Ed25519 signature over it in hexadecimal. The pair proves itself: a
// record is good when the signature matches the key that the record names.
//
// The record id is the SHA-256 of the text's exact bytes, so two texts that differ
// in any byte (whitespace, unknown members) are different records.
//
// Every function here is pure and may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/key.h"
#include "json/json.h"

namespace quorvane {

// Longest record text, in bytes (messages name it as 1024 KiB).
inline constexpr std::size_t kMaxRecordText = 1'048'576;

// The bytes signed are this prefix followed directly by the record text.
inline constexpr std::string_view kRecordSigningPrefix = "quorvane/record/1\n";

// A record whose text passed `read_record`. Owns all its texts.
struct Record {
  std::string text;  // exactly as received or written
  std::string sig;   // exactly as received or written
  std::string id;    // record id: 64 lowercase hexadecimal digits
  std::string by;    // the writer's machine id; the feed id
  std::string m;     // the quorvane
  std::string prev;  // id of the feed's record seq - 1, or empty for seq 1
  std::string k;     // "layout", "value" or "type"
  std::string node;  // the core's label for what the record concerns
  std::int64_t seq = 0;
  double at = 0;  // seconds since the Unix epoch, by the writer's clock
};

// A record as it travels: its text and its signature text.
struct SignedText {
  std::string text;
  std::string sig;
};

// The record id of a text: SHA-256 of its bytes in lowercase hexadecimal.
std::string record_id(std::string_view text);

// Reads the record text and computes its id; `sig` is kept, not looked at.
// Failures, the first failing check deciding:
//   "a record's text is not JSON" (cause: the reader's message; also for nesting
//     deeper than 127 levels)
//   "a record is an object"
//   "not a record of this format (v 1)"        "v" is not the integer 1
//   "a record's by is missing" / "a record's k is missing"   not present as a string
//   "a record's seq is missing"                not an integer that fits 64 signed bits
//   "a record's at is missing"                 not a number
//   "a record names a kind, a sequence from 1, and a 32-byte key"
//     no "body", a kind other than the three, "by" not 64 bytes, or seq below 1
//   "a record's m is missing" / "a record's prev is missing" / "a record's node is missing"
Result<Record> read_record(std::string text, std::string sig);

// The full check of a record from another machine. Failures, in this order:
//   "a record's text is over 1024 KiB"   (nothing else is looked at)
//   any failure of `read_record`
//   "a record names a key that is not one"   "by" not 64 lowercase hex digits of a point
//   "a record's signature is not hex"
//   "a record's signature is not 64 bytes"
//   "a record's signature does not match the key that claims it"
Result<Record> check_record(std::string text, std::string sig);

// The rest of `check_record` for a record that `read_record` gave: its key and its
// signature, with the same failures in the same order.
Result<Record> check_signature(Record read);

// Builds and signs a record of this machine's own feed: the text in the JSON text
// form (members in byte order, no whitespace) and the signature in 128 lowercase hex
// digits. `feed_id` is `key`'s machine id; `body` null stands for no body.
// Failures: "no record kind {k}" for a kind other than the three;
// "a record is at most 1024 KiB of text; this one is {n} KiB" for a text too long.
Result<SignedText> write_record(const MachineKey& key, std::string_view feed_id, std::string_view m, std::string_view k,
                                std::string_view node, const json::Value& body, std::int64_t seq, std::string_view prev,
                                double at);

}  // namespace quorvane
