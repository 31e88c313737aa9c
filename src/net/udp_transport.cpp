#include "net/udp_transport.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/log.h"
#include "net/sockaddr.h"

namespace quorvane::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Datagrams taken from one socket before the sink may write answers (a message that
// holds several counts each).
constexpr int kMaxDatagramsPerRun = 64;
constexpr std::size_t kMaxDatagramBytes = 65536;
}  // namespace

struct UdpTransport::State {
  bool gso = true;  // cleared when the kernel refuses segmentation offload
  struct Socket {
    explicit Socket(const asio::strand<asio::any_io_executor>& s) : socket(s) {}
    udp::socket socket;
    SocketAddress local;
    bool waiting_writable = false;
  };

  explicit State(const asio::strand<asio::any_io_executor>& s) : strand(s) {}
  asio::strand<asio::any_io_executor> strand;
  std::vector<std::unique_ptr<Socket>> sockets;
  DatagramSink* sink = nullptr;
  bool closed = false;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagramBytes);
};

namespace {

using State = UdpTransport::State;

// Reads one message into `state->buffer`: a datagram, or with receive offload a run of
// datagrams from one sender, each `segment` bytes but the last. Returns its length, 0
// for a message to skip, or -1 once nothing more is queued.
ssize_t receive_one(State& state, State::Socket& sock, sockaddr_storage& from, std::size_t& segment) {
  iovec iov{state.buffer.data(), state.buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock.socket.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;  // else an ICMP error: skip it
  if ((msg.msg_flags & MSG_TRUNC) != 0) return 0;
  segment = static_cast<std::size_t>(n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return n;
}

void read_loop(const std::shared_ptr<State>& state, State::Socket* sock) {
  sock->socket.async_wait(udp::socket::wait_read, [state, sock](const boost::system::error_code& ec) {
    if (state->closed || ec) return;
    for (int taken = 0; taken < kMaxDatagramsPerRun;) {
      sockaddr_storage from{};
      std::size_t segment = 0;
      const ssize_t n = receive_one(*state, *sock, from, segment);
      if (n < 0) break;
      auto remote = detail::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
      if (n == 0 || !remote) {
        ++taken;
        continue;
      }
      const std::span<const std::uint8_t> all(state->buffer.data(), static_cast<std::size_t>(n));
      for (std::size_t off = 0; off < all.size(); off += segment, ++taken) {
        state->sink->on_datagram(sock->local, *remote, all.subspan(off, std::min(segment, all.size() - off)));
        if (state->closed) return;
      }
    }
    state->sink->on_batch_end();
    if (!state->closed) read_loop(state, sock);
  });
}

// Tells the sink once the socket may take datagrams again.
void arm_writable(const std::shared_ptr<State>& state, State::Socket* sock) {
  if (sock->waiting_writable) return;
  sock->waiting_writable = true;
  sock->socket.async_wait(udp::socket::wait_write, [state, sock](const boost::system::error_code& e) {
    sock->waiting_writable = false;
    if (!state->closed && !e) state->sink->on_writable();
  });
}

Result<std::unique_ptr<State::Socket>> open_socket(const asio::strand<asio::any_io_executor>& strand,
                                                   const std::string& address, std::uint16_t port, int buffer_bytes) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error("cannot bind the endpoint: \"" + address + "\" is not an IP address");
  auto s = std::make_unique<State::Socket>(strand);
  udp::endpoint ep(ip, port);
  s->socket.open(ep.protocol(), ec);
  if (!ec && ip.is_v6()) s->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->socket.bind(ep, ec);
  if (!ec) s->socket.non_blocking(true, ec);
  if (ec) return Error("cannot bind the endpoint to " + address + ": " + ec.message());
  boost::system::error_code ignored;  // a smaller buffer than asked is not an error
  s->socket.set_option(udp::socket::receive_buffer_size(buffer_bytes), ignored);
  s->socket.set_option(udp::socket::send_buffer_size(buffer_bytes), ignored);
  // Runs of datagrams sent with segmentation offload may then arrive as one message;
  // a kernel without receive offload delivers them one by one, as before.
  const int on = 1;
  (void)::setsockopt(s->socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  auto local = detail::from_sockaddr(s->socket.local_endpoint(ec).data());
  if (ec || !local) return Error("cannot bind the endpoint to " + address + ": no local address");
  s->local = *local;
  return s;
}

}  // namespace

Result<std::unique_ptr<UdpTransport>> UdpTransport::bind(const asio::strand<asio::any_io_executor>& strand,
                                                         const UdpBindOptions& options) {
  auto state = std::make_shared<State>(strand);
  std::vector<Error> failures;
  for (const auto* address : {&options.ipv4_address, &options.ipv6_address}) {
    if (address->empty()) continue;
    auto s = open_socket(strand, *address, options.port, options.socket_buffer_bytes);
    if (!s) {
      detail::net_log().debug("{}", s.error().text);
      failures.push_back(s.error());
      continue;
    }
    state->sockets.push_back(std::move(*s));
  }
  if (state->sockets.empty()) {
    if (!failures.empty()) return failures.front();
    return Error("cannot bind the endpoint: no address to bind to");
  }
  return std::unique_ptr<UdpTransport>(new UdpTransport(std::move(state)));
}

UdpTransport::~UdpTransport() { close(); }

void UdpTransport::start(DatagramSink& sink) {
  state_->sink = &sink;
  for (auto& s : state_->sockets) read_loop(state_, s.get());
}

DatagramTransport::SendResult UdpTransport::send(const SocketAddress& remote, std::span<const std::uint8_t> data) {
  if (state_->closed) return SendResult::kFailed;
  for (auto& s : state_->sockets) {
    if (s->local.family != remote.family) continue;
    sockaddr_storage sa;
    socklen_t len = detail::to_sockaddr(remote, sa);
    udp::endpoint to;
    std::memcpy(to.data(), &sa, len);
    to.resize(len);
    boost::system::error_code ec;
    s->socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (!ec) return SendResult::kSent;
    if (ec != asio::error::would_block && ec != asio::error::try_again) return SendResult::kFailed;
    arm_writable(state_, s.get());
    return SendResult::kBlocked;
  }
  return SendResult::kFailed;  // no socket of that family
}

DatagramTransport::SendResult UdpTransport::send_segments(const SocketAddress& remote,
                                                          std::span<const std::uint8_t> data, std::size_t segment) {
  if (data.size() <= segment || !state_->gso) return DatagramTransport::send_segments(remote, data, segment);
  if (state_->closed) return SendResult::kFailed;
  for (auto& s : state_->sockets) {
    if (s->local.family != remote.family) continue;
    sockaddr_storage sa;
    socklen_t len = detail::to_sockaddr(remote, sa);
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    ssize_t n;
    do {
      n = ::sendmsg(s->socket.native_handle(), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return SendResult::kSent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      arm_writable(state_, s.get());
      return SendResult::kBlocked;
    }
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      detail::net_log().debug("UDP segmentation offload refused ({}); sending datagrams one by one", errno);
      state_->gso = false;
      return DatagramTransport::send_segments(remote, data, segment);
    }
    return SendResult::kFailed;
  }
  return SendResult::kFailed;
}

std::vector<SocketAddress> UdpTransport::local_addresses() const {
  std::vector<SocketAddress> out;
  for (const auto& s : state_->sockets) out.push_back(s->local);
  return out;
}

void UdpTransport::close() {
  if (state_->closed) return;
  state_->closed = true;
  for (auto& s : state_->sockets) {
    boost::system::error_code ignored;
    s->socket.close(ignored);
  }
}

}  // namespace quorvane::net
