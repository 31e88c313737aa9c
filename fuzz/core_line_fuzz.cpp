// The core channel's line reader on arbitrary input (through a pipe, as from a core),
// with a short line limit so the skipping of long lines is reached, and a small read
// buffer so lines are cut across reads. No crash, no leak.
//
// Input: the first byte sets the read buffer's size (1 to 64 bytes); the rest is the input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "channel/core_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // A pipe holds 64 KiB: the whole input fits before the reader starts.
  if (size == 0 || size > 60000) return 0;
  const std::size_t buffer_size = 1 + bytes[0] % 64;
  ++bytes;
  --size;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  if (size > 0 && ::write(fds[1], bytes, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);
  constexpr std::size_t kLimit = 64;
  quorvane::read_lines(
      fds[0],
      [](const std::string&, const quorvane::json::Value&, quorvane::json::Value request) {
        // Every value read can be written.
        (void)quorvane::json::write(request);
      },
      {}, kLimit, buffer_size);
  ::close(fds[0]);
  return 0;
}
