// Records: reading, the full check of a record from another machine, and writing
// this machine's own records; and the strict Ed25519 verifier held to public vectors.
#include "store/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "identity/point.h"
#include "support/test_files.h"

namespace quorvane {
namespace {

using quorvane::testing::read_vectors;
using quorvane::testing::unhex;

constexpr char kShape[] = "a record names a kind, a sequence from 1, and a 32-byte key";
constexpr char kNotAKey[] = "a record names a key that is not one";
constexpr char kMismatch[] = "a record's signature does not match the key that claims it";

// 64 hex digits that are not a curve point: y = 2 has no x.
const std::string kNotAPoint = "02" + std::string(62, '0');
// y = 2^255 - 1 is above the field prime: not a canonical encoding.
const std::string kAboveP = std::string(62, 'f') + "7f";

class Records : public ::testing::Test {
 protected:
  Records() : key_(seed()) {}
  static std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s[0] = 42;
    return s;
  }

  // The text with "BY" replaced by this machine's id.
  std::string with_by(std::string text) const {
    const auto at = text.find("BY");
    if (at != std::string::npos) text.replace(at, 2, key_.id_text());
    return text;
  }
  std::string sign(const std::string& text) const {
    return hex_lower(key_.sign(std::string(kRecordSigningPrefix) + text));
  }
  std::string valid_text() const {
    return with_by(
        R"({"v":1,"by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1.5,"body":{"a":"hello"}})");
  }

  MachineKey key_;
};

TEST_F(Records, AValidTextIsReadIntoItsFields) {
  const std::string text = valid_text();
  auto r = read_record(text, "anything");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->text, text);
  EXPECT_EQ(r->sig, "anything");
  EXPECT_EQ(r->id, record_id(text));
  EXPECT_EQ(r->by, key_.id_text());
  EXPECT_EQ(r->m, "q");
  EXPECT_EQ(r->prev, "");
  EXPECT_EQ(r->k, "value");
  EXPECT_EQ(r->node, "n");
  EXPECT_EQ(r->seq, 1);
  EXPECT_EQ(r->at, 1.5);
}

TEST_F(Records, ReadingRefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::string by64(64, 'x');
  const Case cases[] = {
      {"", "a record's text is not JSON"},
      {"{\"v\":1} x", "a record's text is not JSON"},
      {"{\"v\":1,}", "a record's text is not JSON"},
      {"[1]", "a record is an object"},
      {"\"v\"", "a record is an object"},
      {R"({"by":"BY"})", "not a record of this format (v 1)"},
      {R"({"v":1.0,"by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})",
       "not a record of this format (v 1)"},
      {R"({"v":1e0,"by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})",
       "not a record of this format (v 1)"},
      {R"({"v":"1","by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})",
       "not a record of this format (v 1)"},
      {R"({"v":2,"by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})",
       "not a record of this format (v 1)"},
      {R"({"v":1})", "a record's by is missing"},
      {R"({"v":1,"by":5,"k":"value"})", "a record's by is missing"},
      {R"({"v":1,"by":"BY","seq":1})", "a record's k is missing"},
      {R"({"v":1,"by":"BY","k":"value","at":1})", "a record's seq is missing"},
      {R"({"v":1,"by":"BY","k":"value","seq":"1","at":1})", "a record's seq is missing"},
      {R"({"v":1,"by":"BY","k":"value","seq":1.0,"at":1})", "a record's seq is missing"},
      {R"({"v":1,"by":"BY","k":"value","seq":9223372036854775808,"at":1})", "a record's seq is missing"},
      {R"({"v":1,"by":"BY","k":"value","seq":1})", "a record's at is missing"},
      {R"({"v":1,"by":"BY","k":"value","seq":1,"at":"now"})", "a record's at is missing"},
      {R"({"v":1,"by":"BY","m":"q","seq":1,"prev":"","k":"Value","node":"n","at":1,"body":1})", kShape},
      {R"({"v":1,"by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1})", kShape},
      {R"({"v":1,"by":"BY","m":"q","seq":0,"prev":"","k":"value","node":"n","at":1,"body":1})", kShape},
      {R"({"v":1,"by":"BY","m":"q","seq":-3,"prev":"","k":"value","node":"n","at":1,"body":1})", kShape},
      {R"({"v":1,"by":"abc","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})", kShape},
      {R"({"v":1,"by":"BY","k":"other","seq":1,"at":1,"body":1})", kShape},  // kind before a missing m
      {R"({"v":1,"by":"BY","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})", "a record's m is missing"},
      {R"({"v":1,"by":"BY","m":"q","seq":1,"k":"value","node":"n","at":1,"body":1})", "a record's prev is missing"},
      {R"({"v":1,"by":"BY","m":"q","seq":1,"prev":null,"k":"value","node":"n","at":1,"body":1})",
       "a record's prev is missing"},
      {R"({"v":1,"by":"BY","m":"q","seq":1,"prev":"","k":"value","at":1,"body":1})", "a record's node is missing"},
  };
  for (const Case& c : cases) {
    auto r = read_record(with_by(c.text), "");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
  // A 63-byte "by" is refused with the shape message too.
  auto r = read_record(R"({"v":1,"by":")" + std::string(63, 'a') +
                           R"(","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":1})",
                       "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kShape);
}

