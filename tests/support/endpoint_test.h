// A test fixture for the network layer: endpoints bound on an io_context that a thread of
// the test's own runs (IoThread), all closed at the end of the test before the thread ends.
// Fixtures with more to set up or tear down call start() and close_endpoints() themselves.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/awaitable.hpp>

#include "net/endpoint.h"
#include "support/io_thread.h"

namespace quorvane::testing {

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    io_.start();
  }
  void TearDown() override {
    close_endpoints();
    io_.finish();
  }

  void close_endpoints() {
    for (auto& e : endpoints_) run(e.close());
    endpoints_.clear();
  }

  // Binds an endpoint on the test's io_context; it is closed at the end of the test.
  net::Endpoint bind(net::EndpointOptions o) {
    auto e = net::Endpoint::bind(io_.get_executor(), std::move(o));
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
    endpoints_.push_back(*e);
    return *e;
  }

  // Runs `op` on the io_context and returns its value; a test that hangs aborts.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return io_.run(std::move(op), limit);
  }

  IoThread io_;
  std::vector<net::Endpoint> endpoints_;
};

}  // namespace quorvane::testing
