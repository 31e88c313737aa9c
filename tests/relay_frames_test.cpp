// The relay protocol's codec: frames cut from a byte stream, the proof message and the
// HTTP upgrade heads.
#include "net/relay_frames.h"

#include <gtest/gtest.h>

namespace quorvane::net::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RelayFramesTest, FramesComeOutWholeHoweverTheBytesArrive) {
  MachineId id{};
  id[0] = 7;
  Bytes stream;
  append_frame(stream, FrameType::kPing, Bytes{1, 2});
  append_frame(stream, FrameType::kSend, id, Bytes(300, 9));
  append_frame(stream, static_cast<FrameType>(77), Bytes{});
  ASSERT_EQ(stream.size(), 5u + 2 + 5 + 32 + 300 + 5);
  EXPECT_EQ((Bytes(stream.begin(), stream.begin() + 5)), (Bytes{8, 0, 0, 0, 2}));

  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{100}, stream.size()}) {
    FrameReader reader;
    std::vector<std::pair<std::uint8_t, Bytes>> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.append(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      while (true) {
        auto f = reader.next();
        ASSERT_TRUE(f.ok());
        if (!*f) break;
        got.emplace_back((*f)->type, Bytes((*f)->payload.begin(), (*f)->payload.end()));
      }
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0], (std::pair<std::uint8_t, Bytes>{8, {1, 2}}));
    auto split = split_id(got[1].second);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, id);
    EXPECT_EQ(split->second.size(), 300u);
    EXPECT_EQ(got[2].first, 77);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RelayFramesTest, AFrameAnnouncingTooMuchIsAnError) {
  FrameReader reader;
  const std::size_t too_long = kMaxFramePayload + 1;
  reader.append(Bytes{5, static_cast<std::uint8_t>(too_long >> 24), static_cast<std::uint8_t>(too_long >> 16),
                      static_cast<std::uint8_t>(too_long >> 8), static_cast<std::uint8_t>(too_long)});
  EXPECT_FALSE(reader.next().ok());
  EXPECT_FALSE(split_id(Bytes(31, 0)));
}

TEST(RelayFramesTest, TheProofMessageIsLabelNonceExporter) {
  const auto m = proof_message(Bytes(32, 1), Bytes(32, 2));
  ASSERT_EQ(m.size(), kProofLabel.size() + 64);
  EXPECT_EQ(std::string(m.begin(), m.begin() + kProofLabel.size()), kProofLabel);
  EXPECT_EQ(m[kProofLabel.size()], 1);
  EXPECT_EQ(m.back(), 2);
}

TEST(RelayFramesTest, UpgradeRequests) {
  const auto good = upgrade_request("relay.example:8443");
  EXPECT_EQ(http_head_length(good), good.size());
  EXPECT_TRUE(check_upgrade_request(good).ok());
  struct Case {
    std::string head;
    bool ok;
  } cases[] = {
      {"GET /quorvane/relay HTTP/1.1\r\nUPGRADE:  websocket , Quorvane-Relay/1\r\n\r\n", true},
      {"GET /quorvane/relay HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false},
      {"POST /quorvane/relay HTTP/1.1\r\nUpgrade: quorvane-relay/1\r\n\r\n", false},
      {"GET /quorvane/relay HTTP/1.0\r\nUpgrade: quorvane-relay/1\r\n\r\n", false},
      {"GET /quorvane/relay HTTP/1.1\r\n: empty name\r\nUpgrade: quorvane-relay/1\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_upgrade_request(c.head).ok(), c.ok) << c.head;
  EXPECT_FALSE(http_head_length("GET / HTTP/1.1\r\n"));
}

TEST(RelayFramesTest, UpgradeResponses) {
  EXPECT_TRUE(check_upgrade_response(upgrade_response()).ok());
  auto refused = check_upgrade_response("HTTP/1.1 400 Bad Request\r\n\r\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the relay refused the upgrade: HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(check_upgrade_response("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n").ok());
}

}  // namespace
}  // namespace quorvane::net::relay
