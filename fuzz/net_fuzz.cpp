// Random datagrams into a bound endpoint: to nobody's connection, and to a connection in
// each state of its handshake (none, Initial seen, keys exchanged, open). No crash, no leak.
//
// Input: the first byte picks the handshake stage; the rest is a run of datagrams, each a
// 2-byte big-endian length then that many bytes. Datagrams are patched to carry the
// connection id of the connection under test, so they reach it rather than the
// unknown-packet path.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <deque>

#include "net/endpoint.h"

namespace {

using namespace quorvane;
using namespace quorvane::net;
namespace asio = boost::asio;

constexpr const char* kAlpn = "quorvane/2";
constexpr std::size_t kCidLength = 16;  // the length of the ids the endpoint issues
constexpr int kStages = 4;

// Datagrams kept in memory: what the endpoint sends is queued for the harness.
class MemoryTransport final : public DatagramTransport {
 public:
  explicit MemoryTransport(SocketAddress self) : self_(self) {}
  void start(DatagramSink& sink) override { sink_ = &sink; }
  SendResult send(const SocketAddress&, std::span<const std::uint8_t> data) override {
    if (closed_) return SendResult::kFailed;
    if (outbox.size() < 1000) outbox.emplace_back(data.begin(), data.end());
    return SendResult::kSent;
  }
  std::vector<SocketAddress> local_addresses() const override { return {self_}; }
  void close() override { closed_ = true; }

  void deliver(const SocketAddress& from, std::span<const std::uint8_t> data) {
    if (closed_ || sink_ == nullptr) return;
    sink_->on_datagram(self_, from, data);
    sink_->on_batch_end();
  }

  std::deque<std::vector<std::uint8_t>> outbox;

 private:
  SocketAddress self_;
  DatagramSink* sink_ = nullptr;
  bool closed_ = false;
};

EndpointOptions options(std::uint8_t key_byte) {
  EndpointOptions o;
  o.secret_key.fill(key_byte);
  o.alpns = {kAlpn};
  o.ipv6_address = "";
  return o;
}

Endpoint bind(asio::io_context& io, std::uint8_t key_byte, SocketAddress self, MemoryTransport** out) {
  auto e = Endpoint::bind(io.get_executor(), options(key_byte),
                          [self, out](const Endpoint::Strand&) -> Result<std::unique_ptr<DatagramTransport>> {
                            auto t = std::make_unique<MemoryTransport>(self);
                            *out = t.get();
                            return std::unique_ptr<DatagramTransport>(std::move(t));
                          });
  if (!e) std::abort();
  return *e;
}

// The connection ids that reach the server's connection: the client's first Destination
// id (long headers) and the server's own Source id (short headers).
struct Ids {
  std::vector<std::uint8_t> initial_dcid;
  std::vector<std::uint8_t> server_scid;
};

void learn_ids(const std::vector<std::uint8_t>& d, bool from_client, Ids& ids) {
  if (d.size() < 7 || (d[0] & 0x80) == 0) return;
  std::size_t dlen = d[5];
  if (d.size() < 7 + dlen) return;
  std::size_t slen = d[6 + dlen];
  if (d.size() < 7 + dlen + slen) return;
  if (from_client && ids.initial_dcid.empty()) ids.initial_dcid.assign(d.begin() + 6, d.begin() + 6 + dlen);
  if (!from_client && ids.server_scid.empty())
    ids.server_scid.assign(d.begin() + 7 + dlen, d.begin() + 7 + dlen + slen);
}

void patch(std::vector<std::uint8_t>& d, const Ids& ids) {
  if (d.empty()) return;
  if (d[0] & 0x80) {
    if (d.size() >= 6 + ids.initial_dcid.size() && !ids.initial_dcid.empty()) {
      d[5] = static_cast<std::uint8_t>(ids.initial_dcid.size());
      std::memcpy(d.data() + 6, ids.initial_dcid.data(), ids.initial_dcid.size());
    }
  } else if (ids.server_scid.size() == kCidLength && d.size() >= 1 + kCidLength) {
    std::memcpy(d.data() + 1, ids.server_scid.data(), kCidLength);
  }
}

asio::awaitable<void> dial(Endpoint client, EndpointAddress target) {
  auto op = client.connect(target, kAlpn);
  auto r = co_await std::move(op);
  (void)r;
}

asio::awaitable<void> take_one(Endpoint server) {
  auto op = server.accept();
  auto c = co_await std::move(op);
  (void)c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int stage = data[0] % kStages;
  const SocketAddress server_at = SocketAddress::ipv4({127, 0, 0, 1}, 4433);
  const SocketAddress client_at = SocketAddress::ipv4({127, 0, 0, 2}, 5555);
  {
    asio::io_context io;
    MemoryTransport* st = nullptr;
    MemoryTransport* ct = nullptr;
    auto server = bind(io, 0x11, server_at, &st);
    auto client = bind(io, 0x22, client_at, &ct);
    Ids ids;
    if (stage > 0) {
      EndpointAddress target{server.id(), {server_at}};
      asio::co_spawn(io, dial(client, target), asio::detached);
      asio::co_spawn(io, take_one(server), asio::detached);
      io.poll();
      // Each step carries one flight each way.
      for (int step = 0; step < stage; ++step) {
        while (!ct->outbox.empty()) {
          auto d = std::move(ct->outbox.front());
          ct->outbox.pop_front();
          learn_ids(d, true, ids);
          st->deliver(client_at, d);
        }
        io.poll();
        while (!st->outbox.empty()) {
          auto d = std::move(st->outbox.front());
          st->outbox.pop_front();
          learn_ids(d, false, ids);
          ct->deliver(server_at, d);
        }
        io.poll();
      }
    }
    std::size_t pos = 1;
    while (pos + 2 <= size) {
      std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
      len = std::min(len, size - pos);
      std::vector<std::uint8_t> d(data + pos, data + pos + len);
      pos += len;
      if (stage > 0) patch(d, ids);
      st->deliver(client_at, d);
      io.poll();
    }
    asio::co_spawn(io, server.close(), asio::detached);
    asio::co_spawn(io, client.close(), asio::detached);
    io.poll();
  }
  return 0;
}
