// The two halves of a bidirectional stream on a Connection.
//
// Threads: the halves may be used from any thread or strand of the io_context the
// endpoint was bound on; their work runs on the endpoint's strand. One coroutine at a time
// per half. Dropping a half that is not done tells the other machine: an unfinished send
// half is reset, an unread receive half is stopped (both with code 0).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::net {

namespace detail {
struct SendHalf;
struct RecvHalf;
}  // namespace detail

class SendStream {
 public:
  // Queues every byte of `data` (copied) for sending. Returns once the stream's
  // unacknowledged bytes are within the endpoint's max_unacked_per_stream, so a slow
  // reader holds the writer back instead of growing a buffer. Fails when the stream was
  // reset or stopped, is already finished, or the connection is closed.
  // Cancelled: fails with "the write was cancelled" and the stream is reset.
  boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> data);

  // Ends the stream. Returns once every byte written and the end went out; QUIC delivers
  // them, resending what is lost, for as long as the connection lives. Fails as write_all.
  // Cancelled: fails with "finishing the stream was cancelled"; what was written still goes.
  boost::asio::awaitable<Status> finish();

  // write_all(data) then finish(), with the end sent in the same packet as the last bytes:
  // one packet fewer for a short message. Returns and fails as finish().
  boost::asio::awaitable<Status> write_all_and_finish(std::span<const std::uint8_t> data);
  // The same for a text that others share: its bytes are sent from where they are, and
  // the share is held until they are delivered or the stream ends. Null sends nothing.
  boost::asio::awaitable<Status> write_all_and_finish(std::shared_ptr<const std::string> text);

  // Abandons the half: the other machine's read fails with "reset the stream (code N)".
  void reset(std::uint64_t code);

  std::int64_t id() const;

 private:
  friend class Connection;
  explicit SendStream(std::shared_ptr<detail::SendHalf> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::SendHalf> h_;
};

class RecvStream {
 public:
  // Reads until the other machine finishes the stream; returns every byte. Fails with
  // "the stream carried more than {limit} bytes" as soon as more arrive (the rest is
  // not kept, and the other machine is told to stop), or when the stream is reset or the
  // connection closes first. Can be called once.
  // Cancelled: fails with "the read was cancelled" and the half is stopped.
  // The bytes are received into `into` when it has more room than what has come so far
  // (its contents are dropped): a reader that reads answers of megabytes one after the
  // other hands the last one's buffer back, so its pages are not mapped afresh each time.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit,
                                                                         std::vector<std::uint8_t> into = {});

  // Abandons the half: the other machine's writes fail.
  void stop(std::uint64_t code);

  std::int64_t id() const;

 private:
  friend class Connection;
  explicit RecvStream(std::shared_ptr<detail::RecvHalf> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::RecvHalf> h_;
};

// The bytes a stream carried, seen as text (the vesk's protocols are JSON).
inline std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A bidirectional stream: what we send, what we receive.
struct Stream {
  SendStream send;
  RecvStream recv;
};

}  // namespace quorvane::net
