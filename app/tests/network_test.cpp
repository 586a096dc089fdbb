// ctest-labels: threaded
// Two copies in one process, each with its own folders and port, served on
// loopback (the suite runs inside a network namespace of its own).
#include "network/network.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "features/chat/chat.hpp"
#include "network/discovery.hpp"
#include "network/identity.hpp"
#include "network/network_detail.hpp"
#include "base/protocol.hpp"
#include "base/settings.hpp"
#include "storage/storage.hpp"
#include "byte_stream.hpp"
#include "dialled_deadline.hpp"
#include "identities.hpp"
#include "scripted_server.hpp"
#include "two_copies.hpp"
#include "util/ipv4.hpp"
#include "util/result.hpp"
#include "util/tls_stream.hpp"
#include "util/thread_pool.hpp"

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
  auto reply = network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->find("displayName")->text(), "このPC");

  auto on_a = a.rt->peer(b.rt->identity.device_id);
  ASSERT_TRUE(on_a.has_value());
  EXPECT_TRUE(on_a->trusted);
  ASSERT_TRUE(on_a->latencyMs.has_value());
  EXPECT_GT(*on_a->latencyMs, 0.0);
  EXPECT_TRUE(b.rt->trust(a.rt->identity.device_id).has_value());
}

TEST_F(TwoCopies, ChatIsDeliveredAndStoredOnceOnTheReceiver) {
  ASSERT_TRUE(network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}}).has_value());
  const std::string peer = b.rt->identity.device_id;
  auto id = chat::send(a.rt, peer, "  hello  ");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(eventually([&] { return status_of(*a.rt, peer, *id) == "delivered"; }));
  auto received = storage::messages(*b.rt, a.rt->identity.device_id, std::nullopt).value();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "  hello  ");
  EXPECT_FALSE(received[0].outgoing);

  // The same message again is acknowledged without a second copy.
  auto again = network_client::request(*a.rt, b.as_peer(),
                                util::json::Sorted{{"type", "chat"}, {"messageId", *id}, {"text", "  hello  "}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->find("ack")->text(), *id);
  EXPECT_EQ(storage::messages(*b.rt, a.rt->identity.device_id, std::nullopt)->size(), 1u);

  auto conflict = network_client::request(*a.rt, b.as_peer(),
                                   util::json::Sorted{{"type", "chat"}, {"messageId", *id}, {"text", "other"}});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "message_conflict");
}

TEST_F(TwoCopies, UnknownRequestKindIsRefusedWithItsCode) {
  auto reply = network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "nothing"}});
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

// ---- the deadline of a dialled connection ---------------------------------------------------

// The plain hello of the automatic connection, its line read first; the
// client's identity as the hello names it.
model::Result<identity::AutoHello> read_plain_hello(protocol::Stream& plain) {
  TRY(protocol::line(plain));
  return protocol::read_limited(plain, protocol::handshake_frame_bytes,
                                [](const util::json::Value& v) { return identity::read_hello(v); });
}

// A responder that trickles its answer at any step of a request (one byte
// each quarter second, which no per-call time-out ever catches) holds the
// attempt no longer than the deadline of the connection it trickles on;
// one slow at each of the two connections, but within each one's deadline,
// is answered. An attempt bound only by the calls' own time-outs would last
// as long as the responder went on, and hold every message queued behind it
// as long.
TEST(DialledDeadline, EachConnectionOfARequestEndsWithinItsDeadlineAtEveryStep) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr auto deadline = 3000ms;
  constexpr auto interval = 250ms;
  // Far past the deadline: an attempt that waits for the trickle's end shows.
  constexpr auto cap = 12s;
  constexpr auto margin = 2500ms;
  const test::ShortDialledDeadline shortened(deadline);
  Copy server(free_port());
  Copy client(free_port());
  const std::string identity_answer = model::to_text(identity::public_identity(*server.rt));
  const auto honest_probe = test::answer_probe_with(identity_answer);
  // Both copies run under the served connection's own deadline, as the
  // request server's do.
  const auto served = [] { return util::Deadline::within(identity::served_deadline, identity::io_timeout); };
  const auto tls_after_hello = [&](util::UniqueFd& fd) -> model::Result<util::tls::TlsStream> {
    protocol::FdStream plain(fd.get());
    const auto hello = TRY(read_plain_hello(plain));
    TRY(protocol::write_line(plain, identity::auto_tls_ok_line));
    auto trust = util::tls::anchors(std::span(&hello.identity.certificate, 1));
    auto context = util::tls::context({server.rt->identity.certificate, server.rt->identity.key}, util::tls::Role::server);
    if (!trust || !context) return std::unexpected(std::string("no TLS configuration"));
    auto tls = TRY(util::tls::TlsStream::accept(std::move(fd), **context, std::move(*trust), served()));
    // The client's hello inside TLS.
    TRY(protocol::read_body(tls, protocol::handshake_frame_bytes));
    return tls;
  };
  // The server side of the automatic connection, its line read first, as
  // the request server does; the request envelope read too.
  const auto accept_request = [&](util::UniqueFd& fd) -> std::optional<identity::Accepted> {
    protocol::FdStream plain(fd.get());
    if (protocol::line(plain).value_or("") != identity::auto_tls_line) return std::nullopt;
    auto accepted = identity::accept_auto(*server.rt, std::move(fd), served());
    if (!accepted || !protocol::read_body(accepted->stream)) return std::nullopt;
    return std::move(*accepted);
  };
  const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };

  struct Case {
    const char* name;
    std::vector<test::ScriptedServer::Handler> handlers;
    // Answered in full; otherwise cut off at a deadline.
    bool answered = false;
  };
  const std::vector<Case> cases = {
      {"probe answer", {test::trickle_probe_answer(interval, cap)}},
      {"line answer",
       {honest_probe,
        [&](util::UniqueFd& fd) {
          protocol::FdStream plain(fd.get());
          if (read_plain_hello(plain)) test::trickle(fd.get(), plain, bytes(std::string(60, 'T')), interval, cap);
        }}},
      {"TLS handshake",
       {honest_probe,
        [&](util::UniqueFd& fd) {
          protocol::FdStream plain(fd.get());
          if (!read_plain_hello(plain) || !protocol::write_line(plain, identity::auto_tls_ok_line)) return;
          // A server hello's record header for 512 bytes, then its bytes.
          std::vector<std::uint8_t> record = {0x16, 0x03, 0x03, 0x02, 0x00, 0x02, 0x00, 0x01, 0xfc, 0x03, 0x03};
          record.resize(5 + 512, 0);
          test::trickle(fd.get(), plain, record, interval, cap);
        }}},
      {"server hello",
       {honest_probe,
        [&](util::UniqueFd& fd) {
          auto tls = tls_after_hello(fd);
          if (tls) test::trickle(tls->fd(), *tls, test::announced_frame(), interval, cap);
        }}},
      {"reply frame",
       {honest_probe,
        [&](util::UniqueFd& fd) {
          if (auto accepted = accept_request(fd)) {
            test::trickle(accepted->stream.fd(), accepted->stream, test::announced_frame(), interval, cap);
          }
        }}},
      {"slow at both connections, each within its deadline",
       {[&](util::UniqueFd& fd) {
          std::this_thread::sleep_for(deadline * 55 / 100);
          honest_probe(fd);
        },
        [&](util::UniqueFd& fd) {
          if (auto accepted = accept_request(fd)) {
            std::this_thread::sleep_for(deadline * 55 / 100);
            (void)protocol::write_text(accepted->stream, R"({"ok":true})");
          }
        }},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer responder(c.handlers);
    model::Peer peer = server.as_peer();
    peer.port = responder.port();
    const auto started = std::chrono::steady_clock::now();
    const auto reply = network_client::request(*client.rt, peer, util::json::Sorted{{"type", "ping"}});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (c.answered) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
    } else {
      EXPECT_EQ(reply ? std::string("answered") : reply.error(), util::timeout_error());
      EXPECT_LT(elapsed, deadline + margin);
    }
  }
}

