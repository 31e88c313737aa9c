#include "store/record.h"

#include <array>
#include <cstring>
#include <limits>

#include <nettle/sha2.h>

#include "base/hex.h"
#include "identity/point.h"

namespace quorvane {
namespace {

constexpr char kNotJson[] = "a record's text is not JSON";
constexpr char kNotObject[] = "a record is an object";
constexpr char kNotV1[] = "not a record of this format (v 1)";
constexpr char kSeqMissing[] = "a record's seq is missing";
constexpr char kAtMissing[] = "a record's at is missing";
constexpr char kShape[] = "a record names a kind, a sequence from 1, and a 32-byte key";
constexpr char kNotAKey[] = "a record names a key that is not one";
constexpr char kSigNotHex[] = "a record's signature is not hex";
constexpr char kSigNot64[] = "a record's signature is not 64 bytes";
constexpr char kSigMismatch[] = "a record's signature does not match the key that claims it";

constexpr std::size_t kKiB = 1024;

Error missing(std::string_view name) { return Error("a record's " + std::string(name) + " is missing"); }

bool is_kind(std::string_view k) { return k == "layout" || k == "value" || k == "type"; }

// The member `name` of `object` when it is a string, else nullptr.
std::string* string_member(json::Value& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

std::string signed_message(std::string_view text) {
  std::string message;
  message.reserve(kRecordSigningPrefix.size() + text.size());
  message.append(kRecordSigningPrefix);
  message.append(text);
  return message;
}

// Records up to this size are verified from a buffer of the checking thread's own.
constexpr std::size_t kReusedMessageBytes = 16 * 1024;

// Whether the signature of `text` verifies. The signed message of a record of usual
// size is built in a buffer that the thread reuses from one check to the next, so
// checking a batch allocates no message per record; a larger one gets its own.
bool verify_record(std::span<const std::uint8_t, 32> key, std::string_view text,
                   std::span<const std::uint8_t, 64> sig) {
  if (kRecordSigningPrefix.size() + text.size() > kReusedMessageBytes) {
    return verify_strict(key, signed_message(text), sig);
  }
  thread_local std::string message;
  message.assign(kRecordSigningPrefix);
  message.append(text);
  return verify_strict(key, message, sig);
}

}  // namespace

std::string record_id(std::string_view text) {
  // Nettle's SHA-256 uses the processor's SHA instructions where there are some:
  // four times as fast as libsodium's on a record-sized text.
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return hex_lower(digest);
}

Result<Record> read_record(std::string text, std::string sig) {
  auto parsed = json::read(text);
  if (!parsed) return Error(kNotJson, {parsed.error().causes.empty() ? parsed.error().text : parsed.error().causes[0]});
  json::Value& object = *parsed;  // its texts are moved into the record at the end
  if (!object.is_object()) return Error(kNotObject);

  auto v = object.find("v");
  if (v == object.end() || !v->is_number_integer() ||
      (v->is_number_unsigned() ? v->get<std::uint64_t>() != 1 : v->get<std::int64_t>() != 1)) {
    return Error(kNotV1);
  }
  std::string* by = string_member(object, "by");
  if (by == nullptr) return missing("by");
  std::string* k = string_member(object, "k");
  if (k == nullptr) return missing("k");

  std::int64_t seq = 0;
  auto seq_it = object.find("seq");
  if (seq_it == object.end() || !seq_it->is_number_integer()) return Error(kSeqMissing);
  if (seq_it->is_number_unsigned()) {
    const std::uint64_t u = seq_it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Error(kSeqMissing);
    seq = static_cast<std::int64_t>(u);
  } else {
    seq = seq_it->get<std::int64_t>();
  }

  auto at_it = object.find("at");
  if (at_it == object.end() || !at_it->is_number()) return Error(kAtMissing);
  const double at = at_it->get<double>();

  if (!object.contains("body") || !is_kind(*k) || by->size() != 64 || seq < 1) return Error(kShape);

  std::string id = record_id(text);

  std::string* m = string_member(object, "m");
  if (m == nullptr) return missing("m");
  std::string* prev = string_member(object, "prev");
  if (prev == nullptr) return missing("prev");
  std::string* node = string_member(object, "node");
  if (node == nullptr) return missing("node");

  Record record;
  record.id = std::move(id);
  record.by = std::move(*by);
  record.m = std::move(*m);
  record.prev = std::move(*prev);
  record.k = std::move(*k);
  record.node = std::move(*node);
  record.seq = seq;
  record.at = at;
  record.text = std::move(text);
  record.sig = std::move(sig);
  return record;
}

Result<Record> check_record(std::string text, std::string sig) {
  if (text.size() > kMaxRecordText) {
    return Error("a record's text is over " + std::to_string(kMaxRecordText / kKiB) + " KiB");
  }
  auto read = read_record(std::move(text), std::move(sig));
  if (!read) return read.error();
  return check_signature(std::move(*read));
}

Result<Record> check_signature(Record read) {
  Record& record = read;

  std::array<std::uint8_t, 32> key;
  if (!hex_decode_into(record.by, key, HexDigits::kLower)) return Error(kNotAKey);

  // Whether the key is a curve point costs as much as a tenth of a verification, and
  // a signature that verifies proves it already; so it is asked only when the key's
  // message has to win over a later one.
  const auto key_refusal = [&]() -> bool { return !is_ed25519_point(key); };

  // A signature of the right length is read in one pass, which also finds a
  // character that is not a digit; the hex check still comes before the length check.
  const std::string& sig_text = record.sig;
  std::array<std::uint8_t, 64> sig_bytes;
  const bool sig_is_hex = sig_text.size() == 2 * sig_bytes.size()
                              ? hex_decode_into(sig_text, sig_bytes, HexDigits::kEither)
                              : sig_text.size() % 2 == 0 && is_hex(sig_text);
  if (!sig_is_hex) return key_refusal() ? Error(kNotAKey) : Error(kSigNotHex);
  if (sig_text.size() != 2 * sig_bytes.size()) return key_refusal() ? Error(kNotAKey) : Error(kSigNot64);

  if (!verify_record(key, record.text, sig_bytes)) {
    return key_refusal() ? Error(kNotAKey) : Error(kSigMismatch);
  }
  return read;
}

Result<SignedText> write_record(const MachineKey& key, std::string_view feed_id, std::string_view m, std::string_view k,
                                std::string_view node, const json::Value& body, std::int64_t seq, std::string_view prev,
                                double at) {
  if (!is_kind(k)) return Error("no record kind " + std::string(k));
  json::Value object = json::Value::object();
  object["v"] = 1;
  object["by"] = std::string(feed_id);
  object["m"] = std::string(m);
  object["seq"] = seq;
  object["prev"] = std::string(prev);
  object["k"] = std::string(k);
  object["node"] = std::string(node);
  object["at"] = at;  // written as null when not finite
  object["body"] = body;

  SignedText out;
  out.text = json::write(object);
  if (out.text.size() > kMaxRecordText) {
    return Error("a record is at most " + std::to_string(kMaxRecordText / kKiB) + " KiB of text; this one is " +
                 std::to_string(out.text.size() / kKiB) + " KiB");
  }
  const Signature sig = key.sign(signed_message(out.text));
  out.sig = hex_lower(sig);
  return out;
}

}  // namespace quorvane
