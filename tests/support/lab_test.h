// A test fixture for machines in NAT labs: skips where no lab can be built (not root),
// keeps a temporary directory with a certificate for the lab relay, and starts the relay.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/lab_relay.h"

namespace quorvane::testing {

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = NatLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/vesk-natlab-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cert_ = write_test_cert(dir_ / "cert", {NatLab::kRelayAddress});
    ASSERT_TRUE(cert_.error.empty()) << cert_.error;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The relay program in R on port 443, once it says it listens.
  std::unique_ptr<VeskProcess> start_relay(const NatLab& lab) {
    std::string failure;
    auto relay = start_lab_relay(lab, cert_, {}, &failure);
    EXPECT_TRUE(relay) << failure;
    return relay;
  }

  std::filesystem::path dir_;
  TestCert cert_;
};

}  // namespace quorvane::testing