// The features' hooks keep the order of a stop: the speed check's end comes
// before the listeners close, the transfers' cancel once `service` is let go
// (an after-stop hook that takes `service` would hang otherwise).
TEST(RequestTable, StopRunsItsHooksBeforeAndAfterTheListeners) {
  std::vector<std::string> seen;
  Copy a(free_port());
  network::RequestTable table;
  table.before_stop.push_back([&](model::Runtime& rt) { seen.push_back(rt.running ? "before: listening" : "before: not"); });
  table.after_stop.push_back([&](model::Runtime& rt) {
    bool started = false;
    {
      auto service = rt.service.lock();
      started = *service && (*service)->started;
    }
    seen.push_back(std::string("after: ") + (rt.running || started ? "still started" : "stopped"));
  });
  network::install(*a.rt, std::move(table));
  ASSERT_TRUE(network::start(a.rt).has_value());
  ASSERT_TRUE(a.rt->running.load());
  network::stop(*a.rt);
  EXPECT_EQ(seen, (std::vector<std::string>{"before: listening", "after: stopped"}));
}

// A type the table answers reaches its handler with the authenticated id; a
// type it does not know, and one that takes the connection over, are refused
// when dispatched as a reply.
TEST(RequestTable, TheRequestServerChoosesTheHandlerByType) {
  std::signal(SIGPIPE, SIG_IGN);
  Copy a(free_port());
  Copy b(free_port());
  std::string served_for;
  network::RequestTable table;
  table.reply("echo", [&](model::Runtime&, const std::string& device_id, const util::json::Value& data,
                          util::Stream&) -> network::Result<util::json::Sorted> {
    served_for = device_id;
    return util::json::Sorted{{"echo", std::string(data.find("word")->text())}};
  });
  table.take_over("stream", [](const model::RuntimeRef&, const std::string&, const util::json::Value&,
                               util::tls::TlsStream&) -> network::Status { return {}; });
  // Before the service starts, as start-up does.
  network::install(*b.rt, std::move(table));
  ASSERT_TRUE(network::start(a.rt).has_value());
  ASSERT_TRUE(network::start(b.rt).has_value());
  auto reply = network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "echo"}, {"word", "hi"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->find("echo")->text(), "hi");
  EXPECT_EQ(served_for, a.id());
  EXPECT_EQ(network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "chat"}}).error(), "unsupported_request");
  const auto data = util::json::parse(R"({"type":"stream"})").value();
  test::ByteStream unused("");
  EXPECT_EQ(network::dispatch(*b.rt, a.id(), data, unused).error(), "unsupported_request");
}

// A handler that throws ends only its connection: the connection leaves the
// registry and its worker slot goes back, so more throwing requests than
// there are workers still leave the service serving.
TEST(RequestTable, AHandlerThatThrowsGivesItsWorkerBack) {
  std::signal(SIGPIPE, SIG_IGN);
  Copy a(free_port());
  Copy b(free_port());
  network::RequestTable table;
  table.reply("boom", [](model::Runtime&, const std::string&, const util::json::Value&,
                         util::Stream&) -> network::Result<util::json::Sorted> { throw std::runtime_error("boom"); });
  network::install(*b.rt, std::move(table));
  ASSERT_TRUE(network::start(a.rt).has_value());
  ASSERT_TRUE(network::start(b.rt).has_value());
  for (std::size_t i = 0; i <= network_client::max_inbound_workers; ++i) {
    EXPECT_FALSE(network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "boom"}}).has_value()) << i;
  }
  auto reply = network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "ping"}});
  EXPECT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(eventually([&] { return b.rt->connections.lock()->empty(); }));
}

TEST(Envelope, TheSenderIsTheAuthenticatedDeviceInAnyOfItsSpellings) {
  const std::string device = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string authenticated;
    std::string envelope;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {device, R"({"data":{"type":"ping"},"deviceId":")" + device + R"(","version":1})", true},
      {device, R"({"data":{"type":"ping"},"deviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","version":1})", true},
      {device, R"({"data":{"type":"ping"},"deviceId":"{0f8fad5b-d9cb-469f-a165-70867728950e}","version":1})", true},
      {device, R"({"data":{"type":"ping"},"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950f","version":1})", false},
      {device, R"({"data":{"type":"ping"},"deviceId":"0f8fad5b","version":1})", false},
      {device, R"({"data":{"type":"ping"},"deviceId":")" + device + R"(","version":"1"})", false},
      {"dummy-1", R"({"data":{"type":"ping"},"deviceId":"dummy-1","version":1})", true},
      {"dummy-1", R"({"data":{"type":"ping"},"deviceId":"DUMMY-1","version":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    const auto envelope = util::json::parse(c.envelope).value();
    const auto data = network::read_envelope(envelope, c.authenticated);
    if (c.accepted) {
      ASSERT_TRUE(data.has_value()) << data.error();
      EXPECT_EQ(data->find("type")->text(), "ping");
    } else {
      EXPECT_EQ(data.error(), "identity_mismatch");
    }
  }
}

// A copy whose identity file spells its id in upper case.
struct UpperCaseCopy {
  explicit UpperCaseCopy(std::uint16_t port) {
    std::filesystem::create_directories(dir / "config");
    std::string id = model::id();
    std::ranges::transform(id, id.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    test::write_file(dir / "config" / "identity.json", settings::identity_text(test::make_identity(id)));
    rt = lib::open_runtime((dir / "config").string(), (dir / "data").string(), [&](model::Runtime& opened) {
           opened.settings.lock()->port = port;
         }).value();
  }
  ~UpperCaseCopy() { network::stop(*rt); }
  test::TempDir dir;
  model::RuntimeRef rt;
};

// The receiver lists the sender under a lower-case spelling of its id (seen
// so by discovery); the sender writes its own, upper-case spelling in every
// hello and envelope. One device all the same: one entry, and its messages
// are stored under the listed spelling.
TEST(TwoSpellings, ChatFromARespelledSenderIsTheListedDevice) {
  UpperCaseCopy sender(free_port());
  Copy receiver(free_port());
  ASSERT_TRUE(network::start(sender.rt).has_value());
  ASSERT_TRUE(network::start(receiver.rt).has_value());
  std::string listed = sender.rt->identity.device_id;
  std::ranges::transform(listed, listed.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  model::Peer seen;
  seen.deviceId = listed;
  seen.displayName = "seen";
  seen.host = "127.0.0.1";
  seen.port = sender.rt->settings.lock()->port;
  receiver.rt->peers.lock()->emplace(listed, seen);

  const std::string receiver_id = receiver.rt->identity.device_id;
  ASSERT_TRUE(network_client::request(*sender.rt, receiver.as_peer(), util::json::Sorted{{"type", "ping"}}).has_value());
  auto id = chat::send(sender.rt, receiver_id, "hello");
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(eventually([&] { return status_of(*sender.rt, receiver_id, *id) == "delivered"; }));

  const auto received = storage::messages(*receiver.rt, listed, std::nullopt).value();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "hello");
  EXPECT_TRUE(storage::messages(*receiver.rt, sender.rt->identity.device_id, std::nullopt)->empty());
  ASSERT_EQ(receiver.rt->peers.lock()->size(), 1u);
  EXPECT_TRUE(receiver.rt->peer(listed)->trusted);
  EXPECT_TRUE(receiver.rt->trust(listed).has_value());
  EXPECT_FALSE(receiver.rt->trust(sender.rt->identity.device_id).has_value());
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
  const auto r = chat::validate_message("6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11", GetParam().text);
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
    EXPECT_TRUE(chat::validate_message(id, "x").has_value()) << id;
  }
  EXPECT_FALSE(chat::validate_message("not-a-uuid", "x").has_value());
}

// ---- the worker cap -------------------------------------------------------------------------

