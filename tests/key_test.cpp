// The machine key file: created once, read as its first 32 bytes, never replaced.
#include "identity/key.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "identity/point.h"
#include "support/test_files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::read_file;
using quorvane::testing::unhex;

// Checks how a machine key comes from disk, signs and is moved, and which 32-byte strings decode
// as curve points. The fixture gives each file test its own temporary directory, where the test
// plants a vesk.key or leaves it out, calls load_key, and then looks at both the result and what
// is left on disk. The tests after it need no directory and work on keys and points in memory.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vesk-key-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are restored first, since entries cannot be removed from a directory that lacks
    // them. The error_code forms keep teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // bytes are in the file before load_key opens it.
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  fs::path dir_;
};

const std::string kRfcSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key that belongs to kRfcSeed, in the lower-case hex that id_text returns.
constexpr char kRfcPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST_F(KeyFile, AMissingHomeIsCreatedWithItsParentsAndA32ByteKeyOwnerOnly) {
  const fs::path home = dir_ / "a" / "b" / "home";
  auto key = load_key(home);
  ASSERT_TRUE(key.ok()) << key.error().text;
  const fs::path file = home / "vesk.key";
  EXPECT_EQ(fs::file_size(file), 32u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(key->id_text().size(), 64u);

  // A second load must find the stored key; a newly generated one would have another id.
  auto again = load_key(home);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id_text(), key->id_text());
}

TEST_F(KeyFile, TheFirst32BytesAreTheSeedAndTheRestIsIgnored) {
  // Gives files of 32, 33 and 64 bytes, all with the same id.
  for (const std::string& extra : {std::string(), std::string("\x01"), std::string(32, '\xff')}) {
    write(dir_ / "vesk.key", kRfcSeed + extra);
    auto key = load_key(dir_);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->id_text(), kRfcPublic);
    EXPECT_EQ(read_file(dir_ / "vesk.key"), kRfcSeed + extra) << "the file is never rewritten";
  }
}

TEST_F(KeyFile, AShortFileIsRefusedAndLeftAlone) {
  // Zero shows that an empty file counts as short, not as missing, and 31 is the last size below
  // the limit.
  for (std::size_t size : {0u, 1u, 31u}) {
    write(dir_ / "vesk.key", kRfcSeed.substr(0, size));
    auto key = load_key(dir_);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text, "vesk.key is short");
    EXPECT_EQ(fs::file_size(dir_ / "vesk.key"), size);
  }
}

TEST_F(KeyFile, AnUnreadableKeyFailsWithTheSystemTextAndIsNotReplaced) {
  fs::create_directory(dir_ / "vesk.key");  // a directory of that name cannot be read as a file
  auto key = load_key(dir_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text, "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "vesk.key"));

  if (::geteuid() != 0) {  // root reads whatever the mode says
    // The directory has to go before a file can take its name.
    fs::remove(dir_ / "vesk.key");
    write(dir_ / "vesk.key", kRfcSeed);
    fs::permissions(dir_ / "vesk.key", fs::perms::none);
    auto denied = load_key(dir_);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().text, "Permission denied");
  }
}

TEST_F(KeyFile, AHomeThatIsAFileFailsWithTheSystemText) {
  write(dir_ / "home", "not a directory");
  auto key = load_key(dir_ / "home");
  ASSERT_FALSE(key.ok());
  // The wording is left open here; what matters is that some text is given and the file in the way
  // keeps its content.
  EXPECT_FALSE(key.error().text.empty());
  EXPECT_EQ(read_file(dir_ / "home"), "not a directory");
}

TEST(MachineKey, SignsAsRfc8032Says) {
  const auto vectors = quorvane::testing::read_vectors("ed25519-rfc8032/rfc8032_ed25519.json");
  // Without this an empty vector list would pass, as the loop would never run.
  ASSERT_FALSE(vectors["tests"].empty());
  for (const auto& t : vectors["tests"]) {
    const std::string seed = unhex(t["seed"].get<std::string>());
    // The span only views the bytes of seed, so that string must live at least until the key is
    // built.
    MachineKey key(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
    EXPECT_EQ(key.id_text(), t["public_key"].get<std::string>());
    const Signature sig = key.sign(unhex(t["message"].get<std::string>()));
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    EXPECT_EQ(hex_lower(sig), t["signature"].get<std::string>()) << t["name"];
  }
}

TEST(MachineKey, MovingWipesTheSecretFromTheSource) {
  // The other 29 bytes are zero, so it is the 1, 2, 3 at the front that make the wipe visible.
  const std::array<std::uint8_t, 32> seed{1, 2, 3};
  MachineKey a(seed);
  MachineKey b(std::move(a));
  const auto moved = a.seed();  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(std::all_of(moved.begin(), moved.end(), [](std::uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), b.seed().begin()));
}

TEST(Ed25519Point, DecodesAsRfc8032Says) {
  // Points are written as y in little-endian order, with the top bit of the last byte as the sign
  // of x. That is why 01 comes first for y = 1 and a final 80 sets the sign.
  auto bytes = [](const std::string& hex) {
    std::array<std::uint8_t, 32> a{};
    const std::string raw = unhex(hex);
    std::copy(raw.begin(), raw.end(), a.begin());
    return a;
  };
  EXPECT_TRUE(is_ed25519_point(bytes(kRfcPublic)));
  // y = 1: the neutral element (x = 0), fine; with the sign bit set it has no x.
  EXPECT_TRUE(is_ed25519_point(bytes("0100000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(is_ed25519_point(bytes("0100000000000000000000000000000000000000000000000000000000000080")));
  // y = 2 has no x on the curve.
  EXPECT_FALSE(is_ed25519_point(bytes("0200000000000000000000000000000000000000000000000000000000000000")));
  // y = p is not below the prime.
  EXPECT_FALSE(is_ed25519_point(bytes("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // A small-order point (order 4: y = 0) still decodes.
  EXPECT_TRUE(is_ed25519_point(bytes("0000000000000000000000000000000000000000000000000000000000000000")));
}

}  // namespace
}  // namespace quorvane
