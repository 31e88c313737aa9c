#include "identity/key.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

constexpr char kKeyFile[] = "vesk.key";
constexpr std::size_t kSeedSize = 32;

Error os_error(int err) { return Error(std::strerror(err)); }

void init_sodium() {
  // Thread-safe and idempotent; only fails when no random source exists at all.
  if (sodium_init() < 0) std::abort();
}

// Reads the seed: the first 32 bytes of the file at `path` (what follows is ignored).
// Returns how many bytes there were, up to 32.
Result<std::size_t> read_seed(const std::filesystem::path& path, std::uint8_t* seed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::size_t got = 0;
  while (got < kSeedSize) {
    const ssize_t n = ::read(fd, seed + got, kSeedSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

Status write_new_key(const std::filesystem::path& path, const std::uint8_t* seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  std::size_t done = 0;
  while (done < kSeedSize) {
    const ssize_t n = ::write(fd, seed + done, kSeedSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      return n < 0 ? os_error(err) : Error("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return Ok{};
}

}  // namespace

MachineKey::MachineKey(std::span<const std::uint8_t, 32> seed) {
  init_sodium();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

MachineKey::~MachineKey() { sodium_memzero(secret_.data(), secret_.size()); }

MachineKey::MachineKey(MachineKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

std::string MachineKey::id_text() const { return hex_lower(public_); }

Signature MachineKey::sign(std::string_view message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return sig;
}

bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                   std::span<const std::uint8_t, 64> signature) {
  init_sodium();
  // libsodium's verifier refuses a non-canonical S, small-order A and R, and a
  // non-canonical A; a non-canonical or off-curve R can never equal the recomputed
  // R, which is always encoded canonically. The record vector tests hold it to this.
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

Result<MachineKey> load_key(const std::filesystem::path& home) {
  init_sodium();
  const std::filesystem::path path = home / kKeyFile;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    std::array<std::uint8_t, kSeedSize> seed;
    auto got = read_seed(path, seed.data());
    if (!got || *got < kSeedSize) {
      sodium_memzero(seed.data(), seed.size());
      if (!got) return got.error();
      return Error("vesk.key is short");
    }
    MachineKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
  }

  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return Error(ec.message());

  std::array<std::uint8_t, kSeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  Status written = write_new_key(path, seed.data());
  if (!written) {
    sodium_memzero(seed.data(), seed.size());
    return written.error();
  }
  MachineKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace quorvane