// Registry entries over socket pairs: the test keeps the far ends and sees
// which connection was shut down.
class Registry {
 public:
  explicit Registry(model::Runtime& rt) : rt_(rt) {}
  ~Registry() { rt_.connections.lock()->clear(); }

  // A connection from `source`, accepted `age` ago; `waiting` for its
  // request, or past it, or with no flag at all.
  void add(const std::string& name, const std::string& source, std::chrono::milliseconds age,
           std::optional<bool> waiting = true) {
    sources_[name] = source;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    far_[name] = util::UniqueFd(pair[1]);
    auto flag = waiting ? std::make_shared<std::atomic<bool>>(*waiting) : nullptr;
    rt_.connections.lock()->insert_or_assign(
        name, model::OpenConnection{"127.0.0.1", util::UniqueFd(pair[0]), source, start_ - age, flag});
  }

  // The instant the ages are counted back from.
  [[nodiscard]] model::Clock::time_point now() const { return start_; }
  [[nodiscard]] std::string source_of(const std::string& name) const { return sources_.at(name); }
  // Marks the connection `name` as one whose line and hello were admitted,
  // for the test to tell the ledger.
  void past_hello(const std::string& name) { past_hello_.push_back(name); }
  [[nodiscard]] const std::vector<std::string>& past_hello() const { return past_hello_; }

  // The connections shut down so far.
  std::vector<std::string> closed() {
    std::vector<std::string> out;
    for (auto& [name, fd] : far_) {
      char byte = 0;
      if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0) out.push_back(name);
    }
    return out;
  }

 private:
  model::Runtime& rt_;
  const model::Clock::time_point start_ = model::Clock::now();
  std::map<std::string, util::UniqueFd> far_;
  std::map<std::string, std::string> sources_;
  std::vector<std::string> past_hello_;
};

// Holds a slot in `room` for the registered connection `name` from `source`,
// admitted before the admission window so that its admission counts for
// nothing, and whose line and hello were admitted.
void hold_past_hello(model::Runtime& rt, network::RoomLedger& room, const std::string& name, const std::string& source,
                     model::Clock::time_point now) {
  auto slot = network_client::WorkerSlot::admit(rt, network_client::max_inbound_workers);
  ASSERT_TRUE(slot.has_value());
  room.hold(name, source, std::move(*slot), now - network::admission_window);
  room.progressed(name);
}

TEST(WorkerCap, TheWaitingConnectionThatGivesWayGoesByProgressAddressIdlenessAndAge) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::function<void(Registry&)> fill;
    std::vector<std::string> closed;  // none: the newcomer is refused
    // A connection from each address here admitted, that long ago.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> admitted = {};
    // How many of the first of those were served, and how.
    std::size_t delivered = 0;
    network::Served served_as = network::Served::request;
  };
  const auto from = [](Registry& r, const std::string& prefix, const std::string& source, int count, int oldest_ms,
                       bool past_hello = false) {
    for (int i = 0; i < count; ++i) {
      r.add(prefix + std::to_string(i), source, milliseconds(oldest_ms - i));
      if (past_hello) r.past_hello(prefix + std::to_string(i));
    }
  };
  // One more admission than an address makes without giving way first, for each of `sources`.
  const auto brisk = [](std::vector<std::string> sources, milliseconds ago) {
    std::vector<std::pair<std::string, milliseconds>> admitted;
    for (const std::string& source : sources) admitted.insert(admitted.end(), network::brisk_admissions + 1, {source, ago});
    return admitted;
  };
  const std::string newcomer = "10.0.0.99";
  const std::vector<Case> cases = {
      {"one address holds more than four", [&](Registry& r) { from(r, "a", "10.0.0.1", 5, 100); }, {"a0"}},
      {"four of one address are spared by that rule alone: the oldest of all",
       [&](Registry& r) { from(r, "a", "10.0.0.1", 4, 100); },
       {"a0"}},
      {"eight addresses of four each, however young: the oldest of all",
       [&](Registry& r) {
         for (int n = 0; n < 8; ++n) {
           from(r, "h" + std::to_string(n) + "-", "10.0.0." + std::to_string(n), 4, 10 + n * 5);
         }
       },
       {"h7-0"}},
      {"thirty-two addresses of one each: the oldest of all",
       [&](Registry& r) {
         for (int n = 0; n < 32; ++n) from(r, "h" + std::to_string(n) + "-", "10.0.0." + std::to_string(n), 1, 100 + n * 20);
       },
       {"h31-0"}},
      {"the oldest of all, not of the busiest address",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 600);
         from(r, "b", "10.0.0.2", 2, 700);
       },
       {"b0"}},
      {"connections past their request are never closed, however old",
       [&](Registry& r) {
         r.add("done", "10.0.0.1", 10s, false);
         r.add("stream", "10.0.0.2", 10s, std::nullopt);
         from(r, "a", "10.0.0.3", 4, 100);
       },
       {"a0"}},
      {"only connections past their request: the newcomer is refused",
       [&](Registry& r) {
         r.add("done", "10.0.0.1", 10s, false);
         r.add("stream", "10.0.0.2", 10s, std::nullopt);
       },
       {}},
      {"the busiest address, not the oldest connection",
       [&](Registry& r) {
         from(r, "b", "10.0.0.2", 4, 900);
         from(r, "a", "10.0.0.1", 28, 100);
       },
       {"a0"}},
      {"connections past their request do not make their address the busiest",
       [&](Registry& r) {
         r.add("done0", "10.0.0.1", 1s, false);
         r.add("done1", "10.0.0.1", 1s, false);
         r.add("stream", "10.0.0.1", 1s, std::nullopt);
         from(r, "a", "10.0.0.1", 4, 100);
         from(r, "b", "10.0.0.2", 1, 200);
       },
       {"b0"}},
      {"equal counts: the address with the older connection",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 5, 100);
         from(r, "b", "10.0.0.2", 5, 200);
       },
       {"b0"}},
      {"an address that had more than a few admitted lately, before an older connection",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"a0"},
       brisk({"10.0.0.1"}, 0ms)},
      {"no more than a few admitted: the oldest of all",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"b"},
       std::vector(network::brisk_admissions, std::pair{std::string("10.0.0.1"), 0ms})},
      {"two brisk addresses: the oldest of theirs",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         from(r, "b", "10.0.0.2", 4, 200);
         r.add("c", "10.0.0.3", 900ms);
       },
       {"b0"},
       brisk({"10.0.0.1", "10.0.0.2"}, 0ms)},
      {"admissions older than the window are forgotten: the oldest of all",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"b"},
       brisk({"10.0.0.1"}, network::admission_window)},
      {"the busiest address goes first all the same",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 5, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"a0"},
       brisk({"10.0.0.2"}, 0ms)},
      {"admissions that delivered their request count no more: the oldest of all",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"b"},
       brisk({"10.0.0.1"}, 0ms),
       2},
      {"one delivered request takes back one admission only",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"a0"},
       std::vector(network::brisk_admissions + 2, std::pair{std::string("10.0.0.1"), 0ms}),
       1},
      // How far a connection got comes before its age, its address's count
      // and its address's pace: a crowd that opens fresh connections the
      // moment a peer's handshake makes room cannot make that handshake the
      // oldest waiting connection.
      {"a connection past its hello stays while one that showed nothing waits, however young",
       [&](Registry& r) {
         from(r, "peer", "10.0.0.1", 1, 900, true);
         from(r, "fresh", "10.0.0.2", 4, 10);
       },
       {"fresh0"}},
      {"the busiest address's connections past their hello stay while another showed nothing",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 8, 900, true);
         r.add("b", "10.0.0.2", 10ms);
       },
       {"b"}},
      {"a brisk address's connection past its hello stays while a calm one showed nothing",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 1, 900, true);
         r.add("b", "10.0.0.2", 10ms);
       },
       {"b"},
       brisk({"10.0.0.1"}, 0ms)},
      {"only connections past their hello: the oldest of them",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 1, 900, true);
         from(r, "b", "10.0.0.2", 1, 800, true);
       },
       {"a0"}},
      {"only connections past their hello: the busiest address among them first",
       [&](Registry& r) {
         from(r, "old", "10.0.0.2", 1, 900, true);
         from(r, "a", "10.0.0.1", 5, 100, true);
       },
       {"a0"}},
      {"connections past their hello do not make their address the busiest",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 8, 100, true);
         r.add("quiet", "10.0.0.1", 50ms);
         r.add("b", "10.0.0.2", 950ms);
       },
       {"b"}},
      // An answered identity probe is served, up to a few an address a
      // window: a crowd that ends its churned connections as probes stays
      // brisk.
      {"answered probes take back admissions",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"b"},
       std::vector(network::served_probes_per_address + network::brisk_admissions,
                   std::pair{std::string("10.0.0.1"), 0ms}),
       network::served_probes_per_address + network::brisk_admissions,
       network::Served::identity_probe},
      {"probes past the few served a window stay idle admissions",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"a0"},
       std::vector(network::served_probes_per_address + network::brisk_admissions + 1,
                   std::pair{std::string("10.0.0.1"), 0ms}),
       network::served_probes_per_address + network::brisk_admissions + 1,
       network::Served::identity_probe},
      {"requests served are not held to the probes' few",
       [&](Registry& r) {
         from(r, "a", "10.0.0.1", 4, 100);
         r.add("b", "10.0.0.2", 900ms);
       },
       {"b"},
       std::vector(network::served_probes_per_address + network::brisk_admissions + 1,
                   std::pair{std::string("10.0.0.1"), 0ms}),
       network::served_probes_per_address + network::brisk_admissions + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy a(free_port());
    Registry registry(*a.rt);
    c.fill(registry);
    network::RoomLedger room;
    std::size_t admissions = 0;
    for (const auto& [source, ago] : c.admitted) {
      auto slot = network_client::WorkerSlot::admit(*a.rt, c.admitted.size());
      ASSERT_TRUE(slot.has_value());
      const std::string key = "admitted " + std::to_string(admissions++);
      room.hold(key, source, std::move(*slot), registry.now() - ago);
      if (admissions <= c.delivered) {
        room.served(key, c.served_as, registry.now() - ago);
        room.release(key);
      }
    }
    for (const std::string& name : registry.past_hello()) {
      hold_past_hello(*a.rt, room, name, registry.source_of(name), registry.now());
    }
    const auto closed = room.close_waiting_connection(*a.rt, newcomer, registry.now());
    EXPECT_EQ(closed.has_value(), !c.closed.empty());
    EXPECT_EQ(registry.closed(), c.closed);
    if (closed) {
      EXPECT_EQ(std::vector<std::string>{*closed}, c.closed);
    }
  }
  // A connection closed to make room is not chosen again while its worker ends.
  Copy a(free_port());
  Registry registry(*a.rt);
  network::RoomLedger room;
  const auto close_one = [&] { return room.close_waiting_connection(*a.rt, newcomer, registry.now()); };
  from(registry, "a", "10.0.0.1", 6, 100);
  EXPECT_EQ(close_one(), "a0");
  EXPECT_EQ(close_one(), "a1");
  EXPECT_EQ(close_one(), "a2") << "four are left: the oldest of all, however young";
  EXPECT_EQ(registry.closed(), (std::vector<std::string>{"a0", "a1", "a2"}));
}

