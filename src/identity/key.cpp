#include "identity/key.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logging.h"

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

// Writes all of `size` bytes to `fd`.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return Error("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return Ok{};
}

// Writes a new key file durably: the seed goes to a file of its own (mode 0600) that is
// synced and then linked in as `path`, and the folder is synced, so a crash leaves either
// no key file or a whole one, never a short one. A key file that appeared meanwhile is
// kept: linking fails with "File exists".
Status write_new_key(const std::filesystem::path& path, const std::uint8_t* seed) {
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return os_error(errno);
  Status written = write_all(fd, seed, kSeedSize);
  if (written && ::fsync(fd) != 0) written = os_error(errno);
  ::close(fd);
  if (written && ::link(temp.c_str(), path.c_str()) != 0) written = os_error(errno);
  ::unlink(temp.c_str());
  if (!written) return written;
  const int dir =
      ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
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
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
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
    if ((st.st_mode & 077) != 0) {
      vesk_log().warn("vesk.key can be read by other users of this machine (mode {:o}): chmod 600 it",
                      st.st_mode & 0777);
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