TEST_F(Records, ReadingAcceptsTheEdgesOfEachField) {
  // body null, at an integer, the empty quorvane, the largest seq, unknown members,
  // whitespace around the text, and a repeated member whose last occurrence counts.
  auto r = read_record(
      with_by(" \n{\"v\":1,\"by\":\"BY\",\"m\":\"\",\"seq\":9223372036854775807,\"prev\":\"p\",\"k\":\"type\","
              "\"node\":\"\",\"at\":5,\"body\":null,\"x\":1,\"k\":\"layout\"}\t"),
      "");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->at, 5.0);
  EXPECT_EQ(r->seq, 9223372036854775807);
  EXPECT_EQ(r->m, "");
  EXPECT_EQ(r->k, "layout");
}

TEST_F(Records, NestingIsReadTo127LevelsWithTheRecordObjectCounting) {
  const auto nested = [&](int arrays) {
    return with_by(R"({"v":1,"by":"BY","m":"q","seq":1,"prev":"","k":"value","node":"n","at":1,"body":)" +
                   std::string(arrays, '[') + std::string(arrays, ']') + "}");
  };
  EXPECT_TRUE(read_record(nested(126), "").ok());
  auto deeper = read_record(nested(127), "");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().text, "a record's text is not JSON");
}

TEST(RecordId, IsTheSha256OfTheTextInLowercaseHex) {
  const json::Value vectors = read_vectors("sha256-fips180-4/sha256_short.json");
  ASSERT_TRUE(vectors.contains("tests"));
  for (const auto& t : vectors["tests"]) {
    std::string message;
    if (t.contains("message_repeat")) {
      message = std::string(t["message_repeat"]["count"].get<std::size_t>(),
                            unhex(t["message_repeat"]["byte_hex"].get<std::string>())[0]);
    } else {
      message = unhex(t["message_hex"].get<std::string>());
    }
    EXPECT_EQ(record_id(message), t["sha256"].get<std::string>()) << t["name"];
  }
}

TEST_F(Records, ACorrectlySignedRecordPassesTheFullCheck) {
  const std::string text = valid_text();
  auto r = check_record(text, sign(text));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->id, record_id(text));

  std::string upper = sign(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto u = check_record(text, upper);
  ASSERT_TRUE(u.ok()) << u.error().text;
  EXPECT_EQ(u->sig, upper);  // kept as received
}