// Closing any address's oldest waiting connection, however young, is
// bounded by the newcomer's address: it makes room that way at most a few
// times a window, and not while one of its own was just closed that way; a
// host that reopened whatever was closed would otherwise have its reopened
// connections close one after another, an honest newcomer's at the end.
TEST(WorkerCap, AnAddressMakesRoomAFewTimesAWindowAndNotJustAfterItsOwnWasClosed) {
  using namespace std::chrono;
  Copy a(free_port());
  Registry registry(*a.rt);
  for (int n = 0; n < 40; ++n) registry.add("c" + std::to_string(n), "10.0.1." + std::to_string(n), milliseconds(200 - n));
  network::RoomLedger room;
  const auto room_for = [&](const char* newcomer, model::Clock::time_point now) {
    return room.close_waiting_connection(*a.rt, newcomer, now).has_value();
  };
  const auto now = registry.now();
  const auto late_in_window = now + network::room_window - 1ms;
  static_assert(network::closed_address_memory >= network::room_window);
  for (std::size_t i = 0; i < network::room_per_address; ++i) EXPECT_TRUE(room_for("10.0.0.9", now)) << i;
  EXPECT_FALSE(room_for("10.0.0.9", late_in_window)) << "past the allowance";
  EXPECT_TRUE(room_for("10.0.0.8", late_in_window)) << "another address's allowance";
  EXPECT_FALSE(room_for("10.0.1.0", late_in_window)) << "its own c0 was just closed";
  EXPECT_TRUE(room_for("10.0.0.9", now + network::room_window)) << "a new window";
  EXPECT_TRUE(room_for("10.0.1.0", now + network::closed_address_memory)) << "the memory has passed";
  EXPECT_EQ(registry.closed().size(), network::room_per_address + 3);
}

// Rule 2 makes a peer's handshake before its hello the first to give way
// among connections past theirs. The bar holds however far the closed
// connection had got: were an address whose connection past its hello was
// closed let off it, stalled hellos, each opened again as soon as it is
// closed, would close one another in turn until a peer's handshake in that
// moment was the one closed.
TEST(WorkerCap, AnAddressWhoseConnectionWasClosedPastItsHelloIsBarredAsWell) {
  using namespace std::chrono;
  Copy a(free_port());
  Registry registry(*a.rt);
  network::RoomLedger room;
  for (const auto& [name, source, age] : {std::tuple{"stalled", "10.0.0.1", 900ms}, {"other", "10.0.0.2", 800ms}}) {
    registry.add(name, source, age);
    hold_past_hello(*a.rt, room, name, source, registry.now());
  }
  const auto now = registry.now();
  EXPECT_EQ(room.close_waiting_connection(*a.rt, "10.0.0.9", now), "stalled");
  registry.add("peer", "10.0.0.3", 1ms);
  EXPECT_EQ(room.close_waiting_connection(*a.rt, "10.0.0.1", now), std::nullopt) << "opened again at once";
  EXPECT_EQ(room.close_waiting_connection(*a.rt, "10.0.0.1", now + network::closed_address_memory), "peer")
      << "the memory has passed";
  for (const char* name : {"stalled", "other"}) room.release(name);
}

