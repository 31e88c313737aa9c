// What the public handles share: references that keep the endpoint core and a
// connection alive, and whose last release closes what nobody holds any more.
// Threads: created and dropped on any thread; they touch the core only by posting to
// its strand. They must be dropped before the io_context is destroyed.
#pragma once

#include <boost/asio/post.hpp>
#include <memory>

#include "net/endpoint_core.h"
#include "net/quic_connection.h"

namespace quorvane::net::detail {

struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  EndpointHandle(const EndpointHandle&) = delete;
  EndpointHandle& operator=(const EndpointHandle&) = delete;
  std::shared_ptr<EndpointCore> core;
  ~EndpointHandle() {
    boost::asio::post(core->strand(), [c = core] { c->close(); });
  }
};

struct ConnectionHandle {
  ConnectionHandle(std::shared_ptr<EndpointCore> e, std::shared_ptr<QuicConnection> c)
      : ep(std::move(e)), conn(std::move(c)) {}
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<QuicConnection> conn;
  ~ConnectionHandle() {
    boost::asio::post(ep->strand(), [c = conn] { c->close(0, {}); });
  }
};

struct SendHalf {
  SendHalf(std::shared_ptr<ConnectionHandle> hh, std::shared_ptr<StreamState> ss)
      : h(std::move(hh)), s(std::move(ss)) {}
  SendHalf(const SendHalf&) = delete;
  SendHalf& operator=(const SendHalf&) = delete;
  std::shared_ptr<ConnectionHandle> h;
  std::shared_ptr<StreamState> s;
  ~SendHalf() {
    boost::asio::post(h->ep->strand(), [c = h->conn, s = s] {
      if (!s->tx_fin && !s->tx_error) {
        c->reset_stream(*s, 0);
        c->write();
      }
    });
  }
};

struct RecvHalf {
  RecvHalf(std::shared_ptr<ConnectionHandle> hh, std::shared_ptr<StreamState> ss)
      : h(std::move(hh)), s(std::move(ss)) {}
  RecvHalf(const RecvHalf&) = delete;
  RecvHalf& operator=(const RecvHalf&) = delete;
  std::shared_ptr<ConnectionHandle> h;
  std::shared_ptr<StreamState> s;
  ~RecvHalf() {
    boost::asio::post(h->ep->strand(), [c = h->conn, s = s] {
      if (!s->rx_taken) {
        if (!s->rx_reading) c->consumed(*s, s->rx.size());
        c->stop_reading(*s, 0);
        c->write();
      }
    });
  }
};

}  // namespace quorvane::net::detail
