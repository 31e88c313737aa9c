#include "net/connection.h"

#include "net/handles.h"
#include "net/on_strand.h"

namespace quorvane::net {

namespace asio = boost::asio;
using detail::QuicConnection;
using detail::StreamState;

namespace {

using StreamResult = Result<std::shared_ptr<StreamState>>;

std::string closed_text(const QuicConnection& c) {
  auto r = c.close_reason();
  return "the connection is closed: " + (r ? r->text() : std::string("closed"));
}

asio::awaitable<StreamResult> open_on_strand(std::shared_ptr<QuicConnection> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (c->close_reason()) co_return Error(closed_text(*c));
    auto s = c->open_stream();
    if (s) co_return s;
    if (s.error().text != "blocked") co_return s.error();
    bool cancelled = co_await c->signal().wait();
    if (cancelled) co_return Error("cancelled");
  }
}

asio::awaitable<StreamResult> accept_on_strand(std::shared_ptr<QuicConnection> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (auto s = c->next_incoming_stream()) co_return s;
    if (c->close_reason()) co_return Error(closed_text(*c));
    bool cancelled = co_await c->signal().wait();
    if (cancelled) co_return Error("cancelled");
  }
}

asio::awaitable<CloseReason> closed_on_strand(std::shared_ptr<QuicConnection> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (auto r = c->close_reason()) co_return *r;
    bool cancelled = co_await c->signal().wait();
    if (cancelled) co_return CloseReason{};
  }
}

// Whether the finished send half is done: Ok once every byte and the end went out, an
// error if the stream failed before they were delivered, none while still waiting. What
// went out is QUIC's to deliver, resending what is lost, for as long as the connection
// lives. Waiting for the acknowledgement instead would tie the caller to the other
// machine's delayed ACK: an asker would wait for it before reading the answer, and an
// answerer would keep the stream's slot while the asker, answer in hand, already sends
// its next request.
std::optional<Status> finish_outcome(const StreamState& s) {
  const bool delivered = s.tx_fin_sent && s.tx.acked() == s.tx.total();
  const bool sent = s.tx_fin_sent && s.tx.sent() == s.tx.total();
  if (s.tx_error) return delivered ? Status(Ok{}) : Status(Error(*s.tx_error));
  if (s.closed || sent) return Status(Ok{});
  return std::nullopt;
}

// Appends `size` bytes at `data`, or the bytes of `shared` (held, not copied), and, with
// `fin`, finishes the stream in the same packet.
asio::awaitable<Status> write_on_strand(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s,
                                        const std::uint8_t* data, std::size_t size,
                                        std::shared_ptr<const std::string> shared, std::uint64_t max_unacked,
                                        bool fin) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (s->tx_error) co_return Error(*s->tx_error);
  if (s->tx_fin) co_return Error("the stream is already finished");
  if (shared) {
    s->tx.append(std::move(shared));
  } else {
    s->tx.append(std::span(data, size));
  }
  s->tx_fin = fin;
  c->enqueue(*s);
  c->write();
  for (;;) {
    if (fin) {
      if (auto done = finish_outcome(*s)) co_return *done;
    } else {
      if (s->tx_error) co_return Error(*s->tx_error);
      if (s->tx.total() - s->tx.acked() <= max_unacked) co_return Ok{};
      // A stream whose own side was read to its end closes as soon as the other machine
      // stops reading it: nothing more goes out, so the write ends rather than wait for a
      // window that never opens. (A finish then counts as done, as the answer may be read.)
      if (s->closed) co_return Error("the other machine stopped reading the stream");
    }
    bool cancelled = co_await s->signal.wait();
    if (cancelled) {
      if (!fin) {
        c->reset_stream(*s, 0);
        c->write();
      }
      co_return Error(fin ? "finishing the stream was cancelled" : "the write was cancelled");
    }
  }
}

asio::awaitable<Status> finish_on_strand(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (s->tx_error) co_return Error(*s->tx_error);
  s->tx_fin = true;
  c->enqueue(*s);
  c->write();
  for (;;) {
    if (auto done = finish_outcome(*s)) co_return *done;
    bool cancelled = co_await s->signal.wait();
    if (cancelled) co_return Error("finishing the stream was cancelled");
  }
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_on_strand(std::shared_ptr<QuicConnection> c,
                                                                  std::shared_ptr<StreamState> s, std::size_t limit,
                                                                  std::vector<std::uint8_t> into) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (s->rx_taken || s->rx_reading) co_return Error("the stream was already read");
  if (into.capacity() > s->rx.capacity() && !s->rx_error) {
    into.assign(s->rx.begin(), s->rx.end());
    s->rx.swap(into);
  }
  s->rx_reading = true;
  s->rx_limit = limit;
  c->consumed(*s, s->rx.size());  // what arrived before the read is taken now
  if (!s->rx_error && s->rx.size() > limit) {
    s->rx_error = "the stream carried more than " + std::to_string(limit) + " bytes";
    c->stop_reading(*s, 0);
  }
  c->write();
  for (;;) {
    if (s->rx_error) {
      s->rx_taken = true;
      co_return Error(*s->rx_error);
    }
    if (s->rx_fin) break;
    bool cancelled = co_await s->signal.wait();
    if (cancelled) {
      c->stop_reading(*s, 0);
      c->write();
      co_return Error("the read was cancelled");
    }
  }
  s->rx_taken = true;
  co_return std::move(s->rx);
}

}  // namespace