// A connection counts as served from the moment it is served: an identity
// probe once answered, a request once its envelope is read, while its
// handler still runs. Counted only when it ended, or a probe never, a user's
// chats in flight (a probe and a request each) would make its address brisk,
// so that its own next handshake gave way first.
TEST(WorkerCap, AnAnsweredProbeAndARequestReadCountAsServedWhileTheRequestRuns) {
  using namespace std::chrono;
  std::signal(SIGPIPE, SIG_IGN);
  Copy a(free_port());
  Copy b(free_port());
  std::promise<void> handler_started;
  std::promise<void> handler_may_end;
  std::shared_future<void> may_end = handler_may_end.get_future().share();
  network::RequestTable table;
  table.reply("hold", [&](model::Runtime&, const std::string&, const util::json::Value&,
                          util::Stream&) -> network::Result<util::json::Sorted> {
    handler_started.set_value();
    may_end.wait();
    return util::json::Sorted{{"ok", true}};
  });
  network::install(*b.rt, std::move(table));

  // b's two connections of the request (its identity probe, then the
  // request itself), served straight through the ledger.
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = util::ipv4::socket_address(util::ipv4::parse("127.0.0.1").value(), b.as_peer().port);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  network::RoomLedger room;
  std::thread server([&] {
    for (const std::string key : {"probe", "request"}) {
      util::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      auto slot = network_client::WorkerSlot::admit(*b.rt, network_client::max_inbound_workers);
      if (!fd || !slot) return;
      // Admitted before the window, so that only being served tells.
      room.hold(key, "127.0.0.1", std::move(*slot), model::Clock::now() - network::admission_window);
      std::atomic<bool> awaiting{true};
      const network::Admitted admitted{.room = room, .key = key, .awaiting_request = awaiting};
      (void)network::serve(b.rt, std::move(fd), &admitted);
    }
  });
  network::Result<util::json::Document> reply = util::failure("not sent");
  std::thread client([&] { reply = network_client::request(*a.rt, b.as_peer(), util::json::Sorted{{"type", "hold"}}); });
  const bool started = handler_started.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(started) << "the request never reached its handler";

  if (started) {
    // Two more admissions than make an address brisk, less the two served:
    // a calm address, whose connections give way by age alone.
    Registry registry(*b.rt);
    registry.add("old", "127.0.0.2", 900ms);
    registry.add("next", "127.0.0.1", 10ms);
    const auto now = model::Clock::now();
    for (std::size_t n = 0; n < network::brisk_admissions + 2; ++n) {
      auto slot = network_client::WorkerSlot::admit(*b.rt, network_client::max_inbound_workers);
      if (slot) room.hold("extra " + std::to_string(n), "127.0.0.1", std::move(*slot), now);
    }
    EXPECT_EQ(room.close_waiting_connection(*b.rt, "127.0.0.9", now), "old");
  }
  // Whatever happened, the server's accept ends.
  ::shutdown(listener.get(), SHUT_RDWR);
  handler_may_end.set_value();
  client.join();
  server.join();
  EXPECT_TRUE(reply.has_value()) << reply.error();
}

// The slot of a connection closed to make room goes straight to the
// newcomer. Were it given back to the shared count only when its worker
// ended, while the accept loop that closed it polled for a free slot,
// another loop could admit a reopened connection into it first.
TEST(WorkerCap, TheSlotOfAConnectionClosedToMakeRoomGoesStraightToItsNewcomer) {
  using namespace std::chrono;
  Copy a(free_port());
  Registry registry(*a.rt);
  network::RoomLedger room;
  const auto key = [](std::size_t n) { return "c" + std::to_string(n); };
  for (std::size_t n = 0; n < network_client::max_inbound_workers; ++n) {
    auto slot = network_client::WorkerSlot::admit(*a.rt, network_client::max_inbound_workers);
    ASSERT_TRUE(slot.has_value());
    room.hold(key(n), "10.0.1." + std::to_string(n), std::move(*slot));
    registry.add(key(n), "10.0.1." + std::to_string(n), milliseconds(100 + n));
  }
  const std::string oldest = key(network_client::max_inbound_workers - 1);
  std::optional<network_client::WorkerSlot> taken = room.make_room(*a.rt, "10.0.0.9", registry.now());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(registry.closed(), std::vector<std::string>{oldest});
  EXPECT_EQ(a.rt->workers.load(), network_client::max_inbound_workers);
  EXPECT_FALSE(network_client::WorkerSlot::admit(*a.rt, network_client::max_inbound_workers)) << "a free slot in between";
  room.release(oldest);  // the closed connection's worker ends
  EXPECT_EQ(a.rt->workers.load(), network_client::max_inbound_workers) << "it gave back the slot it handed over";
  taken.reset();
  EXPECT_EQ(a.rt->workers.load(), network_client::max_inbound_workers - 1);
  for (std::size_t n = 0; n < network_client::max_inbound_workers; ++n) room.release(key(n));
  EXPECT_EQ(a.rt->workers.load(), 0u);
}

// A TCP connection to the copy's listener at `target` from the loopback
// address `source`.
util::UniqueFd dial_from(const char* source, std::uint16_t port, const char* target = "127.0.0.1") {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = util::ipv4::socket_address(util::ipv4::parse(source).value(), 0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  const sockaddr_in far = util::ipv4::socket_address(util::ipv4::parse(target).value(), port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&far), sizeof far), 0) << std::strerror(errno);
  return fd;
}

// Such a connection that has sent the first byte of an identification line.
util::UniqueFd connect_from(const char* source, std::uint16_t port) {
  util::UniqueFd fd = dial_from(source, port);
  EXPECT_EQ(::send(fd.get(), "T", 1, MSG_NOSIGNAL), 1);
  return fd;
}

// Whether the server ended the connection within `wait`.
bool ended_by_server(const util::UniqueFd& fd, std::chrono::milliseconds wait) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// What serving shows the ledger: a hello that passed its checks puts the
// connection in its handshake, ranked above one that has shown nothing; a
// pinned connection's line alone does not, since any host may send that fixed
// text and stall, and it counts only from its finished handshake.
TEST(WorkerCap, ServingShowsAnAdmittedHelloButNotAPinnedLineAlone) {
  using namespace std::chrono;
  std::signal(SIGPIPE, SIG_IGN);
  Copy a(free_port());
  Copy b(free_port());
  // A stored certificate, without which the pinned line is refused at once.
  ASSERT_TRUE(identity::register_authenticated(*b.rt, identity::public_identity(*a.rt), "127.0.0.1", 1).has_value());
  std::string hello_frame = identity::to_text(identity::hello(*a.rt));
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(hello_frame.size()));
  hello_frame.insert(0, reinterpret_cast<const char*>(&length), sizeof length);
  struct Case {
    const char* name;
    std::string opening;
    std::string_view answer;  // the line the server answers once it got that far
    const char* closed;
  };
  const std::vector<Case> cases = {
      {"an admitted hello", std::string(identity::auto_tls_line) + "\n" + hello_frame, identity::auto_tls_ok_line,
       "silent"},
      {"a pinned line alone", std::string(identity::tls_line) + "\n", identity::tls_ok_line, "client"},
  };
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = util::ipv4::socket_address(util::ipv4::parse("127.0.0.1").value(), b.as_peer().port);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network::RoomLedger room;
    Registry registry(*b.rt);
    registry.add("client", "127.0.0.1", 900ms);
    registry.add("silent", "127.0.0.2", 10ms);
    std::thread server([&] {
      util::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      auto slot = network_client::WorkerSlot::admit(*b.rt, network_client::max_inbound_workers);
      if (!fd || !slot) return;
      const std::string key = "client";
      room.hold(key, "127.0.0.1", std::move(*slot), model::Clock::now() - network::admission_window);
      std::atomic<bool> awaiting{true};
      const network::Admitted admitted{.room = room, .key = key, .awaiting_request = awaiting};
      (void)network::serve(b.rt, std::move(fd), &admitted);
    });
    {
      util::UniqueFd client = dial_from("127.0.0.1", b.as_peer().port);
      const timeval patience{10, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      EXPECT_EQ(::send(client.get(), c.opening.data(), c.opening.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.opening.size()));
      const std::string expected = std::string(c.answer) + "\n";
      std::string answer(expected.size(), '\0');
      EXPECT_EQ(::recv(client.get(), answer.data(), answer.size(), MSG_WAITALL), static_cast<ssize_t>(answer.size()));
      EXPECT_EQ(answer, expected);
      EXPECT_EQ(room.close_waiting_connection(*b.rt, "127.0.0.9", registry.now()), c.closed);
    }  // the client goes, and so does its handshake
    server.join();
  }
}

