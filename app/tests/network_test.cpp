// ctest-labels: threaded
// Two copies in one process, each with its own folders and port, served on
// loopback (the suite runs inside a network namespace of its own).
#include "network.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "chat.hpp"
#include "storage.hpp"
#include "two_copies.hpp"

namespace {

using namespace std::chrono_literals;

using test::Copy;
using test::eventually;
using test::free_port;

std::string status_of(model::Runtime& rt, const std::string& peer, const std::string& id) {
  auto page = storage::messages(rt, peer, std::nullopt);
  for (const auto& m : page.value()) {
    if (m.messageId == id) return m.status;
  }
  return "";
}

class TwoCopies : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    ASSERT_TRUE(network::start(a.rt).has_value());
    ASSERT_TRUE(network::start(b.rt).has_value());
    ASSERT_TRUE(a.rt->running.load());
  }
  Copy a{free_port()};
  Copy b{free_port()};
};

TEST_F(TwoCopies, PingPairsBothSidesAndMeasuresLatency) {
  auto reply = network::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->find("displayName")->text, "このPC");

  auto on_a = a.rt->peer(b.rt->identity.device_id);
  ASSERT_TRUE(on_a.has_value());
  EXPECT_TRUE(on_a->trusted);
  ASSERT_TRUE(on_a->latencyMs.has_value());
  EXPECT_GT(*on_a->latencyMs, 0.0);
  EXPECT_TRUE(b.rt->trust(a.rt->identity.device_id).has_value());
}

TEST_F(TwoCopies, ChatIsDeliveredAndStoredOnceOnTheReceiver) {
  ASSERT_TRUE(network::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}}).has_value());
  const std::string peer = b.rt->identity.device_id;
  auto id = chat::send(a.rt, peer, "  hello  ");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, peer, *id) == "delivered"; }));
  auto received = storage::messages(*b.rt, a.rt->identity.device_id, std::nullopt).value();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "  hello  ");
  EXPECT_FALSE(received[0].outgoing);

  // The same message again is acknowledged without a second copy.
  auto again = network::request(*a.rt, b.as_peer(),
                                util::json::Sorted{{"type", "chat"}, {"messageId", *id}, {"text", "  hello  "}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->find("ack")->text, *id);
  EXPECT_EQ(storage::messages(*b.rt, a.rt->identity.device_id, std::nullopt)->size(), 1u);

  auto conflict = network::request(*a.rt, b.as_peer(),
                                   util::json::Sorted{{"type", "chat"}, {"messageId", *id}, {"text", "other"}});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "message_conflict");
}

TEST_F(TwoCopies, UnknownRequestKindIsRefusedWithItsCode) {
  auto reply = network::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "nothing"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "unsupported_request");
}

TEST_F(TwoCopies, UnreachablePeerEndsUnconfirmed) {
  model::Peer gone = b.as_peer();
  network::stop(*b.rt);
  a.rt->peers.lock()->insert_or_assign(gone.deviceId, gone);
  auto id = chat::send(a.rt, gone.deviceId, "x");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, gone.deviceId, *id) == "unconfirmed"; }));
}

TEST(Chat, NoteToSelfIsDeliveredAtOnceWithoutTraffic) {
  Copy a(free_port());
  auto id = chat::send(a.rt, a.rt->identity.device_id, "note");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(status_of(*a.rt, a.rt->identity.device_id, *id), "delivered");
  EXPECT_EQ(a.sink->count.load(), 1);
}

struct MessageCase {
  const char* name;
  std::string text;
  bool ok;
};

class ValidateMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(ValidateMessage, Rules) {
  const auto r = network::validate_message("6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11", GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().ok);
  if (!r) {
    EXPECT_EQ(r.error(), "本文は空白以外の文字を含む64KiB以内で入力してください");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateMessage,
    testing::Values(MessageCase{"max", std::string(65536, 'a'), true},
                    MessageCase{"over", std::string(65537, 'a'), false},
                    MessageCase{"spaces", "   \n\t", false},
                    MessageCase{"ideographic", "\xE3\x80\x80\xE3\x80\x80", false},
                    MessageCase{"padded", "  x  ", true}, MessageCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateMessageId, AcceptsTheUsualSpellingsOnly) {
  for (const char* id : {"6F1C8A640B554C5E9B3A4F1D2F0C9E11", "{6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11}",
                         "URN:uuid:6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11"}) {
    EXPECT_TRUE(network::validate_message(id, "x").has_value()) << id;
  }
  EXPECT_FALSE(network::validate_message("not-a-uuid", "x").has_value());
}

}  // namespace