TEST_F(Records, TheFullCheckRefusesInTheOrderOfItsChecks) {
  const std::string text = valid_text();
  const std::string sig = sign(text);
  const auto by = [&](const std::string& id) {
    std::string t = text;
    t.replace(t.find(key_.id_text()), 64, id);
    return t;
  };
  std::string upper_by = key_.id_text();
  for (char& c : upper_by) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string altered = text;
  altered[altered.find("hello")] = 'j';

  struct Case {
    std::string text, sig;
    const char* message;
  };
  const Case cases[] = {
      {"{\"v\":1", sig, "a record's text is not JSON"},
      {by(upper_by), sign(by(upper_by)), kNotAKey},
      {by(kNotAPoint), sig, kNotAKey},
      {by(kAboveP), sig, kNotAKey},
      {by(std::string(62, '0') + "g0"), sig, kNotAKey},
      {by(kNotAPoint), "zz", kNotAKey},  // the key is looked at before the signature
      {by(kNotAPoint), sig.substr(2), kNotAKey},
      {text, sig.substr(1), "a record's signature is not hex"},
      {text, "z" + sig.substr(1), "a record's signature is not hex"},
      {text, sig.substr(0, 1) + "z" + sig.substr(2), "a record's signature is not hex"},  // second digit of a pair
      {text, "zz" + sig.substr(4), "a record's signature is not hex"},  // not hex and not 64 bytes either
      {text, "", "a record's signature is not 64 bytes"},
      {text, sig.substr(2), "a record's signature is not 64 bytes"},
      {text, sig + "00", "a record's signature is not 64 bytes"},
      {altered, sig, kMismatch},
      {text, sign(altered), kMismatch},
      {text, std::string(128, '0'), kMismatch},
  };
  for (const Case& c : cases) {
    auto r = check_record(c.text, c.sig);
    ASSERT_FALSE(r.ok()) << c.text << " / " << c.sig;
    EXPECT_EQ(r.error().text, c.message) << c.text << " / " << c.sig;
  }
}

TEST_F(Records, UnknownMembersAndWhitespaceAreCoveredByIdAndSignature) {
  const std::string text = valid_text();
  std::string with_x = text;
  with_x.insert(1, "\"x\":1,");
  std::string spaced = text;
  spaced.insert(1, " ");

  // Members the checks ignore still change the id and must be signed.
  auto forged = check_record(with_x, sign(text));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().text, kMismatch);

  auto a = check_record(text, sign(text));
  auto b = check_record(spaced, sign(spaced));
  auto c = check_record(with_x, sign(with_x));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->id, c->id);
  EXPECT_NE(a->sig, b->sig);
}

TEST_F(Records, TheSizeLimitIsExactAndComesBeforeAnythingElse) {
  // A signed record of exactly the limit passes.
  std::string text = valid_text();
  const std::size_t pad = kMaxRecordText - text.size();
  text.insert(text.find("hello"), std::string(pad, 'p'));
  ASSERT_EQ(text.size(), kMaxRecordText);
  auto fits = check_record(text, sign(text));
  EXPECT_TRUE(fits.ok()) << fits.error().text;

  // One byte more is refused on size alone, even when it is not JSON at all.
  for (const std::string& over : {text + " ", std::string(kMaxRecordText + 1, '!')}) {
    auto r = check_record(over, sign(over));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "a record's text is over 1024 KiB");
  }
}

TEST_F(Records, AnOwnRecordIsWrittenInTheTextFormAndSigned) {
  const json::Value body = {{"z", 1}, {"a", {{"y", 2.50}, {"b", 12345678901234567890ull}}}, {"n", 1e300}};
  auto w = write_record(key_, key_.id_text(), "family", "value", "list/1", body, 1, "", 1765890000.25);
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(w->text, R"({"at":1765890000.25,"body":{"a":{"b":12345678901234567890,"y":2.5},"n":1e300,"z":1},"by":")" +
                         key_.id_text() + R"(","k":"value","m":"family","node":"list/1","prev":"","seq":1,"v":1})");
  EXPECT_EQ(w->sig.size(), 128u);
  EXPECT_EQ(w->sig, sign(w->text));

  auto checked = check_record(w->text, w->sig);
  ASSERT_TRUE(checked.ok()) << checked.error().text;
  EXPECT_EQ(checked->seq, 1);
  EXPECT_EQ(checked->prev, "");

  // No body is written as null; a later record links to its predecessor.
  auto next = write_record(key_, key_.id_text(), "family", "type", "n", json::Value(), 2, checked->id, 7);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next->text.find(R"("body":null)"), std::string::npos);
  EXPECT_NE(next->text.find(R"("at":7.0)"), std::string::npos);
  auto read = read_record(next->text, next->sig);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->prev, checked->id);
  EXPECT_EQ(read->seq, 2);
}