const MachineId& Connection::remote_id() const { return h_->conn->remote_id(); }
const std::string& Connection::alpn() const { return h_->conn->alpn(); }
std::optional<CloseReason> Connection::close_reason() const { return h_->conn->close_reason(); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(h_->ep->strand(), [c = h_->conn, code, r = std::string(reason)] { c->close(code, r); });
}

// Each operation below makes its awaitable in one statement and awaits it in the next:
// see on_strand.h for why.

asio::awaitable<Result<PathStatus>> Connection::path_status() const {
  auto h = h_;
  using R = Result<PathStatus>;
  auto op = detail::on_strand(
      h->ep->strand(),
      [h]() -> asio::awaitable<R> {
        if (h->conn->state() != QuicConnection::State::kOpen) co_return Error(closed_text(*h->conn));
        co_return h->ep->path_status(*h->conn);
      },
      R(Error("cancelled")));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<CloseReason> Connection::closed() const {
  auto c = h_->conn;
  auto op = detail::on_strand(
      h_->ep->strand(), [c] { return closed_on_strand(c); }, CloseReason{});
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<Result<Stream>> Connection::open_stream() {
  auto h = h_;
  auto op = detail::on_strand(
      h->ep->strand(), [h] { return open_on_strand(h->conn); }, StreamResult(Error("cancelled")));
  auto s = co_await std::move(op);
  if (!s) co_return s.error();
  co_return Stream{SendStream(std::make_shared<detail::SendHalf>(h, *s)),
                   RecvStream(std::make_shared<detail::RecvHalf>(h, *s))};
}

asio::awaitable<Result<Stream>> Connection::accept_stream() {
  auto h = h_;
  auto op = detail::on_strand(
      h->ep->strand(), [h] { return accept_on_strand(h->conn); }, StreamResult(Error("cancelled")));
  auto s = co_await std::move(op);
  if (!s) co_return s.error();
  co_return Stream{SendStream(std::make_shared<detail::SendHalf>(h, *s)),
                   RecvStream(std::make_shared<detail::RecvHalf>(h, *s))};
}

asio::awaitable<Status> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto h = h_;
  auto max = h->h->ep->options().max_unacked_per_stream;
  auto op = detail::on_strand(
      h->h->ep->strand(),
      [h, data, max] { return write_on_strand(h->h->conn, h->s, data.data(), data.size(), nullptr, max, false); },
      Status(Error("the write was cancelled")));
  auto r = co_await std::move(op);
  co_return r;
}

namespace {

// write_all_and_finish of `data`, or of `text` when given (held, not copied).
asio::awaitable<Status> finish_with(std::shared_ptr<detail::SendHalf> h, std::span<const std::uint8_t> data,
                                    std::shared_ptr<const std::string> text) {
  auto op = detail::on_strand(
      h->h->ep->strand(),
      [h, data, text = std::move(text)]() mutable {
        return write_on_strand(h->h->conn, h->s, data.data(), data.size(), std::move(text), 0, true);
      },
      Status(Error("finishing the stream was cancelled")));
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace

asio::awaitable<Status> SendStream::write_all_and_finish(std::span<const std::uint8_t> data) {
  return finish_with(h_, data, nullptr);
}

asio::awaitable<Status> SendStream::write_all_and_finish(std::shared_ptr<const std::string> text) {
  return finish_with(h_, {}, std::move(text));
}

asio::awaitable<Status> SendStream::finish() {
  auto h = h_;
  auto op = detail::on_strand(
      h->h->ep->strand(), [h] { return finish_on_strand(h->h->conn, h->s); },
      Status(Error("finishing the stream was cancelled")));
  auto r = co_await std::move(op);
  co_return r;
}

void SendStream::reset(std::uint64_t code) {
  asio::post(h_->h->ep->strand(), [c = h_->h->conn, s = h_->s, code] {
    c->reset_stream(*s, code);
    c->write();
  });
}

std::int64_t SendStream::id() const { return h_->s->id; }

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit,
                                                                          std::vector<std::uint8_t> into) {
  auto h = h_;
  using R = Result<std::vector<std::uint8_t>>;
  auto op = detail::on_strand(
      h->h->ep->strand(),
      [h, limit, into = std::move(into)]() mutable { return read_on_strand(h->h->conn, h->s, limit, std::move(into)); },
      R(Error("the read was cancelled")));
  auto r = co_await std::move(op);
  co_return r;
}

void RecvStream::stop(std::uint64_t code) {
  asio::post(h_->h->ep->strand(), [c = h_->h->conn, s = h_->s, code] {
    if (s->rx_taken) return;
    if (!s->rx_reading) c->consumed(*s, s->rx.size());
    c->stop_reading(*s, code);
    c->write();
  });
}

std::int64_t RecvStream::id() const { return h_->s->id; }

}  // namespace quorvane::net