// One host that opens 32 connections and never sends a request cannot keep
// every worker of the request server until their deadline: another host's
// newcomer, and the hog's own 33rd, each take the place of its oldest.
TEST(WorkerCap, OneHostCannotTakeEveryWorker) {
  Copy a(free_port());
  ASSERT_TRUE(network::start(a.rt).has_value());
  const std::uint16_t port = a.rt->settings.lock()->port;
  std::vector<util::UniqueFd> hog;
  for (std::size_t i = 0; i < model::max_workers; ++i) hog.push_back(connect_from("127.0.0.1", port));
  ASSERT_TRUE(eventually([&] { return a.rt->workers.load() == model::max_workers; }));

  // Another host's connection, and the hog's own 33rd, each replace the
  // oldest waiting connection of the hog.
  util::UniqueFd other = connect_from("127.0.0.2", port);
  EXPECT_TRUE(ended_by_server(hog[0], std::chrono::seconds(20)));
  EXPECT_FALSE(ended_by_server(other, std::chrono::milliseconds(300)));
  util::UniqueFd more = connect_from("127.0.0.1", port);
  EXPECT_TRUE(ended_by_server(hog[1], std::chrono::seconds(20)));
  EXPECT_FALSE(ended_by_server(more, std::chrono::milliseconds(300)));
  for (std::size_t i = 2; i < hog.size(); ++i) EXPECT_FALSE(ended_by_server(hog[i], std::chrono::milliseconds(0))) << i;
  EXPECT_EQ(a.rt->workers.load(), model::max_workers);
}

// An attacker's idle connection from `source` to the listener at `target`:
// the first byte of an identification line and nothing more. Failures are
// the attacker's concern, not the test's: a connection the server refused
// reads as closed and is opened again.
util::UniqueFd idle_connection(const std::string& source, const std::string& target, std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = util::ipv4::socket_address(util::ipv4::parse(source).value(), 0);
  const sockaddr_in far = util::ipv4::socket_address(util::ipv4::parse(target).value(), port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0) {
    (void)::send(fd.get(), "T", 1, MSG_NOSIGNAL);
  }
  return fd;
}

// Idle connections that hold workers: each opened again from its address as
// soon as the server closes it, and, with `recycle`, also closed and opened
// again by the crowd itself once it is that old, so that none of them ever
// grows older than that, from `begin_recycling` on.
class IdleCrowd {
 public:
  struct Member {
    std::string source;
    std::string target = "127.0.0.1";
  };
  // With `probe_first`, a connection recycled by the crowd first finishes
  // its identification line as an identity probe's.
  IdleCrowd(std::uint16_t port, std::vector<Member> members,
            std::optional<std::chrono::milliseconds> recycle = std::nullopt, bool probe_first = false)
      : port_(port), members_(std::move(members)), recycle_(recycle), probe_first_(probe_first) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      sockets_.push_back(util::UniqueFd());
      opened_.emplace_back();
      reopen(i);
    }
    thread_ = std::thread([this] { keep_open(); });
  }
  ~IdleCrowd() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  void begin_recycling() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(go_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

 private:
  using Clock = std::chrono::steady_clock;

  void reopen(std::size_t i) {
    sockets_[i] = util::UniqueFd();
    sockets_[i] = idle_connection(members_[i].source, members_[i].target, port_);
    opened_[i] = Clock::now();
  }

  // How long until the next connection is due to be recycled; -1: never.
  int next_recycle_ms() const {
    if (!recycling() || opened_.empty()) return -1;
    const auto oldest = *std::min_element(opened_.begin(), opened_.end());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(oldest + *recycle_ - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  }

  // Waits for the server to close any of the connections, for one to be due,
  // or for the end.
  void keep_open() {
    for (;;) {
      std::vector<pollfd> ready;
      for (const util::UniqueFd& fd : sockets_) ready.push_back({fd.get(), POLLIN, 0});
      ready.push_back({go_.get(), static_cast<short>(started_ ? 0 : POLLIN), 0});
      ready.push_back({wake_.get(), POLLIN, 0});
      if (::poll(ready.data(), ready.size(), next_recycle_ms()) < 0) continue;
      if (ready.back().revents != 0) return;
      if (ready[sockets_.size()].revents != 0) {
        started_ = true;
        // Each connection's age counts from here.
        std::ranges::fill(opened_, Clock::now());
      }
      const auto now = Clock::now();
      // The server never writes to these: readable means closed.
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (ready[i].revents != 0) {
          reopen(i);
        } else if (recycling() && now - opened_[i] >= *recycle_) {
          if (probe_first_) {
            const std::string rest = std::string(identity::identity_line.substr(1)) + "\n";
            (void)::send(sockets_[i].get(), rest.data(), rest.size(), MSG_NOSIGNAL);
          }
          reopen(i);
        }
      }
    }
  }

  [[nodiscard]] bool recycling() const { return recycle_ && started_; }

  std::uint16_t port_;
  std::vector<Member> members_;
  std::optional<std::chrono::milliseconds> recycle_;
  bool probe_first_;
  std::vector<util::UniqueFd> sockets_;
  std::vector<Clock::time_point> opened_;
  util::UniqueFd go_{::eventfd(0, EFD_CLOEXEC)};
  bool started_ = false;  // the crowd's thread alone
  util::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread_;
};

