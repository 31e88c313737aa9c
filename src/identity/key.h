// The machine's Ed25519 identity: the key pair kept as a 32-byte seed in `vesk.key` in
// the home directory, and the machine id text derived from its public key.
//
// `load_key` runs once at start-up on the main thread. A MachineKey is immutable after
// that and may be used from any thread. It owns the only copy of the secret in
// memory and wipes it when released; it is never logged or written to the core.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hex.h"

namespace quorvane {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class MachineKey {
 public:
  // The key pair of RFC 8032 derived from any 32-byte seed.
  explicit MachineKey(std::span<const std::uint8_t, 32> seed);
  ~MachineKey();
  MachineKey(MachineKey&& other) noexcept;
  MachineKey& operator=(MachineKey&&) = delete;
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;

  const PublicKey& public_key() const { return public_; }
  // The 32-byte seed, for the endpoint's TLS identity. Callers wipe their copies.
  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(secret_.data(), 32); }
  // The machine id text: 64 lowercase hexadecimal digits.
  std::string id_text() const;
  // Ed25519 signature over exactly these bytes.
  Signature sign(std::string_view message) const;

 private:
  std::array<std::uint8_t, 64> secret_;  // libsodium's form: seed then public key
  PublicKey public_;
};

// Loads `vesk.key` from `home`, or creates the home directory (with its parents) and a
// new key file (exclusive create, mode 0600, exactly 32 bytes) when the file does not
// exist. Failures: "vesk.key is short" for a file under 32 bytes, otherwise the
// operating system's text.
Result<MachineKey> load_key(const std::filesystem::path& home);

// Strict Ed25519 verification (RFC 8032, no context): S a canonical scalar, A and R
// canonical encodings of curve points, neither of small order, and the cofactorless
// equation. Record signatures and request frames must pass it.
bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                   std::span<const std::uint8_t, 64> signature);

}  // namespace quorvane
