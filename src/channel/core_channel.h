// The channel to the core: JSON lines on standard input and output.
//
// `OutQueue` holds the lines waiting for the core; any thread may put on it and only
// `write_lines` takes from it. `read_lines` runs on the main thread, reads the core's
// lines one at a time and hands each to a `CoreDispatch`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "json/json.h"

namespace quorvane {

// Bytes of lines that may wait for a core that does not read them, by default.
inline constexpr std::size_t kMaxQueuedOutput = 64 * 1024 * 1024;

// A queue of lines for the core, with one reader. Putting never waits; once the reader
// has gone (its writes failed), values are dropped. A value is written out by the thread
// that puts it, so the reader only moves bytes.
//
// A core that stops reading cannot make the vesk hold unbounded memory: once `max_bytes`
// of lines wait, further values are dropped (a warning on standard error says how many)
// until the core reads again. The line the reader is writing at that moment is held
// apart, so at most twice `max_bytes` are held in all.
class OutQueue {
 public:
  explicit OutQueue(std::size_t max_bytes = kMaxQueuedOutput) : max_bytes_(max_bytes) {}
  // False when the value was dropped (the queue is full, closed, or its reader gone).
  bool put(const json::Value& value);
  // Waits for lines and swaps every waiting one into `out` (emptied first), whole
  // lines in order. False once the queue is closed and empty.
  bool take_all(std::string& out);
  // No more values will be put (the process is ending); the reader drains and stops.
  void close();
  // The reader has gone: drop what waits and everything put from now on.
  void reader_gone();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string lines_;
  bool closed_ = false;
  bool reader_gone_ = false;
  const std::size_t max_bytes_;
  std::uint64_t dropped_ = 0;  // values dropped since the queue was last full
};

// Writes each value of `queue` to `fd` in the written JSON form plus one LF, until the
// queue closes or a write fails; then the queue's reader is gone. Runs on its own
// thread; never logs.
void write_lines(OutQueue& queue, int fd);

// What `read_lines` does with each readable line: `op` is the value's "op" when it is
// a string (else empty), `id` its "id" (else null).
using CoreDispatch = std::function<void(const std::string& op, const json::Value& id, json::Value request)>;

// Size of the read buffer on standard input.
inline constexpr std::size_t kReadBufferSize = 8 * 1024 * 1024;

// The longest line read from the core. Every op's line is far shorter (a request or an
// answer is at most 4 MiB, a record 1 MiB); a longer line is skipped to its LF unread,
// with a warning on standard error, so a core that writes without LFs cannot make the
// vesk buffer without end.
inline constexpr std::size_t kMaxCoreLine = 64 * 1024 * 1024;

// Reads lines from `fd` until the end of input, a read failure, or bytes that are not
// UTF-8; lines end at LF, with one CR before it removed; text after the last LF is a
// last line. A line that is not one JSON text, or is longer than `max_line` bytes, is
// dropped with a warning. After serving the lines of
// each read, and at the end, calls `drained` (when given) before reading again, so work
// gathered from a run of lines can be done together. Returns when input ends.
// `buffer_size` is the size of the read buffer (tests make it small to cut lines
// across reads).
void read_lines(int fd, const CoreDispatch& dispatch, const std::function<void()>& drained = {},
                std::size_t max_line = kMaxCoreLine, std::size_t buffer_size = kReadBufferSize);

// Logs a warning that a line of the core was ignored (no answer goes to the core): `why`
// (a clause such as "it is not one JSON text") and the line's first bytes. At most ten such warnings a minute; the next one after a
// pause says how many were left out. Any thread.
void warn_ignored(std::string_view why, std::string_view line);

// Puts the answer to a request on the queue: {"id","result"} on success,
// {"error","id"} with the error's own text on failure.
void answer(OutQueue& queue, const json::Value& id, Result<json::Value> outcome);

}  // namespace quorvane