// Whether an identity probe from `source` to the listener at `target` is
// answered with its frame. The probe sends its identification line
// `handshake` after connecting, as a peer whose handshake takes a few round
// trips keeps its connection waiting that long.
bool identity_answered(const char* source, std::uint16_t port, const char* target = "127.0.0.1",
                       std::chrono::milliseconds handshake = {}) {
  util::UniqueFd fd = dial_from(source, port, target);
  std::this_thread::sleep_for(handshake);
  const timeval patience{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string line = std::string(identity::identity_line) + "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  unsigned char header[protocol::frame_header_bytes];
  if (::recv(fd.get(), header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return false;
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  std::string body(length, '\0');
  return length > 0 && ::recv(fd.get(), body.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
}

// The second address a host of two listening addresses listens on, beside
// 127.0.0.1; its own accept loop serves it.
constexpr const char* other_listener = "127.0.1.1";

// Runs `body` on a thread of its own inside a new network namespace whose
// loopback also carries `other_listener`, so that a copy started there
// listens on two addresses; the threads it starts are in the namespace
// too, and the namespace goes with the last of them.
void with_two_listening_addresses(const std::function<void()>& body) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    util::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    const sockaddr_in address = util::ipv4::socket_address(util::ipv4::parse(other_listener).value(), 0);
    std::memcpy(&alias.ifr_addr, &address, sizeof address);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &up) != 0 || ::ioctl(control.get(), SIOCSIFADDR, &alias) != 0) {
      failure = std::string("no second loopback address: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  ASSERT_EQ(failure, "");
}

// Idle connections that hold every worker, from many loopback addresses a
// few each, keep no other host out, however the crowd plays:
//   - recycling each of its own connections before it has waited long
//     (8 addresses x 4 at 450 ms), or 64 addresses of one each closing each
//     other's connections: the oldest waiting connection makes room
//     whatever its age;
//   - over two listening addresses, where the loop that closed a connection
//     for its newcomer could find the freed slot taken by the crowd's
//     reopened connection through the other loop: the slot goes straight to
//     the newcomer, and the whole service keeps one memory of the addresses
//     it closed;
//   - closing and opening again its own connections faster than a peer's
//     handshake (8 addresses x 4 every 25 ms, left idle or ended as probes;
//     or 64 x 1), which keeps each of them younger than the peer's
//     connection: the connections of the addresses that open them fastest
//     give way first, not the peer's as the oldest waiting one.
// An honest host probes a few times a second at most.
enum class Aim { probed, other, split };
struct CrowdPattern {
  const char* name;  // the case's name
  int addresses;
  int each;
  std::optional<std::chrono::milliseconds> recycle;  // none: held until the server closes them
  Aim aim = Aim::probed;
  // Addresses beside the crowd's, one idle connection each, closed and
  // opened again every `room_maker_recycle`: each makes room whenever every
  // worker is taken.
  int room_makers = 0;
  std::chrono::milliseconds room_maker_recycle{70};
  // How long each probe waits between connecting and its identification line.
  std::chrono::milliseconds handshake{0};
  // Whether the crowd makes each connection it recycles an identity probe.
  bool probe_first = false;
};

void PrintTo(const CrowdPattern& p, std::ostream* out) { *out << p.name; }

class NoCrowdOfIdleConnections : public testing::TestWithParam<CrowdPattern> {};

TEST_P(NoCrowdOfIdleConnections, KeepsAnotherHostOut) {
  using namespace std::chrono;
  constexpr int probes = 20;
  // Well below the rate at which an address counts as brisk, however a slow
  // probe bunches the next ones: the prober stands for an honest host.
  constexpr auto probe_spacing = 250ms;
  constexpr int probes_answered_target = probes * 9 / 10;
  const CrowdPattern& p = GetParam();
  const auto run = [&] {
    Copy a(free_port());
    ASSERT_TRUE(network::start(a.rt).has_value());
    const std::uint16_t port = a.rt->settings.lock()->port;
    if (p.aim != Aim::probed) {
      ASSERT_EQ(a.rt->interfaces.lock()->size(), 2u);
    }
    std::vector<IdleCrowd::Member> members;
    for (int n = 1; n <= p.addresses; ++n) {
      for (int i = 0; i < p.each; ++i) {
        const bool other = p.aim == Aim::other || (p.aim == Aim::split && members.size() % 2 == 1);
        members.push_back({"127.0.0." + std::to_string(n), other ? other_listener : "127.0.0.1"});
      }
    }
    std::vector<IdleCrowd::Member> room_makers;
    for (int n = 1; n <= p.room_makers; ++n) room_makers.push_back({"127.0.2." + std::to_string(n)});
    int answered = 0;
    {
      IdleCrowd crowd(port, members, p.recycle, p.probe_first);
      IdleCrowd making_room(port, room_makers, p.room_maker_recycle);
      ASSERT_TRUE(eventually([&] { return a.rt->workers.load() == model::max_workers; }));
      crowd.begin_recycling();
      making_room.begin_recycling();
      for (int i = 0; i < probes; ++i) {
        const auto next = steady_clock::now() + probe_spacing;
        answered += identity_answered("127.0.0.200", port, "127.0.0.1", p.handshake) ? 1 : 0;
        std::this_thread::sleep_until(next);
      }
    }
    std::cout << "[ pattern  ] " << p.name << ": " << answered << "/" << probes << " answered (target "
              << probes_answered_target << ")\n";
    // At any speed: once the crowd has gone, every worker is given back and
    // a newcomer is served.
    EXPECT_TRUE(eventually([&] { return a.rt->workers.load() == 0; })) << "a worker stayed taken after the crowd";
    EXPECT_TRUE(identity_answered("127.0.0.201", port)) << "no probe was answered after the crowd";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers slow the service several times over, which the crowd's
    // timings do not follow, so the share answered tells the machine's speed
    // and load: here the patterns run for the races and faults they may
    // show, and the figure is judged in the plain build.
    (void)answered;
#else
    // How many probes get through a crowd whose timing is fixed depends on
    // how fast the service reads them, so under load the share tells the
    // load: the plain build fails where the crowd keeps the prober out, and
    // the rules' target is judged when asked (bench/worker_cap.sh, on a
    // quiet machine).
    EXPECT_GE(answered, std::getenv("TLM_JUDGE_TARGET") ? probes_answered_target : probes / 2);
#endif
  };
  if (p.aim == Aim::probed) {
    run();
  } else {
    with_two_listening_addresses(run);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorkerCap, NoCrowdOfIdleConnections,
    testing::Values(CrowdPattern{"Recycled8x4At450ms", 8, 4, std::chrono::milliseconds(450)},
                    CrowdPattern{"Recycled8x4At300ms", 8, 4, std::chrono::milliseconds(300)},
                    CrowdPattern{"Recycled32x1At450ms", 32, 1, std::chrono::milliseconds(450)},
                    CrowdPattern{"Recycled32x1At300ms", 32, 1, std::chrono::milliseconds(300)},
                    CrowdPattern{"Recycled40x1At300ms", 40, 1, std::chrono::milliseconds(300)},
                    CrowdPattern{"Held64x1", 64, 1, std::nullopt},
                    CrowdPattern{"Held8x4", 8, 4, std::nullopt},
                    CrowdPattern{"Held32x1", 32, 1, std::nullopt},
                    CrowdPattern{"Held8x4AtTheOtherAddress", 8, 4, std::nullopt, Aim::other},
                    CrowdPattern{"Held32x1SplitOverBothAddresses", 32, 1, std::nullopt, Aim::split},
                    CrowdPattern{"Recycled32x1At450msAtTheOtherAddress", 32, 1, std::chrono::milliseconds(450),
                                 Aim::other},
                    CrowdPattern{"Churned8x4At25msWhileOthersMakeRoom", 8, 4, std::chrono::milliseconds(25),
                                 Aim::probed, 8, std::chrono::milliseconds(70), std::chrono::milliseconds(40)},
                    CrowdPattern{"Churned8x4At25msAtTheOtherAddress", 8, 4, std::chrono::milliseconds(25),
                                 Aim::other, 8, std::chrono::milliseconds(70), std::chrono::milliseconds(40)},
                    CrowdPattern{"Churned8x4At25msAsProbesWhileOthersMakeRoom", 8, 4, std::chrono::milliseconds(25),
                                 Aim::probed, 8, std::chrono::milliseconds(70), std::chrono::milliseconds(40), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reachability checks --------------------------------------------------------------------

// A listener that counts the connections made to it and closes each at once:
// a dial to it fails after its first connection. One that holds them keeps
// each open and silent until `release`, so a dial waits until then.
class DialCounter {
 public:
  enum class Connections { closed, held };
  explicit DialCounter(Connections connections = Connections::closed, const char* address = "127.0.0.1")
      : listener_(listen(address)), holding_(connections == Connections::held) {
    thread_ = std::thread([this] {
      for (;;) {
        util::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        std::lock_guard lock(mutex_);
        if (holding_) held_.push_back(std::move(fd));
        ++dials_;
      }
    });
  }
  ~DialCounter() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int dials() const { return dials_.load(); }
  // Closes the held connections; later ones are closed at once.
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held_.clear();
  }

 private:
  util::UniqueFd listen(const char* address) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = util::ipv4::socket_address(util::ipv4::parse(address).value(), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 64), 0);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return fd;
  }
  std::uint16_t port_ = 0;
  util::UniqueFd listener_;
  std::mutex mutex_;
  bool holding_;
  std::vector<util::UniqueFd> held_;
  std::atomic<int> dials_{0};
  std::thread thread_;
};

std::string forged_datagram(const std::string& device_id, std::uint16_t port) {
  return R"({"app":"tovik-lan-messenger","version":1,"kind":"announce","deviceId":")" + device_id +
         R"(","displayName":"forged","presence":"online","port":)" + std::to_string(port) + "}";
}

// A stored peer on loopback at `port`.
void add_peer_at(model::Runtime& rt, const std::string& host, std::uint16_t port, bool trusted) {
  model::Peer peer;
  peer.deviceId = model::id();
  peer.host = host;
  peer.port = port;
  peer.trusted = trusted;
  rt.peers.lock()->emplace(peer.deviceId, peer);
}

void add_trusted_peer(model::Runtime& rt, std::uint16_t port) { add_peer_at(rt, "127.0.0.1", port, true); }

// The instant the reachability checks below are scheduled at: they run in
// the time the test gives them, one step at a time, whatever the load.
model::Clock::time_point check_clock;

// Datagrams are not authenticated: a forged one names any device at any
// address. Checks of a peer that is not trusted back off after every
// failure and stop, so that forged datagrams followed by silence end in no
// dials rather than one every 5 s for as long as the copy runs; trusted
// peers keep their spacing.
TEST(PeerChecks, ForgedDatagramsFollowedBySilenceEndInNoDials) {
  using namespace std::chrono;
  // The schedule of 5 s doubling up to 5 min, sixty times faster.
  check_clock = model::Clock::now();
  const network::CheckSchedule schedule{.base = 40ms, .longest = 2400ms, .now = [] { return check_clock; }};
  Copy a(free_port());
  a.rt->running = true;
  *a.rt->interfaces.lock() = {{"lo", "127.0.0.1", "127.255.255.255", "255.0.0.0"}};
  DialCounter forged_target;
  DialCounter trusted_target;
  const std::string forged_id = model::id();
  add_trusted_peer(*a.rt, trusted_target.port());
  // The verification each accepted datagram starts is a dial of its own;
  // held off here, so that every dial counted is a check.
  auto ticket = discovery::VerificationTicket::take(*a.rt, forged_id);
  ASSERT_TRUE(ticket.has_value());

  const std::string forged = forged_datagram(forged_id, forged_target.port());
  const std::uint32_t loopback = util::ipv4::parse("127.0.0.1").value();
  discovery::DatagramMemory rate;
  const auto t0 = model::Clock::now();
  for (int i = 0; i < 3; ++i) {
    discovery::handle_datagram(a.rt, forged, loopback, rate, t0 + seconds(i));
  }
  ASSERT_TRUE(a.rt->peer(forged_id).has_value());
  network::Checks checks;
  util::ThreadPool check_threads(network_client::max_outgoing_workers, std::string(network::check_thread_name));
  // Steps of 5 ms, each once the checks it started have ended: a dial
  // fails only after the counter accepted it.
  const auto drive = [&](milliseconds span) {
    for (const auto until = check_clock + span; check_clock < until; check_clock += 5ms) {
      network::schedule_peer_checks(a.rt, checks, check_threads, schedule);
      ASSERT_TRUE(eventually([&] {
        return std::ranges::none_of(checks.by_device, [](const auto& c) { return c.second.state->running.load(); });
      }));
    }
  };
  // Checks at 0, 80, 240, 560, 1200 and 2480 ms; the next would be 5120 ms
  // later, past the longest spacing.
  drive(2480ms + 1000ms);
  const int backing_off = forged_target.dials();
  EXPECT_EQ(backing_off, 6);
  const int trusted_before = trusted_target.dials();
  drive(2000ms);
  EXPECT_EQ(forged_target.dials(), backing_off) << "dials after the back-off ended";
  EXPECT_GE(trusted_target.dials() - trusted_before, 10) << "a trusted peer lost its spacing";

  // A datagram accepted from it starts the checks again at the base spacing;
  // news of the peer is a last-seen second of its own.
  const std::uint64_t seen = a.rt->peer(forged_id)->lastSeen;
  ASSERT_TRUE(eventually([&] { return model::now() > seen; }));
  discovery::handle_datagram(a.rt, forged, loopback, rate, t0 + seconds(10));
  drive(200ms);
  EXPECT_GE(forged_target.dials() - backing_off, 2);
  a.rt->running = false;
  EXPECT_TRUE(eventually([&] { return a.rt->workers.load() == 1; }));
}

// A flood lists devices heard only through datagrams, many at each of its
// addresses, at endpoints that stall. Their checks hold at most the
// unverified lanes, one an address, so that stored peers keep their checks,
// and a lane that comes free goes to a copy met after the flood's addresses,
// not to the flood's next device nor to its addresses in the order of their
// device ids.
TEST(PeerChecks, AFloodOfUnverifiedDevicesHoldsItsLanesOneAnAddress) {
  Copy a(free_port());
  a.rt->running = true;
  std::vector<std::unique_ptr<DialCounter>> stalling;
  for (int i = 0; i < 12; ++i) {
    const std::string host = "127.0.0." + std::to_string(2 + i);
    stalling.push_back(std::make_unique<DialCounter>(DialCounter::Connections::held, host.c_str()));
    for (int device = 0; device < 3; ++device) add_peer_at(*a.rt, host, stalling.back()->port(), false);
  }
  DialCounter stored(DialCounter::Connections::held);
  for (int i = 0; i < 2; ++i) add_trusted_peer(*a.rt, stored.port());
  network::Checks checks;
  util::ThreadPool check_threads(network_client::max_outgoing_workers, std::string(network::check_thread_name));
  const auto stalled_dials = [&] {
    int total = 0;
    for (const auto& counter : stalling) total += counter->dials();
    return total;
  };

  network::schedule_peer_checks(a.rt, checks, check_threads);
  ASSERT_TRUE(eventually([&] { return stalled_dials() == static_cast<int>(network::unverified_lanes); }));
  ASSERT_TRUE(eventually([&] { return stored.dials() == 2; }));
  for (const auto& counter : stalling) EXPECT_LE(counter->dials(), 1) << "two lanes for one address";
  // Another round while every lane is held starts none.
  network::schedule_peer_checks(a.rt, checks, check_threads);
  EXPECT_EQ(a.rt->workers.load(), network::unverified_lanes + 2);

  // A copy comes, met after every address of the flood; then one lane comes free.
  DialCounter newcomer(DialCounter::Connections::held, "127.0.0.40");
  add_peer_at(*a.rt, "127.0.0.40", newcomer.port(), false);
  network::schedule_peer_checks(a.rt, checks, check_threads);
  EXPECT_EQ(newcomer.dials(), 0);
  const auto dialled = std::ranges::find_if(stalling, [](const auto& counter) { return counter->dials() == 1; });
  ASSERT_NE(dialled, stalling.end());
  (*dialled)->release();
  ASSERT_TRUE(eventually([&] { return a.rt->workers.load() == network::unverified_lanes + 1; }));
  network::schedule_peer_checks(a.rt, checks, check_threads);
  EXPECT_TRUE(eventually([&] { return newcomer.dials() == 1; }));
  EXPECT_EQ(stalled_dials(), static_cast<int>(network::unverified_lanes));

  for (const auto& counter : stalling) counter->release();
  newcomer.release();
  stored.release();
  a.rt->running = false;
  EXPECT_TRUE(eventually([&] { return a.rt->workers.load() == 0; }));
}

// Checks run on reused threads, as many at once as there are outgoing
// slots, each holding its slot only while it runs: a thread of its own for
// every check would keep a copy with many stored peers that do not answer
// making threads at rest.
TEST(PeerChecks, RunOnReusedThreadsEachHoldingASlotOnlyWhileItRuns) {
  Copy a(free_port());
  a.rt->running = true;
  DialCounter silent(DialCounter::Connections::held);
  constexpr std::size_t peers = network_client::max_outgoing_workers + 4;
  for (std::size_t i = 0; i < peers; ++i) add_trusted_peer(*a.rt, silent.port());
  network::Checks checks;
  util::ThreadPool check_threads(network_client::max_outgoing_workers, std::string(network::check_thread_name));
  const auto all_ended = [&] {
    return std::ranges::none_of(checks.by_device, [](const auto& c) { return c.second.state->running.load(); });
  };

  network::schedule_peer_checks(a.rt, checks, check_threads);
  ASSERT_TRUE(eventually([&] { return silent.dials() == static_cast<int>(network_client::max_outgoing_workers); }));
  EXPECT_EQ(checks.by_device.size(), network_client::max_outgoing_workers) << "the round went on without a free slot";
  EXPECT_EQ(a.rt->workers.load(), network_client::max_outgoing_workers);
  EXPECT_EQ(check_threads.threads(), network_client::max_outgoing_workers);

  silent.release();
  ASSERT_TRUE(eventually(all_ended));
  EXPECT_TRUE(eventually([&] { return a.rt->workers.load() == 0; })) << "an idle thread kept its slot";
  // The peers not yet checked go next, on the same threads.
  network::schedule_peer_checks(a.rt, checks, check_threads);
  ASSERT_TRUE(eventually([&] { return checks.by_device.size() == peers && all_ended(); }));
  EXPECT_EQ(silent.dials(), static_cast<int>(peers));
  EXPECT_EQ(check_threads.threads(), network_client::max_outgoing_workers);
  a.rt->running = false;
}

}  // namespace