TEST_F(Records, WritingRefusesAnUnknownKindAndAnOversizeText) {
  for (const char* kind : {"note", "", "Value"}) {
    auto w = write_record(key_, key_.id_text(), "q", kind, "n", json::Value(), 1, "", 1);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text, std::string("no record kind ") + kind);
  }
  const json::Value big = std::string(2'000'000 - 200, 'b');
  auto w = write_record(key_, key_.id_text(), "q", "value", "n", big, 1, "", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "a record is at most 1024 KiB of text; this one is 1953 KiB");

  // 1,049,000 bytes of text is 1024 KiB rounded down, and still over the limit.
  const json::Value over = std::string(1'049'000 - 193, 'b');
  auto o = write_record(key_, key_.id_text(), "q", "value", "n", over, 1, "", 1);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text, "a record is at most 1024 KiB of text; this one is 1024 KiB");
}

// --- the verifier against public vectors ---

bool verify_hex(const std::string& pk_hex, const std::string& msg_hex, const std::string& sig_hex) {
  const std::string pk = unhex(pk_hex), msg = unhex(msg_hex), sig = unhex(sig_hex);
  if (pk.size() != 32 || sig.size() != 64) return false;
  return verify_strict(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(pk.data()), 32), msg,
                       std::span<const std::uint8_t, 64>(reinterpret_cast<const std::uint8_t*>(sig.data()), 64));
}

bool is_point_hex(const std::string& pk_hex) {
  const std::string pk = unhex(pk_hex);
  return pk.size() == 32 &&
         is_ed25519_point(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(pk.data()), 32));
}

TEST(StrictVerifier, AcceptsEveryRfc8032Vector) {
  const json::Value v = read_vectors("ed25519-rfc8032/rfc8032_ed25519.json");
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    EXPECT_TRUE(verify_hex(t["public_key"], t["message"], t["signature"])) << t["name"];
  }
}

TEST(StrictVerifier, AgreesWithEveryWycheproofResult) {
  const json::Value v = read_vectors("ed25519-wycheproof/ed25519_test.json");
  int count = 0;
  for (const auto& group : v["testGroups"]) {
    const std::string pk = group["publicKey"]["pk"];
    for (const auto& t : group["tests"]) {
      ++count;
      const bool accepted = verify_hex(pk, t["msg"], t["sig"]);
      EXPECT_EQ(accepted, t["result"] == "valid") << "tcId " << t["tcId"] << " " << t["comment"] << " " << t["flags"];
      // Acceptance implies the key is a canonical curve point, which lets the record
      // check ask for the point only after a failed verification.
      if (accepted) {
        EXPECT_TRUE(is_point_hex(pk)) << "tcId " << t["tcId"];
      }
    }
  }
  EXPECT_EQ(count, 151);
}

// The strict-versus-lax cases. A strict verifier accepts case 3 only (mixed-order A
// and R, which are not of small order) and refuses:
//   0  S = 0 with small-order A and R       6  S >= L
//   1  small-order A                        7  S with its top bits set
//   2  small-order R                        8  non-canonical small-order R, reduced in the hash
//   4  passes only the cofactored equation  9  non-canonical R, unreduced in the hash
//   5  cofactored passes only unreduced     10 non-canonical small-order A, reduced in the hash
//                                           11 non-canonical A, unreduced in the hash
TEST(StrictVerifier, RefusesEverySpeccheckCaseButTheMixedOrderOne) {
  const json::Value cases = read_vectors("ed25519-speccheck/cases.json");
  ASSERT_EQ(cases.size(), 12u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(verify_hex(c["pub_key"], c["message"], c["signature"]), i == 3) << "case " << i;
  }
}

TEST(StrictVerifier, NonCanonicalKeysAreRefusedByTheVerifierAndByThePointCheck) {
  // Cases 10 and 11 carry an A encoded with y >= p. The verifier refuses them (it
  // checks A's encoding itself), and the record check's point test refuses them
  // before any signature is looked at.
  const json::Value cases = read_vectors("ed25519-speccheck/cases.json");
  for (int i : {10, 11}) {
    const auto& c = cases[i];
    EXPECT_FALSE(is_point_hex(c["pub_key"])) << "case " << i;
    EXPECT_FALSE(verify_hex(c["pub_key"], c["message"], c["signature"])) << "case " << i;
  }
  EXPECT_FALSE(is_point_hex(kAboveP));
  EXPECT_FALSE(is_point_hex(kNotAPoint));
}

}  // namespace
}  // namespace quorvane
