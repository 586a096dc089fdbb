// ctest-labels: threaded
#include "network/identity.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "failing_stream.hpp"
#include "features/transfer/transfer.hpp"
#include "pem_files.hpp"
#include "fake_sink.hpp"
#include "handshake_server.hpp"
#include "identities.hpp"
#include "network/identity_detail.hpp"
#include "base/protocol.hpp"
#include "base/store.hpp"
#include "scripted_server.hpp"
#include "base/settings.hpp"
#include "storage/storage.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"
#include "thread_cpu.hpp"
#include "util/ipv4.hpp"
#include "util/tls_stream.hpp"
#include "util/x509.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using model::Bytes;
using model::PublicIdentity;
using testing::HasSubstr;

class IgnoreSigpipe : public testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] testing::Environment* const ignore_sigpipe = testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::string invalid = std::string(identity::invalid_identity_error);
const std::string changed = std::string(identity::changed_identity_error);
const std::string loopback = "127.0.0.1";

// ---- devices ---------------------------------------------------------------------

using test::make_identity;
using test::public_of;

// One copy of the program: its own folders, runtime and event counter; the
// runtime knows whose transfer entries are in memory, as start-up tells it.
struct Device {
  explicit Device(std::optional<model::Identity> identity = std::nullopt, std::string name = "device") {
    std::filesystem::create_directories(dir / "config");
    if (identity) test::write_file(dir / "config" / "identity.json", settings::identity_text(*identity));
    auto opened = storage::open((dir / "config").string(), (dir / "data").string());
    if (!opened) throw std::runtime_error(opened.error());
    rt = std::move(*opened);
    rt->settings.lock()->displayName = std::move(name);
    transfer::register_holders(*rt);
    sink = test::attach_sink(*rt);
  }

  // Stops this copy and starts it again on the same folders.
  void restart() {
    rt.reset();
    auto opened = storage::open((dir / "config").string(), (dir / "data").string());
    if (!opened) throw std::runtime_error(opened.error());
    rt = std::move(*opened);
    transfer::register_holders(*rt);
    sink = test::attach_sink(*rt);
  }

  [[nodiscard]] const std::string& id() const { return rt->identity.device_id; }
  [[nodiscard]] const Bytes& cert() const { return rt->identity.certificate; }

  [[nodiscard]] model::Peer peer_at(std::uint16_t port) const {
    model::Peer p;
    p.deviceId = id();
    p.host = loopback;
    p.port = port;
    return p;
  }

  // Every pinned certificate, by device id.
  [[nodiscard]] std::map<std::string, Bytes> pins() const {
    std::map<std::string, Bytes> out;
    auto db = rt->db.lock();
    auto stmt = db->prepare("SELECT id,certificate FROM peers");
    while (stmt->step().value()) out[stmt->text(0).value()] = stmt->blob(1).value();
    return out;
  }

  [[nodiscard]] std::optional<Bytes> pin(const std::string& device_id) const {
    const auto all = pins();
    const auto it = all.find(device_id);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  test::TempDir dir;
  std::unique_ptr<model::Runtime> rt;
  std::shared_ptr<test::CountingSink> sink;
};

// ---- clients written by hand ------------------------------------------------------------

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view ping_envelope = R"({"data":{"type":"ping"},"version":1})";

// One frame out and the echo back.
model::Status echo(protocol::Stream& stream) {
  if (auto w = protocol::write_text(stream, ping_envelope); !w) return w;
  auto back = protocol::read_body(stream);
  if (!back) return std::unexpected(back.error());
  if (*back != ping_envelope) return std::unexpected("echo differs: " + *back);
  return {};
}

// A TLS client connection of `own` to a server that must present `trusted`.
model::Result<util::tls::TlsStream> tls_connect(util::UniqueFd fd, const model::Identity& own, const Bytes& trusted) {
  auto store = util::tls::anchors(std::span(&trusted, 1));
  if (!store) return std::unexpected(store.error());
  auto context = util::tls::context({own.certificate, own.key}, util::tls::Role::client);
  if (!context) return std::unexpected(context.error());
  return util::tls::TlsStream::connect(std::move(fd), **context, std::move(*store), settings::identity_server_name);
}

// A connection to the loopback listener at `port` from the loopback address `source`.
model::Result<util::UniqueFd> socket_from(const std::string& source, std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(model::err(errno));
  const sockaddr_in from = util::ipv4::socket_address(util::ipv4::parse(source).value(), 0);
  const sockaddr_in to = util::ipv4::socket_address(util::ipv4::parse(loopback).value(), port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::unexpected(model::err(errno));
  }
  if (auto p = protocol::prepare_socket(fd.get(), identity::io_timeout, identity::io_timeout); !p) {
    return std::unexpected(p.error());
  }
  return fd;
}

// The client side of the automatic connection with a free choice of the two
// hello copies, from the loopback address `source`; the server's hello is
// read and dropped.
model::Result<util::tls::TlsStream> auto_connect_by_hand(const model::Identity& own, std::uint16_t port,
                                                         const std::string& plain_hello, const std::string& tls_hello,
                                                         const std::string& source = loopback) {
  auto server = identity::inspect(loopback, port);
  if (!server) return std::unexpected(server.error());
  auto fd = socket_from(source, port);
  if (!fd) return std::unexpected(fd.error());
  protocol::FdStream plain(fd->get());
  if (auto w = protocol::write_line(plain, identity::auto_tls_line); !w) return std::unexpected(w.error());
  if (auto w = protocol::write_text(plain, plain_hello); !w) return std::unexpected(w.error());
  auto answer = protocol::line(plain);
  if (!answer) return std::unexpected(answer.error());
  if (*answer != identity::auto_tls_ok_line) return std::unexpected("refused: " + *answer);
  auto tls = tls_connect(std::move(*fd), own, server->certificate);
  if (!tls) return std::unexpected(tls.error());
  if (auto w = protocol::write_text(*tls, tls_hello); !w) return std::unexpected(w.error());
  if (auto r = protocol::read_body(*tls, protocol::handshake_frame_bytes); !r) return std::unexpected(r.error());
  return std::move(*tls);
}

// The client of a pinned connection: no part of the program opens one.
model::Status pinned_exchange(const model::Identity& own, const Bytes& server_cert, std::uint16_t port) {
  auto fd = identity::socket(loopback, port);
  if (!fd) return std::unexpected(fd.error());
  protocol::FdStream plain(fd->get());
  if (auto w = protocol::write_line(plain, identity::tls_line); !w) return w;
  auto answer = protocol::line(plain);
  if (!answer) return std::unexpected(answer.error());
  if (*answer != identity::tls_ok_line) return std::unexpected("unexpected line: " + *answer);
  auto tls = tls_connect(std::move(*fd), own, server_cert);
  if (!tls) return std::unexpected(tls.error());
  return echo(*tls);
}

model::Status connect_and_echo(Device& client, const model::Peer& server) {
  auto stream = identity::connect(*client.rt, server);
  if (!stream) return std::unexpected(stream.error());
  return echo(*stream);
}

// Everything the other side sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

using test::frame;
using test::ScriptedServer;

// Answers an identity probe with `identity`.
ScriptedServer::Handler answer_probe(const PublicIdentity& identity) {
  return test::answer_probe_with(model::to_text(identity));
}

// Reads the automatic connection's line and plain hello, then sends `answer`.
ScriptedServer::Handler answer_hello(std::string answer) {
  return [answer = std::move(answer)](util::UniqueFd& fd) {
    protocol::FdStream s(fd.get());
    (void)protocol::line(s);
    (void)protocol::read_body(s, protocol::handshake_frame_bytes);
    (void)s.write_all(as_bytes(answer));
  };
}

// ---- the hello record -------------------------------------------------------------------

TEST(IdentityHello, ReaderTable) {
  const model::Identity id = make_identity();
  const std::string identity_json = model::to_text(public_of(id));
  const identity::AutoHello expected{.version = 1, .identity = public_of(id), .port = 24250};
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> error;  // a part of the reader's error text
  };
  const std::vector<Case> cases = {
      {"field order", R"({"version":1,"identity":)" + identity_json + R"(,"port":24250})", std::nullopt},
      {"other order and an unknown key",
       R"({"port":24250,"extra":[1,{}],"identity":)" + identity_json + R"(,"version":1})", std::nullopt},
      {"array of the three values", "[1," + identity_json + ",24250]", std::nullopt},
      {"missing port", R"({"version":1,"identity":)" + identity_json + "}", "missing field `port`"},
      {"repeated version", R"({"version":1,"version":1,"identity":)" + identity_json + R"(,"port":1})",
       "duplicate field `version`"},
      {"version out of range", R"({"version":256,"identity":)" + identity_json + R"(,"port":1})", "expected u8"},
      {"port out of range", R"({"version":1,"identity":)" + identity_json + R"(,"port":65536})", "expected u16"},
      {"version as a fraction", R"({"version":1.0,"identity":)" + identity_json + R"(,"port":1})", "u8"},
      {"identity of the wrong kind", R"({"version":1,"identity":"me","port":1})", "struct PublicIdentity"},
      {"not an object", R"("hello")", "struct AutoHello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = util::json::parse(c.json);
    ASSERT_TRUE(value.has_value()) << value.error();
    const auto read = identity::read_hello(*value);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_THAT(read.error(), HasSubstr(*c.error));
    }
  }
  // Written compactly in field order, and read back equal.
  EXPECT_EQ(identity::to_text(expected), cases[0].json);
}

TEST(IdentityFingerprint, LowerCaseSha256) {
  const std::string abc = "abc";
  EXPECT_EQ(identity::fingerprint(as_bytes(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- checks -------------------------------------------------------------------------------

TEST(IdentitySameDevice, ComparesUuidValues) {
  const std::string own = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string own, other;
    bool same;
  };
  const std::vector<Case> cases = {
      {own, own, true},
      {own, "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {own, "{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {own, "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {own, "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {own, "0f8fad5bd9cb469fa16570867728950e", true},
      {own, "0f8fad5b-d9cb-469f-a165-70867728950f", false},
      {own, "not a uuid", false},
      // An own id that is no UUID is compared as text.
      {"my-device", "my-device", true},
      {"my-device", "MY-DEVICE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity::same_device(c.own, c.other), c.same) << c.own << " vs " << c.other;
  }
}

TEST(IdentityListedSpelling, TakesTheSpellingThePeerIsListedUnder) {
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "3d6f0a9e-8b7c-4d2e-a1f0-123456789abc";
  const std::string third = "6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e11";
  std::map<std::string, model::Peer> peers;
  // Near-spellings of `third` that are not UUID texts at all: never taken for it.
  for (const std::string& id : {lower, std::string("dummy-1"), upper(other), other,
                                std::string("6f1c8a640-b55-4c5e-9b3a-4f1d2f0c9e11"),
                                std::string("{6f1c8a640b554c5e9b3a4f1d2f0c9e11}"),
                                std::string("urn:uuid:6f1c8a640b554c5e9b3a4f1d2f0c9e11"),
                                std::string("6f1c8a64-0b55-4c5e-9b3a-4f1d2f0c9e1")}) {
    peers[id].deviceId = id;
  }
  struct Case {
    std::string incoming, listed;
  };
  const std::vector<Case> cases = {
      {lower, lower},
      {upper(lower), lower},
      {"{" + lower + "}", lower},
      {"URN:UUID:" + upper(lower), lower},
      {"0f8fad5bd9cb469fa16570867728950e", lower},
      // Listed under two spellings (an old store): each is itself, any other
      // spelling the first of them in the map's order.
      {other, other},
      {upper(other), upper(other)},
      {"{" + other + "}", upper(other)},
      // Not listed, or not a UUID: unchanged.
      {third, third},
      {upper(third), upper(third)},
      {"{" + third + "}", "{" + third + "}"},
      {"DUMMY-1", "DUMMY-1"},
      {"dummy-1", "dummy-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(identity::listed_spelling(peers, c.incoming), c.listed) << c.incoming;
}

TEST(IdentityValidatePublic, Table) {
  const model::Identity id = make_identity();
  enum class Expect { ok, invalid, library };
  struct Case {
    const char* name;
    std::function<void(PublicIdentity&)> change;
    Expect expect;
  };
  const auto set_cert = [](Bytes cert) {
    return [cert = std::move(cert)](PublicIdentity& p) {
      p.certificate = cert;
      p.fingerprint = identity::fingerprint(cert);
    };
  };
  const auto set_id = [](std::string text) {
    return [text = std::move(text)](PublicIdentity& p) { p.deviceId = text; };
  };
  const auto set_name = [](std::string text) {
    return [text = std::move(text)](PublicIdentity& p) { p.displayName = text; };
  };
  Bytes trailing = id.certificate;
  trailing.push_back(0);
  std::string upper_fingerprint = identity::fingerprint(id.certificate);
  for (char& c : upper_fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string hyphenated = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string kana255;
  for (int i = 0; i < 85; ++i) kana255 += "あ";

  const std::vector<Case> cases = {
      {"a valid identity", [](PublicIdentity&) {}, Expect::ok},
      {"empty certificate", set_cert({}), Expect::invalid},
      // 16,384 bytes pass the size test and then fail as no certificate.
      {"16,384 bytes that are no certificate", set_cert(Bytes(16384, 0x30)), Expect::library},
      {"16,385 bytes", set_cert(Bytes(16385, 0x30)), Expect::invalid},
      {"bytes after the certificate", set_cert(trailing), Expect::library},
      {"fingerprint in upper case", [&](PublicIdentity& p) { p.fingerprint = upper_fingerprint; }, Expect::invalid},
      {"fingerprint of other bytes", [](PublicIdentity& p) { p.fingerprint = identity::fingerprint(Bytes{1}); },
       Expect::invalid},
      {"id as 32 hex digits, upper case", set_id("0F8FAD5BD9CB469FA16570867728950E"), Expect::ok},
      {"id hyphenated", set_id(hyphenated), Expect::ok},
      {"id in braces", set_id("{" + hyphenated + "}"), Expect::ok},
      {"id behind urn:uuid:", set_id("urn:uuid:" + hyphenated), Expect::ok},
      {"id behind URN:UUID:", set_id("URN:UUID:" + hyphenated), Expect::ok},
      {"id of plain words", set_id("this is my laptop"), Expect::invalid},
      {"id one digit short", set_id(hyphenated.substr(1)), Expect::invalid},
      {"id with a misplaced hyphen", set_id("0f8fad5bd-9cb-469f-a165-70867728950e"), Expect::invalid},
      {"32 digits in braces", set_id("{0f8fad5bd9cb469fa16570867728950e}"), Expect::invalid},
      {"id with a non-hex digit", set_id("0f8fad5b-d9cb-469f-a165-70867728950g"), Expect::invalid},
      {"name of 256 bytes", set_name(kana255 + "a"), Expect::ok},
      {"name of 257 bytes", set_name(kana255 + "ab"), Expect::invalid},
      {"name with white space around it", set_name(" \u3000name\u00a0 "), Expect::ok},
      {"empty name", set_name(""), Expect::invalid},
      {"name of spaces", set_name("   "), Expect::invalid},
      {"name of ideographic spaces", set_name("\u3000\u3000"), Expect::invalid},
      {"name of line separators", set_name("\u2028"), Expect::invalid},
      {"name with a tab", set_name("a\tb"), Expect::invalid},
      {"name with U+0085", set_name("a\u0085b"), Expect::invalid},
      {"name with DEL", set_name("a\x7f"), Expect::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicIdentity p = public_of(id);
    c.change(p);
    const auto r = identity::validate_public(p);
    switch (c.expect) {
      case Expect::ok:
        EXPECT_TRUE(r.has_value()) << r.error();
        break;
      case Expect::invalid:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), invalid);
        break;
      case Expect::library:
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error(), invalid);
        EXPECT_THAT(r.error(), HasSubstr("invalid certificate"));
        break;
    }
  }
}

TEST(IdentityValidateHello, Table) {
  Device self;
  const model::Identity other = make_identity();
  const model::Identity known = make_identity();
  ASSERT_TRUE(identity::register_authenticated(*self.rt, public_of(known), loopback, 1).has_value());

  std::string own_upper = self.id();
  for (char& c : own_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    identity::AutoHello hello;
    std::optional<std::string> error;
  };
  const auto hello_of = [](PublicIdentity p, std::uint8_t version = 1, std::uint16_t port = 24250) {
    return identity::AutoHello{.version = version, .identity = std::move(p), .port = port};
  };
  PublicIdentity garbage = public_of(other);
  garbage.certificate = Bytes(10, 1);
  garbage.fingerprint = identity::fingerprint(garbage.certificate);
  PublicIdentity own_upper_identity = public_of(other);
  own_upper_identity.deviceId = own_upper;
  PublicIdentity own_braced = public_of(other);
  own_braced.deviceId = "{" + self.id() + "}";
  PublicIdentity own_exact = public_of(other);
  own_exact.deviceId = self.id();

  const std::vector<Case> cases = {
      {"a new device", hello_of(public_of(other)), std::nullopt},
      {"a known device with its pinned certificate", hello_of(public_of(known)), std::nullopt},
      {"version 2", hello_of(public_of(other), 2), invalid},
      // Refused before the identity is looked at: otherwise the library's text would come back.
      {"version 2 with an unusable certificate", hello_of(garbage, 2), invalid},
      {"port 0", hello_of(public_of(other), 1, 0), invalid},
      {"the own device id", hello_of(own_exact), invalid},
      {"the own device id in upper case", hello_of(own_upper_identity), invalid},
      {"the own device id in braces", hello_of(own_braced), invalid},
      {"an unusable certificate", hello_of(garbage), "invalid certificate"},
      {"a stored device with a new certificate", hello_of(public_of(make_identity(known.device_id))), changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = identity::validate_hello(*self.rt, c.hello);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error(), HasSubstr(*c.error));
    }
  }
}

TEST(IdentitySameNetwork, Table) {
  const auto ip = [](const char* text) { return util::ipv4::parse(text).value(); };
  const std::vector<interface::Interface> lan = {
      {"eth1", "10.1.0.9", "10.1.255.255", "255.255.0.0"},
      {"eth0", "192.168.1.5", "192.168.1.255", "255.255.255.0"},
  };
  const std::vector<interface::Interface> bad_mask = {{"eth0", "192.168.1.5", "192.168.1.255", "255.255.255"}};
  struct Case {
    const char* name;
    const char* peer;
    std::string local;
    std::vector<interface::Interface> live;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"same subnet", "192.168.1.20", "192.168.1.5", lan, true},
      {"other subnet", "192.168.2.20", "192.168.1.5", lan, false},
      {"the receiving address is no longer live", "192.168.1.20", "192.168.1.5", {}, false},
      {"subnet of another interface", "10.1.3.4", "192.168.1.5", lan, false},
      {"loopback without a list", "127.0.0.1", "127.0.0.1", {}, true},
      {"loopback to another loopback address", "127.0.0.5", "127.1.2.3", {}, true},
      {"loopback to the IPv6 loopback", "127.0.0.1", "::1", {}, true},
      {"a LAN peer reaching loopback", "192.168.1.20", "127.0.0.1", lan, false},
      {"a loopback peer reaching a LAN address", "127.0.0.1", "192.168.1.5", lan, false},
      {"a netmask that does not parse", "192.168.1.20", "192.168.1.5", bad_mask, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity::same_network(ip(c.peer), c.local, c.live), c.admitted) << c.name;
  }
}

// ---- registration ------------------------------------------------------------------------

// Whether a stored peer has a conversation, which keeps its place in a full table.
// a_message: a message the user wrote to the device, which keeps its place.
enum class History : std::uint8_t { none, a_message };

// Rows that only count: no handshake ever reads them.
void store_dummy_rows(model::Runtime& rt, int count, History history) {
  auto db = rt.db.lock();
  ASSERT_TRUE(db->exec("BEGIN").has_value());
  for (int i = 0; i < count; ++i) {
    const std::string id = "dummy-" + std::to_string(i);
    auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'n','10.0.0.1',1,x'01')");
    stmt->bind(1, id);
    ASSERT_TRUE(stmt->run().has_value());
    if (history == History::a_message) {
      auto message = db->prepare("INSERT INTO messages(id,peer,outgoing,text,time,status) VALUES(?1,?1,1,'hi',1,'delivered')");
      message->bind(1, id);
      ASSERT_TRUE(message->run().has_value());
    }
  }
  ASSERT_TRUE(db->exec("COMMIT").has_value());
}

// The n-th of many addresses (n from 0), none of them another's.
std::string nth_address(std::size_t n) {
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

std::int64_t stored_rows(model::Runtime& rt) {
  auto db = rt.db.lock();
  auto stmt = db->prepare("SELECT count(*) FROM peers");
  (void)stmt->step();
  return stmt->integer(0).value();
}

class Registration : public testing::Test {
 protected:
  void store_dummy_rows(int count, History history = History::none) { ::store_dummy_rows(*dev_.rt, count, history); }

  std::int64_t stored_rows() { return ::stored_rows(*dev_.rt); }

  struct Row {
    std::string name, host;
    std::int64_t port;
  };
  std::optional<Row> row(const std::string& id) {
    auto db = dev_.rt->db.lock();
    auto stmt = db->prepare("SELECT name,host,port FROM peers WHERE id=?1");
    stmt->bind(1, id);
    if (!stmt->step().value()) return std::nullopt;
    return Row{stmt->text(0).value(), stmt->text(1).value(), stmt->integer(2).value()};
  }

  Device dev_;
};

// A full table lets a new device in only in the place of a peer without
// history (see AFullTableGivesAwayThePlaceOfTheOldestUnusedPeer); here every
// stored peer has some.
TEST_F(Registration, LimitOfStoredPeersRefusesOnlyNewDevices) {
  store_dummy_rows(998, History::a_message);
  const model::Identity a = make_identity();
  const model::Identity b = make_identity();
  const model::Identity c = make_identity();
  ASSERT_TRUE(identity::register_authenticated(*dev_.rt, public_of(a), loopback, 1).has_value());
  // 999 stored: one more new device fits.
  ASSERT_TRUE(identity::register_authenticated(*dev_.rt, public_of(b), loopback, 1).has_value());
  EXPECT_EQ(stored_rows(), 1000);
  for (const model::Identity* id : {&a, &b}) {
    ASSERT_TRUE(storage::save_message(*dev_.rt, {model::id(), id->device_id, true, "hi", 1, "delivered", 0}));
  }
  EXPECT_EQ(identity::register_authenticated(*dev_.rt, public_of(c), loopback, 1).error(), identity::peer_limit_error);
  EXPECT_EQ(stored_rows(), 1000);
  EXPECT_FALSE(dev_.rt->peer(c.device_id).has_value());
  // A stored device is still updated.
  ASSERT_TRUE(identity::register_authenticated(*dev_.rt, public_of(a, "renamed"), loopback, 1).has_value());
  EXPECT_EQ(row(a.device_id)->name, "renamed");
  EXPECT_EQ(dev_.sink->count.load(), 3);
}

// ---- one address's share of new devices ------------------------------------------------

using Instant = model::Clock::time_point;
using std::chrono::minutes;

// The share is counted over a rolling hour: a host that spends it just
// before a fixed hour would turn gets nothing more just after the turn, and
// an entry exactly an hour old no longer counts.
TEST(RegistrationSourceWindow, EightNewDevicesInAnyHour) {
  struct Step {
    std::chrono::milliseconds at;
    int times;
    bool admitted;
  };
  const std::vector<Step> steps = {
      // Seven early in the hour, one a minute, and the eighth just before its end.
      {minutes(0), 1, true}, {minutes(1), 1, true}, {minutes(2), 1, true}, {minutes(3), 1, true},
      {minutes(4), 1, true}, {minutes(5), 1, true}, {minutes(6), 1, true}, {minutes(59), 1, true},
      {minutes(59), 1, false},
      {minutes(60) - 1ms, 1, false},  // the first still counts,
      {minutes(60), 1, true},         // and now no longer: one place, not a fresh hour's eight
      {minutes(60), 1, false},
      {minutes(61), 1, true},
      {minutes(61), 1, false},
      {minutes(66), 5, true},  // the other early ones are gone
      {minutes(66), 1, false},
      {minutes(119), 1, true},  // so is the one of minute 59
      {minutes(119), 1, false},
  };
  identity::SourceWindow window;
  const std::uint32_t source = util::ipv4::parse("10.0.0.1").value();
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      SCOPED_TRACE(std::to_string(step.at.count()) + " ms, #" + std::to_string(i));
      const bool admitted = window.admits(source, Instant(step.at));
      EXPECT_EQ(admitted, step.admitted);
      if (admitted) window.record(source, Instant(step.at));
    }
  }
  EXPECT_TRUE(window.admits(util::ipv4::parse("10.0.0.2").value(), Instant(minutes(120))));
}

// A host that takes more addresses than are remembered gets each of them
// forgotten in turn, never the memory made larger; what is forgotten first
// is what no longer counts, then the address that entered a device least lately.
TEST(RegistrationSourceWindow, RemembersABoundedNumberOfAddresses) {
  const std::size_t most = identity::max_remembered_addresses;
  const auto address = [](std::size_t n) { return util::ipv4::parse(nth_address(n)).value(); };
  const auto spend_share = [](identity::SourceWindow& window, std::uint32_t source, Instant at) {
    for (std::size_t i = 0; i < identity::max_new_devices_per_address; ++i) window.record(source, at);
    EXPECT_FALSE(window.admits(source, at));
  };
  {
    SCOPED_TRACE("more addresses than remembered, all within the hour");
    identity::SourceWindow window;
    const std::uint32_t early = address(0);
    const std::uint32_t late = address(1);
    spend_share(window, early, Instant(1s));
    for (std::size_t n = 0; n < 3 * most; ++n) {
      window.record(address(100 + n), Instant(2s + std::chrono::milliseconds(n)));
      ASSERT_LE(window.remembered_addresses(), most);
    }
    spend_share(window, late, Instant(minutes(10)));
    EXPECT_EQ(window.remembered_addresses(), most);
    EXPECT_TRUE(window.admits(early, Instant(minutes(10))));
  }
  {
    SCOPED_TRACE("addresses whose devices no longer count go first");
    identity::SourceWindow window;
    for (std::size_t n = 0; n + 1 < most; ++n) window.record(address(100 + n), Instant(0s));
    const std::uint32_t active = address(0);
    spend_share(window, active, Instant(minutes(30)));
    const Instant later = Instant(minutes(61));
    window.record(address(1), later);
    window.record(address(2), later);
    EXPECT_EQ(window.remembered_addresses(), 3u);
    EXPECT_FALSE(window.admits(active, later));
  }
}

TEST(RegistrationNewcomers, AreRememberedForTheirGraceOnly) {
  identity::Newcomers newcomers;
  const Instant t0(1s);
  newcomers.record("a", t0);
  EXPECT_TRUE(newcomers.contains("a", t0 + identity::newcomer_grace - 1ms));
  EXPECT_FALSE(newcomers.contains("a", t0 + identity::newcomer_grace));
  EXPECT_FALSE(newcomers.contains("b", t0));
  // Entering again does not start the grace anew.
  newcomers.record("a", t0 + 1s);
  EXPECT_FALSE(newcomers.contains("a", t0 + identity::newcomer_grace));
  newcomers.record("b", t0 + identity::newcomer_grace);
  EXPECT_EQ(newcomers.size(), 1u);
}

TEST_F(Registration, OneAddressEntersItsShareOfNewDevicesAndNoMore) {
  const std::string flooding = "10.0.0.1";
  std::vector<model::Identity> entered;
  for (std::size_t i = 0; i < identity::max_new_devices_per_address; ++i) {
    entered.push_back(make_identity());
    ASSERT_TRUE(identity::register_authenticated(*dev_.rt, public_of(entered.back()), flooding, 1).has_value()) << i;
  }
  const int events = dev_.sink->count.load();
  const model::Identity one_more = make_identity();
  EXPECT_EQ(identity::register_authenticated(*dev_.rt, public_of(one_more), flooding, 1).error(),
            identity::peer_limit_error);
  EXPECT_FALSE(dev_.pin(one_more.device_id).has_value());
  EXPECT_FALSE(dev_.rt->peer(one_more.device_id).has_value());
  EXPECT_EQ(dev_.sink->count.load(), events);

  // A stored device is never refused by it.
  ASSERT_TRUE(identity::register_authenticated(*dev_.rt, public_of(entered[0], "renamed"), flooding, 1).has_value());
  EXPECT_EQ(row(entered[0].device_id)->name, "renamed");
  // Another address has a share of its own.
  EXPECT_TRUE(identity::register_authenticated(*dev_.rt, public_of(make_identity()), "10.0.0.2", 1).has_value());
  // The user's own pairing is neither refused nor counted.
  EXPECT_TRUE(identity::register_authenticated(*dev_.rt, public_of(one_more), flooding, 1,
                                               identity::Pairing::asked_by_user)
                  .has_value());
  EXPECT_EQ(identity::register_authenticated(*dev_.rt, public_of(make_identity()), flooding, 1).error(),
            identity::peer_limit_error);
  EXPECT_EQ(stored_rows(), static_cast<std::int64_t>(identity::max_new_devices_per_address) + 2);
}

// The client side counts the address it dialled: an automatic connection
// (a discovery verification or a reachability check, which a datagram can
// ask for) to an address that spent its share pairs nothing, while the
// connection the user asked for pairs.
TEST(RegistrationShare, CountsTheDialledAddressUnlessTheUserAskedForIt) {
  Device client;
  for (std::size_t i = 0; i < identity::max_new_devices_per_address; ++i) {
    ASSERT_TRUE(identity::register_authenticated(*client.rt, public_of(make_identity()), loopback, 1).has_value());
  }
  Device server;
  test::HandshakeServer served(*server.rt);
  const model::Peer target = server.peer_at(served.port());
  EXPECT_EQ(identity::connect(*client.rt, target).error(), identity::peer_limit_error);
  EXPECT_FALSE(client.pin(server.id()).has_value());
  auto asked = identity::connect(*client.rt, target, identity::Pairing::asked_by_user);
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_TRUE(echo(*asked).has_value());
  EXPECT_EQ(client.pin(server.id()), server.cert());
}

// ---- a full table -----------------------------------------------------------------------

// A stored, trusted peer as start-up lists it, in the next row of the table.
void store_peer(model::Runtime& rt, const model::Identity& id) {
  {
    auto db = rt.db.lock();
    auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'n','10.0.0.1',1,?2)");
    stmt->bind(1, id.device_id).bind(2, id.certificate);
    ASSERT_TRUE(stmt->run().has_value());
  }
  if (id.device_id == rt.identity.device_id) return;
  model::Peer listed;
  listed.deviceId = id.device_id;
  listed.displayName = "n";
  listed.host = "10.0.0.1";
  listed.port = 1;
  listed.trusted = true;
  rt.peers.lock()->emplace(id.device_id, listed);
}

// Sets the instant of a stored device's first pinning; none: as a row of the build before.
void set_first_pinned(model::Runtime& rt, const std::string& id, std::optional<std::int64_t> pinned) {
  auto db = rt.db.lock();
  auto stmt = db->prepare(pinned ? "UPDATE peers SET pinned=?2 WHERE id=?1" : "UPDATE peers SET pinned=NULL WHERE id=?1");
  stmt->bind(1, id);
  if (pinned) stmt->bind(2, *pinned);
  ASSERT_TRUE(stmt->run().has_value());
}

model::Transfer transfer_with(const std::string& peer_id) {
  model::Transfer t;
  t.transferId = model::id();
  t.peerId = peer_id;
  t.status = "completed";
  return t;
}

// What a transfer entry in memory is to the keep rule: a peer's offer the
// user did not accept (in any of its states), one the user accepted, or the
// user's own send; none of them stored yet.
enum class Entry : std::uint8_t { offer_pending, offer_canceled, offer_rejected, offer_expired, accepted, sent };

model::Pending entry_of(const std::string& peer_id, Entry kind) {
  model::Pending entry;
  entry.transfer = transfer_with(peer_id);
  switch (kind) {
    case Entry::offer_pending: entry.transfer.status = model::transfer_offered; break;
    case Entry::offer_canceled: entry.transfer.status = model::transfer_canceled; break;
    case Entry::offer_rejected: entry.transfer.status = model::transfer_rejected; break;
    case Entry::offer_expired: entry.transfer.status = model::transfer_expired; break;
    case Entry::accepted:
      entry.transfer.status = model::transfer_transferring;
      entry.destination = "/tmp/received";
      break;
    case Entry::sent:
      entry.transfer.outgoing = true;
      entry.transfer.status = model::transfer_offered;
      break;
  }
  return entry;
}

void hold_entry(model::Runtime& rt, const std::string& peer_id, Entry kind) {
  model::Pending entry = entry_of(peer_id, kind);
  const std::string id = entry.transfer.transferId;
  rt.transfers.lock()->emplace(id, std::move(entry));
}

// In a full table a new device takes the place of the stored peer stored
// the shortest time that nothing keeps. Only what the user did keeps it: a
// message to it, a stored transfer, a transfer entry the user accepted or
// sent (not stored yet), the user's pairing by address, being this device;
// and while it has been entered a moment ago, nobody's place goes. What a
// peer does by itself keeps nothing: its messages, its offers in any state
// the user did not answer by accepting. The given-away device leaves the
// table, its pin and the peer list, and its offer not accepted expires.
TEST(RegistrationFullTable, GivesAwayThePlaceOfTheYoungestUnkeptPeer) {
  enum class Keeps : std::uint8_t {
    nothing,
    incoming_message,
    outgoing_message,
    stored_transfer,
    offer_pending,
    offer_canceled,
    offer_rejected,
    offer_expired,
    accepted_entry,
    sent_entry,
    paired_by_user,
    own_device,
    just_entered
  };
  enum class GivesWay : std::uint8_t { first, second, none };
  struct Case {
    const char* name;
    Keeps first;
    bool second_has_history;
    GivesWay gives_way;
  };
  const std::vector<Case> cases = {
      {"without history the first gives way", Keeps::nothing, false, GivesWay::first},
      {"a message from it keeps nothing", Keeps::incoming_message, false, GivesWay::first},
      {"a message to it keeps it", Keeps::outgoing_message, false, GivesWay::second},
      {"a stored transfer keeps it", Keeps::stored_transfer, false, GivesWay::second},
      {"its offer pending keeps nothing", Keeps::offer_pending, false, GivesWay::first},
      {"its offer canceled keeps nothing", Keeps::offer_canceled, false, GivesWay::first},
      {"its offer rejected keeps nothing", Keeps::offer_rejected, false, GivesWay::first},
      {"its offer expired keeps nothing", Keeps::offer_expired, false, GivesWay::first},
      {"a transfer the user accepted, not stored yet, keeps it", Keeps::accepted_entry, false, GivesWay::second},
      {"a transfer the user sent, not stored yet, keeps it", Keeps::sent_entry, false, GivesWay::second},
      {"the user's pairing by address keeps it", Keeps::paired_by_user, false, GivesWay::second},
      {"this device's own row never gives way", Keeps::own_device, false, GivesWay::second},
      {"a peer entered a moment ago: nobody gives way", Keeps::just_entered, false, GivesWay::none},
      {"the user's acts everywhere: nothing gives way", Keeps::outgoing_message, true, GivesWay::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev;
    model::Runtime& rt = *dev.rt;
    const model::Identity first = c.first == Keeps::own_device ? rt.identity : make_identity();
    const model::Identity second = make_identity();
    if (c.first == Keeps::just_entered) {
      // Alone at its address: the grace shields no device that shares one.
      ASSERT_TRUE(identity::register_authenticated(rt, public_of(first), "10.0.0.2", 1).has_value());
    } else if (c.first == Keeps::paired_by_user) {
      ASSERT_TRUE(identity::register_authenticated(rt, public_of(first), "10.0.0.2", 1,
                                                   identity::Pairing::asked_by_user)
                      .has_value());
    } else {
      store_peer(rt, first);
    }
    store_peer(rt, second);
    // The first is the younger; the second, a row of the build before, is stored long.
    if (c.first != Keeps::just_entered) {
      set_first_pinned(rt, first.device_id, static_cast<std::int64_t>(model::now()) - 60);
    }
    store_dummy_rows(rt, static_cast<int>(identity::max_stored_peers) - 2, History::a_message);
    switch (c.first) {
      case Keeps::incoming_message:
      case Keeps::outgoing_message:
        ASSERT_TRUE(storage::save_message(
            rt, {model::id(), first.device_id, c.first == Keeps::outgoing_message, "hi", 1, "delivered", 0}));
        break;
      case Keeps::stored_transfer: {
        const model::Transfer t = transfer_with(first.device_id);
        ASSERT_TRUE(store::put_transfer(*rt.db.lock(), t.transferId, model::to_text(t), 1).has_value());
        break;
      }
      case Keeps::offer_pending: hold_entry(rt, first.device_id, Entry::offer_pending); break;
      case Keeps::offer_canceled: hold_entry(rt, first.device_id, Entry::offer_canceled); break;
      case Keeps::offer_rejected: hold_entry(rt, first.device_id, Entry::offer_rejected); break;
      case Keeps::offer_expired: hold_entry(rt, first.device_id, Entry::offer_expired); break;
      case Keeps::accepted_entry: hold_entry(rt, first.device_id, Entry::accepted); break;
      case Keeps::sent_entry: hold_entry(rt, first.device_id, Entry::sent); break;
      default:
        break;
    }
    if (c.second_has_history) {
      ASSERT_TRUE(storage::save_message(rt, {model::id(), second.device_id, true, "hi", 1, "delivered", 0}));
    }
    const int events = dev.sink->count.load();
    const auto pins_before = dev.pins();
    std::map<std::string, std::string> statuses_before;
    for (const auto& [id, entry] : *rt.transfers.lock()) statuses_before[id] = entry.transfer.status;

    const model::Identity newcomer = make_identity();
    const auto r = identity::register_authenticated(rt, public_of(newcomer), "10.9.9.9", 1);
    EXPECT_EQ(stored_rows(rt), identity::max_stored_peers);
    if (c.gives_way == GivesWay::none) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), identity::peer_limit_error);
      EXPECT_TRUE(dev.pins() == pins_before) << "a refusal changed the pins";
      EXPECT_FALSE(rt.peer(newcomer.device_id).has_value());
      EXPECT_EQ(dev.sink->count.load(), events);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    const model::Identity& gone = c.gives_way == GivesWay::first ? first : second;
    const model::Identity& kept = c.gives_way == GivesWay::first ? second : first;
    EXPECT_FALSE(dev.pin(gone.device_id).has_value()) << "the peer that gave way kept its pin";
    EXPECT_FALSE(rt.trust(gone.device_id).has_value());
    EXPECT_FALSE(rt.peer(gone.device_id).has_value()) << "the peer list still shows the peer that gave way";
    EXPECT_TRUE(dev.pin(kept.device_id) == kept.certificate) << "the peer that was kept lost its place";
    if (kept.device_id != rt.identity.device_id) {
      EXPECT_TRUE(rt.peer(kept.device_id).has_value());
    }
    EXPECT_TRUE(dev.pin(newcomer.device_id) == newcomer.certificate);
    EXPECT_TRUE(rt.peer(newcomer.device_id).value_or(model::Peer{}).trusted);
    EXPECT_EQ(dev.sink->count.load(), events + 1);
    // What the user never accepted ends with the place; the rest stays as it was.
    for (const auto& [id, entry] : *rt.transfers.lock()) {
      const bool pending = c.first == Keeps::offer_pending;
      EXPECT_EQ(entry.transfer.status, pending ? std::string(model::transfer_expired) : statuses_before.at(id));
    }
  }
}

// A stored, trusted device without history at `host`, in the next row of
// the table, with a certificate of its own that no handshake reads.
std::string store_unkept(model::Runtime& rt, const std::string& host, std::string id = model::id()) {
  const Bytes certificate(id.begin(), id.end());
  {
    auto db = rt.db.lock();
    EXPECT_TRUE(store::upsert_peer(*db, id, "n", host, 1, certificate).has_value());
  }
  if (id != rt.identity.device_id) {
    model::Peer listed;
    listed.deviceId = id;
    listed.host = host;
    listed.trusted = true;
    rt.peers.lock()->emplace(id, listed);
  }
  return id;
}

std::string fingerprint_of_row(const std::string& id) { return identity::fingerprint(Bytes(id.begin(), id.end())); }

// Starts the newcomers' grace of `device_id` at `at`, as its entry would have.
void entered_at(model::Runtime& rt, const std::string& device_id, model::Clock::time_point at) {
  auto registrations = rt.registrations.lock();
  if (!*registrations) *registrations = std::make_shared<identity::Registrations>();
  (*registrations)->newcomers.record(device_id, at);
}

// The fingerprint the device left when it gave its place away.
std::optional<std::string> left_behind(model::Runtime& rt, const std::string& device_id) {
  return store::given_away_fingerprint(*rt.db.lock(), device_id).value();
}

// ---- a table of few places on clocks the test moves ------------------------------------

using std::chrono::hours;
using model::Runtime;

// Any wall-clock second far from 1970 and from now.
constexpr std::int64_t wall_start = 1'900'000'000;

// A copy whose table has `places` places and whose records' bound is
// `records`, on a steady and a wall clock that move only when the test says.
struct SmallTable {
  SmallTable(std::int64_t places, std::int64_t records) : places(places), records(records) { set_seams(); }

  void set_seams() {
    auto registrations = dev.rt->registrations.lock();
    *registrations = std::make_shared<identity::Registrations>();
    (*registrations)->places = places;
    (*registrations)->records = records;
    (*registrations)->steady_clock = [this] { return Instant(hours(1000) + elapsed); };
    (*registrations)->wall_clock = [this] { return static_cast<std::uint64_t>(wall()); };
  }
  [[nodiscard]] std::int64_t wall() const { return wall_start + elapsed.count(); }
  void pass(std::chrono::seconds span) { elapsed += span; }
  // Stops the copy and starts it again: what registration remembered is
  // gone, the clocks go on.
  void restart() {
    dev.restart();
    set_seams();
  }
  [[nodiscard]] Runtime& rt() const { return *dev.rt; }

  model::Result<std::string> enter(const PublicIdentity& who, const std::string& host,
                                   identity::Pairing pairing = identity::Pairing::automatic) const {
    return identity::register_authenticated(*dev.rt, who, host, 1, pairing);
  }

  void set_first_pinned(const std::string& id, std::optional<std::int64_t> pinned) const {
    ::set_first_pinned(*dev.rt, id, pinned);
  }

  std::int64_t places;
  std::int64_t records;
  std::chrono::seconds elapsed{0};
  Device dev;
};

// Who gives way in a full table: of the devices without history, the one
// stored the shortest time, the later row among equals, wherever it is
// stored and however many share its address; while that one is within its
// grace, nobody does. So a flood's devices, younger than a colleague paired
// before them, go first, and a flood cannot make its own devices older by
// the addresses it answers from. This device, those the user wrote to and
// those with transfers the user accepted never go, whatever the peers wrote
// or offered; a future instant or a row of the build before counts as
// stored long, and a device back under its record is as old as it was.
TEST(RegistrationFullTable, WhoGivesWay) {
  enum class Kind : std::uint8_t { plain, newcomer, message_in, message_out, transfer_entry, offer_entry, own_device };
  struct Stored {
    std::string name;
    std::string host;
    // How long it has been stored; none: a row of the build before.
    std::optional<std::chrono::seconds> age;
    Kind kind = Kind::plain;
  };
  const std::string a = "10.0.1.1", b = "10.0.2.1", c = "10.0.3.1";
  const auto day = std::chrono::seconds(hours(24));
  // `count` devices named prefix1, prefix2, … at `host`, the later ones younger.
  const auto group = [](const std::string& prefix, const std::string& host, int count, std::chrono::seconds oldest,
                        Kind kind = Kind::plain) {
    std::vector<Stored> out;
    for (int i = 1; i <= count; ++i) out.push_back({prefix + std::to_string(i), host, oldest - std::chrono::seconds(i), kind});
    return out;
  };
  const auto with = [](std::vector<std::vector<Stored>> parts) {
    std::vector<Stored> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Stored colleague{"colleague", a, 3 * day};
  struct Case {
    const char* name;
    std::vector<Stored> stored;  // in the order of their rows
    std::string gives_way;       // empty: the newcomer is refused
  };
  const std::vector<Case> cases = {
      {"eight at one address, two at another: the youngest of all goes, the colleague stays",
       with({{colleague}, group("b", b, 2, 2 * day), group("c", c, 8, hours(8))}), "c8"},
      {"the youngest goes however few share its address", with({{Stored{"colleague", a, hours(1)}}, group("c", c, 8, day)}),
       "colleague"},
      {"two at one address and one alone: the youngest", {colleague, {"b1", b, hours(2)}, {"b2", b, day}}, "b1"},
      {"equal stored times: the later row", {{"colleague", a, day}, {"b1", b, day}, {"c1", c, day}}, "c1"},
      {"the youngest within its grace: nobody gives way", {{"colleague", a, 0s, Kind::newcomer}, {"b1", b, day}},
       ""},
      {"the youngest past its grace gives way",
       {{"colleague", a, std::chrono::duration_cast<std::chrono::seconds>(identity::newcomer_grace) + 1s},
        {"b1", b, day}},
       "colleague"},
      {"a newcomer's grace holds whoever shares its address",
       {{"colleague", a, 0s, Kind::newcomer}, {"a2", a, day}}, ""},
      {"eight newcomers at one address: the youngest's grace refuses",
       with({{colleague}, group("c", c, 8, 10s, Kind::newcomer)}), ""},
      {"a device back under its record has a grace but is not the youngest",
       {{"colleague", a, hours(1)}, {"b1", b, 3 * day, Kind::newcomer}}, "colleague"},
      {"newcomers each alone at its address: the newcomer is refused",
       {{"colleague", a, 5s, Kind::newcomer}, {"b1", b, 0s, Kind::newcomer}}, ""},
      {"devices the user wrote to stay, however young; those that only wrote do not",
       with({{colleague}, group("in", c, 4, hours(1), Kind::message_in), group("out", c, 4, hours(1), Kind::message_out)}),
       "in4"},
      {"transfers the user accepted keep their devices, however young",
       with({{colleague}, group("t", c, 7, hours(1), Kind::transfer_entry), {{"c8", c, hours(2)}}}), "c8"},
      {"offers the user did not accept keep nothing",
       with({{colleague}, group("o", c, 3, hours(1), Kind::offer_entry)}), "o3"},
      {"this device never goes, however young", {{"own", c, 0s, Kind::own_device}, colleague, {"c2", c, hours(2)}},
       "c2"},
      {"only this device and transfer entries left: the newcomer is refused",
       {{"own", c, 0s, Kind::own_device}, {"t1", c, 0s, Kind::transfer_entry}}, ""},
      {"a future instant (a clock set back) counts as long", {{"colleague", a, -hours(5)}, {"b1", b, 3 * day}}, "b1"},
      {"a row of the build before counts as long", {{"colleague", a, std::nullopt}, {"b1", b, 3 * day}}, "b1"},
      {"rows of the build before among themselves: the later row",
       {{"colleague", a, std::nullopt}, {"b1", b, std::nullopt}}, "b1"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    SmallTable table(static_cast<std::int64_t>(cs.stored.size()), 200);
    table.pass(10 * day);
    Runtime& rt = table.rt();
    std::map<std::string, std::string> ids;
    for (const Stored& d : cs.stored) {
      const std::string id = store_unkept(rt, d.host, d.kind == Kind::own_device ? rt.identity.device_id : model::id());
      ids[d.name] = id;
      table.set_first_pinned(id, d.age ? std::optional(table.wall() - d.age->count()) : std::nullopt);
      switch (d.kind) {
        case Kind::newcomer: entered_at(rt, id, Instant(hours(1000) + table.elapsed)); break;
        case Kind::message_in:
        case Kind::message_out:
          ASSERT_TRUE(storage::save_message(
              rt, {model::id(), id, d.kind == Kind::message_out, "hi", 1, "delivered", 0}));
          break;
        case Kind::transfer_entry: hold_entry(rt, id, Entry::accepted); break;
        case Kind::offer_entry: hold_entry(rt, id, Entry::offer_pending); break;
        default: break;
      }
    }
    const model::Identity newcomer = make_identity();
    const auto r = table.enter(public_of(newcomer), "10.9.9.9");
    EXPECT_EQ(stored_rows(rt), table.places);
    if (cs.gives_way.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), identity::peer_limit_error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(table.dev.pin(newcomer.device_id) == newcomer.certificate);
    }
    for (const auto& [name, id] : ids) {
      SCOPED_TRACE(name);
      const bool gone = name == cs.gives_way;
      EXPECT_EQ(table.dev.pin(id).has_value(), !gone);
      if (id != rt.identity.device_id) {
        EXPECT_EQ(rt.peer(id).has_value(), !gone);
      }
      EXPECT_EQ(left_behind(rt, id), gone ? std::optional(fingerprint_of_row(id)) : std::nullopt);
    }
  }
}

// A device that gave its place away was paired all the same: its id stays
// held to its certificate, or another certificate claiming the id would take
// over a colleague nobody had written to yet, shown trusted and sent the
// user's messages. Catches such a claim let through in any spelling, from
// any address, on either side of a connection or after a restart: it must be
// refused as a stored device's changed certificate is, while the device
// itself comes back with its own certificate, as a new device.
TEST(RegistrationFullTable, AGivenAwayIdKeepsItsPin) {
  Device dev;
  const model::Identity first = make_identity();
  store_peer(*dev.rt, first);
  set_first_pinned(*dev.rt, first.device_id, static_cast<std::int64_t>(model::now()) - 60);
  store_peer(*dev.rt, make_identity());
  store_dummy_rows(*dev.rt, static_cast<int>(identity::max_stored_peers) - 2, History::a_message);
  ASSERT_TRUE(identity::register_authenticated(*dev.rt, public_of(make_identity()), "10.9.9.9", 1).has_value());
  ASSERT_FALSE(dev.pin(first.device_id).has_value());
  // What the pinned path looks a client's certificate up by.
  EXPECT_EQ(store::device_with_certificate(*dev.rt->db.lock(), first.certificate).value(), std::nullopt);
  EXPECT_EQ(left_behind(*dev.rt, first.device_id), identity::fingerprint(first.certificate));

  std::string digits = first.device_id;
  std::erase(digits, '-');
  const std::vector<std::string> spellings = {first.device_id, upper(first.device_id), "{" + first.device_id + "}",
                                              "urn:uuid:" + upper(first.device_id), digits};
  const auto claims_are_refused = [&](std::size_t from) {
    const auto pins = dev.pins();
    const int events = dev.sink->count.load();
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      SCOPED_TRACE(spellings[i]);
      const PublicIdentity claim = public_of(make_identity(spellings[i]), "Alice");
      EXPECT_EQ(identity::check_pin(*dev.rt, claim).error(), changed);
      EXPECT_EQ(identity::register_authenticated(*dev.rt, claim, nth_address(from + i), 1).error(), changed);
    }
    EXPECT_TRUE(dev.pins() == pins) << "a claim changed the pins";
    EXPECT_EQ(dev.sink->count.load(), events);
    for (const std::string& spelling : spellings) EXPECT_FALSE(dev.rt->peer(spelling).has_value()) << spelling;
  };
  {
    SCOPED_TRACE("served");
    claims_are_refused(100);
  }
  {
    SCOPED_TRACE("dialled");
    Device claimant(make_identity(upper(first.device_id)), "Alice");
    test::HandshakeServer served(*claimant.rt);
    EXPECT_EQ(identity::connect(*dev.rt, claimant.peer_at(served.port())).error(), changed);
    EXPECT_FALSE(dev.pin(claimant.id()).has_value());
  }
  dev.restart();
  {
    SCOPED_TRACE("after a restart");
    claims_are_refused(200);
  }

  // The device itself, in another spelling: a new device, whose record goes.
  model::Identity back = first;
  back.device_id = "{" + upper(first.device_id) + "}";
  ASSERT_EQ(identity::register_authenticated(*dev.rt, public_of(back), "10.0.0.1", 1).value(), back.device_id);
  EXPECT_TRUE(dev.pin(back.device_id) == first.certificate);
  EXPECT_EQ(left_behind(*dev.rt, first.device_id), std::nullopt);
  EXPECT_EQ(stored_rows(*dev.rt), identity::max_stored_peers);
  {
    SCOPED_TRACE("stored again");
    claims_are_refused(300);
  }
}

// The records are bounded. Past the bound the record of the device stored
// the shortest time when it left goes, the one left last among equals,
// never one of a device stored a settled age: so a flood's own devices,
// which push one another out, lose their records before a colleague it
// pushed out, from however many addresses they leave them. When none may
// go, the place is not given away. Records of the build before, which
// carry no instant, are kept beside the bound.
TEST(RegistrationFullTable, TheRecordsOfTheShortestStoredGoFirst) {
  constexpr std::int64_t most = 4;
  const std::int64_t settled = std::chrono::duration_cast<std::chrono::seconds>(identity::settled_age).count();
  struct Gone {
    std::string host;
    // How long it had been stored when it left; none: a row of the build before.
    std::optional<std::int64_t> held;
  };
  struct Case {
    const char* name;
    std::vector<Gone> gone;       // the devices that give way, in turn
    std::set<std::size_t> kept;   // the devices whose records stay
    std::size_t refused_from = 0;  // the first give-way refused; 0: none is
  };
  const std::string y = "10.0.0.2", x = "10.6.6.6", w = "10.7.7.7";
  const Gone colleague{y, 7200};
  const auto flood = [](const std::string& host) { return Gone{host, 31}; };
  const std::vector<Case> cases = {
      {"a flood from one address", {colleague, flood(x), flood(x), flood(x), flood(x), flood(x), flood(x)},
       {0, 1, 2, 3}},
      {"one record from each address",
       {colleague, flood("10.0.1.1"), flood("10.0.1.2"), flood("10.0.1.3"), flood("10.0.1.4"), flood("10.0.1.5")},
       {0, 1, 2, 3}},
      {"two addresses in turn", {colleague, flood(x), flood(w), flood(x), flood(w), flood(x)}, {0, 1, 2, 3}},
      {"the colleague's own address", {colleague, flood(y), flood(y), flood(y), flood(y), flood(y)}, {0, 1, 2, 3}},
      {"a flood held longer than the colleague: hers goes (a device pushed out young)",
       {colleague, {x, 9000}, {x, 9000}, {x, 9000}, {x, 9000}}, {1, 2, 3, 4}},
      {"settled records stay, the short ones go", {{y, settled}, flood(x), {w, settled + 1}, flood(x), {x, 3 * settled},
       {x, settled}, flood(x)}, {0, 2, 4, 5}},
      {"records full of settled ones: no place is given away", {{y, settled}, {x, settled}, {x, settled},
       {w, settled}, {w, settled}}, {0, 1, 2, 3}, 4},
      {"a young device may still give way, its own record going", {{y, settled}, {x, settled}, {x, settled},
       {w, settled}, flood(w)}, {0, 1, 2, 3}},
      {"a clock set back: an instant after the give-way counts as long", {{y, -5}, {x, -5}, {x, -5}, {w, -5}, {w, 31}},
       {0, 1, 2, 3}},
      {"records of the build before are kept beside the bound",
       {{y, std::nullopt}, {x, std::nullopt}, flood(x), flood(x), {w, std::nullopt}, flood(x), flood(w), flood(w),
        flood(w)},
       {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < c.gone.size(); ++i) {
      const Gone& g = c.gone[i];
      gone.push_back(store_unkept(*dev.rt, g.host));
      const std::int64_t now = wall_start + static_cast<std::int64_t>(i) * 100;
      auto db = dev.rt->db.lock();
      auto pin = db->prepare(g.held ? "UPDATE peers SET pinned=?2 WHERE id=?1" : "UPDATE peers SET pinned=NULL WHERE id=?1");
      pin->bind(1, gone.back());
      if (g.held) pin->bind(2, now - *g.held);
      ASSERT_TRUE(pin->run().has_value());
      const std::string id = model::id();
      const auto entered = store::enter_peer(*db, gone.back(), id, "n", "10.9.9.9", 1, Bytes(id.begin(), id.end()),
                                             {.most_records = most, .settled_age = settled, .now = now});
      ASSERT_TRUE(entered.has_value()) << entered.error();
      EXPECT_EQ(*entered, c.refused_from == 0 || i < c.refused_from) << i;
    }
    for (std::size_t i = 0; i < gone.size(); ++i) {
      EXPECT_EQ(left_behind(*dev.rt, gone[i]).has_value(), c.kept.contains(i)) << i;
      const bool refused = c.refused_from != 0 && i >= c.refused_from;
      EXPECT_EQ(dev.pin(gone[i]).has_value(), refused) << i;
    }
  }
}

// A device back under its record has that record leave before the evicted
// device's comes, in the same transaction: the records' bound never counts
// the record about to go. Replayed on the store's statements, with a bound
// of 2: a settled record, the returning device's own, and the evicted
// device's make 3 for a moment. Caught when the bound is kept first: the
// returning device is refused though the bound holds once its record goes,
// or the evicted device, stored the shortest time, loses its record.
TEST(RegistrationFullTable, TheReturningDevicesOwnRecordLeavesFirst) {
  const std::int64_t settled = std::chrono::duration_cast<std::chrono::seconds>(identity::settled_age).count();
  struct Case {
    const char* name;
    std::int64_t returning_held;  // how long the returning device had been stored when it left
    std::int64_t evicted_held;    // how long the evicted device has been stored
  };
  const std::vector<Case> cases = {
      {"every other record settled: the returning device is taken", settled, settled},
      {"the evicted device the shortest stored: its record is kept", 600, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev;
    const store::RecordBound bound{.most_records = 2, .settled_age = settled, .now = wall_start};
    const auto leaves = [&](const std::string& id, std::int64_t held, std::int64_t at) {
      auto db = dev.rt->db.lock();
      auto pin = db->prepare("UPDATE peers SET pinned=?1 WHERE id=?2");
      ASSERT_TRUE(pin->bind(1, at - held).bind(2, id).run().has_value());
      const std::string taker = model::id();
      store::RecordBound then = bound;
      then.now = at;
      const Bytes certificate(taker.begin(), taker.end());
      ASSERT_TRUE(store::enter_peer(*db, id, taker, "n", "10.9.9.9", 1, certificate, then).value());
    };
    const std::string old_colleague = store_unkept(*dev.rt, "10.0.0.2");
    leaves(old_colleague, settled, wall_start - 200);
    const std::string returning = store_unkept(*dev.rt, "10.0.0.3");
    leaves(returning, c.returning_held, wall_start - 100);
    const std::string evicted = store_unkept(*dev.rt, "10.0.0.4");
    {
      auto db = dev.rt->db.lock();
      ASSERT_TRUE(db->prepare("UPDATE peers SET pinned=?1 WHERE id=?2")
                      ->bind(1, wall_start - c.evicted_held)
                      .bind(2, evicted)
                      .run()
                      .has_value());
    }
    ASSERT_TRUE(left_behind(*dev.rt, returning).has_value());
    const auto entered = store::enter_peer(*dev.rt->db.lock(), evicted, returning, "n", "10.0.0.3", 1,
                                           Bytes(returning.begin(), returning.end()), bound);
    ASSERT_TRUE(entered.has_value()) << entered.error();
    EXPECT_TRUE(*entered) << "refused for a record that was about to go";
    EXPECT_TRUE(dev.pin(returning).has_value());
    EXPECT_EQ(left_behind(*dev.rt, returning), std::nullopt);
    EXPECT_EQ(left_behind(*dev.rt, evicted), std::optional(fingerprint_of_row(evicted)))
        << "the evicted device lost its record for nothing";
    EXPECT_EQ(left_behind(*dev.rt, old_colleague), std::optional(fingerprint_of_row(old_colleague)));
  }
}

// ---- an attacker who knows the rules ----------------------------------------------------

// The user's copy with a table of few places, a colleague "Alice" at her
// address whom the user has not written to, Bob, written to, and rows with
// history that fill the table but for `free_places`; and a host that mints
// identities (one certificate of its own for every id) on addresses of its
// own, which it may move onto hers.
class Attack {
 public:
  static constexpr std::int64_t places = 20;
  static constexpr std::int64_t records = 200;
  static constexpr int free_places = 13;
  const std::string her = "172.16.0.5";

  Attack() : table_(places, records) {
    Runtime& rt = table_.rt();
    store_dummy_rows(rt, static_cast<int>(places) - free_places - 2, History::a_message);
    const model::Identity bob = make_identity();
    EXPECT_TRUE(table_.enter(public_of(bob, "Bob"), "172.16.0.6").has_value());
    EXPECT_TRUE(storage::save_message(rt, {model::id(), bob.device_id, true, "hi", 1, "delivered", 0}));
  }

  // Alice pairs, by discovery or by the user's "add by address", and is then
  // stored for `age` before the attacker starts.
  void alice_pairs(identity::Pairing pairing, std::chrono::seconds age) {
    const auto r = table_.enter(public_of(alice_, "Alice"), her, pairing);
    ASSERT_TRUE(r.has_value()) << r.error();
    table_.pass(age);
  }
  // Alice was stored by the build before, and is settled therefore.
  void alice_stored_by_the_build_before() {
    store_peer(table_.rt(), alice_);
    table_.set_first_pinned(alice_.device_id, std::nullopt);
  }
  // Alice gave her place away under the build before, which left a record
  // without an instant; the record's 10,000 neighbours are that build's too.
  void records_of_the_build_before(std::int64_t count, bool alice_among_them) {
    auto db = table_.rt().db.lock();
    auto fill = db->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) INSERT INTO "
        "given_away(uuid,fingerprint,host) SELECT printf('%032x',i),'f',?2 FROM n");
    fill->bind(1, count).bind(2, her);
    ASSERT_TRUE(fill->run().has_value());
    if (!alice_among_them) return;
    std::string key = alice_.device_id;
    std::erase(key, '-');
    auto record = db->prepare("INSERT INTO given_away(uuid,fingerprint,host) VALUES(?1,?2,?3)");
    record->bind(1, key).bind(2, identity::fingerprint(alice_.certificate)).bind(3, her);
    ASSERT_TRUE(record->run().has_value());
  }
  // The records' bound full of settled records of devices long gone.
  void records_full_of_settled_ones() {
    auto db = table_.rt().db.lock();
    auto fill = db->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) INSERT INTO "
        "given_away(uuid,fingerprint,host,pinned,left_at) SELECT printf('%032x',i),'f','10.1.1.1',?2,?3 FROM n");
    fill->bind(1, records).bind(2, table_.wall() - 3 * settled()).bind(3, table_.wall() - settled());
    ASSERT_TRUE(fill->run().has_value());
  }

  // What each device of the flood does once it is stored, by itself: nothing
  // more, one chat to the user, an offer it cancels, an offer it leaves
  // pending, or a ping (a later registration) of the flood's device before it.
  enum class Act : std::uint8_t { nothing, chats, offers_and_cancels, offers, pings };

  // `per_address` new identities from each of `addresses` fresh addresses
  // (or from hers), `gap` apart, each doing `act`.
  void flood(int addresses, int per_address, std::chrono::seconds gap = 0s, bool from_her_address = false,
             Act act = Act::nothing) {
    for (int a = 0; a < addresses; ++a) {
      const std::string source = from_her_address ? her : nth_address(next_address_++);
      for (int i = 0; i < per_address; ++i) {
        const std::string id = model::id();
        if (table_.enter(minted(id), source).has_value()) {
          if (!flood_.empty() && act == Act::pings) (void)table_.enter(minted(flood_.back()), source);
          flood_.push_back(id);
          acts(id, act);
        }
        table_.pass(gap);
      }
    }
  }
  void flood_doing(Act act, int addresses, int per_address, std::chrono::seconds gap) {
    flood(addresses, per_address, gap, false, act);
  }
  // The attacker answers at her address for a moment and enters new devices from it.
  void takes_her_address(int devices) { flood(1, devices, 0s, true); }
  // Stored devices of the flood move onto her address once their own
  // endpoints are stale; a move is no new device.
  void moves_stored_devices_onto_her_address() {
    table_.pass(std::chrono::seconds(hours(1)));
    for (const std::string& id : stored_flood()) {
      EXPECT_TRUE(table_.enter(minted(id), her).has_value());
    }
  }
  // The user accepts an offer of every stored device of the flood, or
  // writes to each: that keeps them for good, so that she is the one left.
  void user_accepts_the_floods_offers() {
    for (const std::string& id : stored_flood()) hold_entry(table_.rt(), id, Entry::accepted);
  }
  void user_writes_to_the_flood() {
    for (const std::string& id : stored_flood()) user_writes_to(id);
  }
  void user_writes_to_alice() { user_writes_to(alice_.device_id); }
  // How many devices of the flood have entered so far.
  [[nodiscard]] std::size_t flood_entered() const { return flood_.size(); }
  // The user writes to one stored device of the flood; which one it is.
  std::string user_writes_to_one_flood_device() {
    const auto stored = stored_flood();
    EXPECT_FALSE(stored.empty());
    if (stored.empty()) return {};
    const std::string chosen = stored[stored.size() / 2];
    user_writes_to(chosen);
    return chosen;
  }
  [[nodiscard]] bool stored(const std::string& id) const { return table_.dev.pin(id).has_value(); }
  [[nodiscard]] std::vector<std::string> stored_flood() const {
    std::vector<std::string> out;
    for (const std::string& id : flood_) {
      if (table_.dev.pin(id)) out.push_back(id);
    }
    return out;
  }
  // Every device of the flood that left a record comes back under it, `gap`
  // apart, each from an address of its own, doing `act` once back.
  void flood_comes_back(std::chrono::seconds gap, Act act = Act::nothing) {
    for (const std::string& id : std::vector<std::string>(flood_)) {
      if (!left_behind(table_.rt(), id)) continue;
      if (table_.enter(minted(id), nth_address(next_address_++)).has_value()) acts(id, act);
      table_.pass(gap);
    }
  }
  // The user pairs a device of her own by its address; it must be taken.
  std::string user_adds_by_address(bool must_enter = true) {
    const model::Identity device = make_identity();
    const auto r =
        table_.enter(public_of(device, "Printer"), nth_address(next_address_++), identity::Pairing::asked_by_user);
    if (must_enter) {
      EXPECT_TRUE(r.has_value()) << "the user's add by address was refused: " << r.error();
    } else if (!r) {
      EXPECT_EQ(r.error(), identity::peer_limit_error);
    }
    return device.device_id;
  }
  // A new device elsewhere after a quiet day, when every unkept device is
  // settled: not refused for good.
  void a_newcomer_still_enters() {
    table_.pass(std::chrono::seconds(hours(25)));
    const auto r = table_.enter(public_of(make_identity()), nth_address(next_address_++));
    EXPECT_TRUE(r.has_value()) << "the table refuses for good: " << r.error();
  }
  void pass(std::chrono::seconds span) { table_.pass(span); }
  void restart() { table_.restart(); }

  // Alice registers with her own certificate: let in, or refused by the
  // table's limit only; `must_enter`: let in.
  void alice_comes_back(bool must_enter = false) {
    const auto r = table_.enter(public_of(alice_, "Alice"), her);
    if (!r) {
      EXPECT_FALSE(must_enter) << "she was refused once the flood stopped";
      EXPECT_EQ(r.error(), identity::peer_limit_error);
      return;
    }
    EXPECT_TRUE(table_.dev.pin(alice_.device_id) == alice_.certificate);
  }
  // Once the flood stops: the user's add by address is taken, and Alice,
  // pushed out or not, is let in with her own certificate.
  // `user_filled`: the user's own acts keep every other place, and she may
  // be refused by the table's limit; `records_full`: so may the user's add,
  // when settled records fill the bound and she is the one left.
  void after_the_flood_stops(bool user_filled, bool records_full) {
    table_.pass(std::chrono::duration_cast<std::chrono::seconds>(identity::newcomer_grace) + 1s);
    (void)user_adds_by_address(!records_full);
    table_.pass(std::chrono::duration_cast<std::chrono::seconds>(identity::newcomer_grace) + 1s);
    alice_comes_back(!user_filled);
  }
  // The user pairs as many devices by address as the flood has stored, each
  // a grace apart: every device of the flood that nothing the user did
  // keeps gives way to them.
  void user_adds_until_the_flood_is_gone(std::size_t kept_by_user = 0) {
    const std::size_t count = stored_flood().size() - kept_by_user;
    for (std::size_t i = 0; i < count; ++i) {
      table_.pass(std::chrono::duration_cast<std::chrono::seconds>(identity::newcomer_grace) + 1s);
      (void)user_adds_by_address();
    }
  }
  // Every offer the user did not accept of a device of the flood that gave
  // its place away has expired; the others are as they were.
  void offers_of_the_devices_gone_expired() {
    for (const auto& [id, entry] : *table_.rt().transfers.lock()) {
      if (entry.transfer.outgoing || entry.destination || !left_behind(table_.rt(), entry.transfer.peerId)) continue;
      EXPECT_EQ(entry.transfer.status, model::transfer_expired);
    }
  }
  [[nodiscard]] bool alice_stored() const { return table_.dev.pin(alice_.device_id).has_value(); }

  // The attacker claims her id with its own certificate, in two spellings,
  // from her address and from one of its own, on either side of a restart.
  void claims_her_id() {
    const auto claim = [&](const std::string& spelling, const std::string& source) {
      SCOPED_TRACE(spelling + " from " + source);
      const auto r = table_.enter(minted(spelling), source);
      ASSERT_FALSE(r.has_value()) << "her id was accepted with another certificate";
      EXPECT_EQ(r.error(), changed);
      EXPECT_FALSE(table_.dev.pin(alice_.device_id) == minter_.certificate);
    };
    for (int round = 0; round < 2; ++round) {
      claim(alice_.device_id, her);
      claim(upper(alice_.device_id), nth_address(next_address_++));
      table_.pass(std::chrono::seconds(hours(2)));
      table_.restart();
    }
  }

 private:
  [[nodiscard]] static std::int64_t settled() {
    return std::chrono::duration_cast<std::chrono::seconds>(identity::settled_age).count();
  }
  [[nodiscard]] PublicIdentity minted(const std::string& id) const {
    PublicIdentity identity = public_of(minter_, "Alice");
    identity.deviceId = id;
    return identity;
  }
  void user_writes_to(const std::string& id) {
    EXPECT_TRUE(storage::save_message(table_.rt(), {model::id(), id, true, "hi", 1, "delivered", 0}));
  }
  void acts(const std::string& id, Act act) {
    switch (act) {
      case Act::chats:
        EXPECT_TRUE(storage::save_message(table_.rt(), {model::id(), id, false, "x", 1, "delivered", 0}));
        break;
      case Act::offers_and_cancels: hold_entry(table_.rt(), id, Entry::offer_canceled); break;
      case Act::offers: hold_entry(table_.rt(), id, Entry::offer_pending); break;
      default: break;
    }
  }

  SmallTable table_;
  const model::Identity alice_ = make_identity();
  const model::Identity minter_ = make_identity();
  std::vector<std::string> flood_;
  std::size_t next_address_ = 1000;
};

// No flood frees the id of a device stored for a settled age, and nothing a
// flood's devices do by themselves keeps their places: whatever the number
// of addresses, whichever it answers from (hers included), however it times
// its registrations, whatever its devices do (chat, offer and cancel, offer
// and wait, ping, come back under their records) and whatever restarts come
// between, her id claimed with another certificate is refused, and once the
// flood stops the user's add by address is taken and she herself is let in
// again (unless the user's own acts keep every other place). Each row is one
// strategy of an attacker who knows the rules, through the real
// registration, on a table of 20 places and 200 records.
TEST(RegistrationFullTable, NoAttackerStrategyFreesASettledDevicesId) {
  using identity::Pairing;
  const auto day = std::chrono::seconds(hours(24));
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(identity::newcomer_grace) + 1s;
  const auto settled = [](Attack& a) { a.alice_pairs(Pairing::automatic, std::chrono::seconds(hours(25))); };
  using Act = Attack::Act;
  struct Strategy {
    const char* name;
    std::function<void(Attack&)> play;
    // The user's own acts keep every other place: she may be refused by the
    // table's limit once the flood stops.
    bool user_filled = false;
    // Settled records fill their bound and she is the one left: the user's
    // add may be refused too (a limit the rules state).
    bool records_full = false;
  };
  const std::vector<Strategy> strategies = {
      {"a burst of 8 from one address", [&](Attack& a) { settled(a); a.flood(1, 8); }},
      {"a burst from 2,000 addresses, one each", [&](Attack& a) { settled(a); a.flood(2000, 1); }},
      {"her address taken for a moment (7 devices), then 160 addresses × 7 at a steady rate",
       [&](Attack& a) { settled(a); a.takes_her_address(7); a.flood(160, 7, grace); }},
      {"140 addresses × 8 at a steady rate", [&](Attack& a) { settled(a); a.flood(140, 8, grace); }},
      {"a trickle over hours from one address",
       [&](Attack& a) { settled(a); a.flood(1, 260, std::chrono::seconds(std::chrono::minutes(8))); }},
      {"her address taken during the flood",
       [&](Attack& a) { settled(a); a.flood(20, 7, grace); a.takes_her_address(8); a.flood(20, 7, grace); }},
      {"stored devices moved onto her address",
       [&](Attack& a) { settled(a); a.flood(20, 7, grace); a.moves_stored_devices_onto_her_address(); a.flood(20, 7, grace); }},
      {"the user accepted an offer of each of the flood's first devices, so she is the one left",
       [&](Attack& a) {
         settled(a);
         a.flood(13, 1, grace);
         a.user_accepts_the_floods_offers();
         a.flood(40, 7, grace);
         EXPECT_FALSE(a.alice_stored()) << "she was not the one left to give way";
       },
       true},
      {"the user wrote to the flood's first devices, she gives way, and the records fill behind her",
       [&](Attack& a) {
         settled(a);
         a.flood(13, 1, grace);
         a.user_writes_to_the_flood();
         a.flood(40, 7, grace);
         EXPECT_FALSE(a.alice_stored()) << "she was not the one left to give way";
       },
       true},
      {"every device of the flood chats once: they give way, not she",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::chats, 30, 7, grace);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"every device of the flood chats once, in bursts of 8 an address",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::chats, 30, 8, 0s);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"a colleague paired into a table full of chatting devices gives way at her grace's end, her record kept",
       [&](Attack& a) {
         a.flood_doing(Act::chats, 13, 1, grace);
         a.alice_pairs(Pairing::automatic, std::chrono::seconds(hours(1)));
         a.flood_doing(Act::chats, 40, 7, grace);
         EXPECT_FALSE(a.alice_stored()) << "she was younger than every device of the flood";
       }},
      {"a colleague paired into a table full of chatting devices, whom the user answered, keeps her place",
       [&](Attack& a) {
         a.flood_doing(Act::chats, 13, 1, grace);
         a.alice_pairs(Pairing::automatic, 5s);
         a.user_writes_to_alice();
         a.flood_doing(Act::chats, 40, 7, grace);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"every device of the flood offers a file and cancels it: one enters a grace, not one a step",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::offers_and_cancels, 13, 1, grace);
         const std::size_t before = a.flood_entered();
         a.flood_doing(Act::offers_and_cancels, 60, 7, 0s);
         EXPECT_LE(a.flood_entered() - before, 1u);
         a.flood_doing(Act::offers_and_cancels, 30, 7, grace);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"a colleague paired into a table of offering and canceling devices, then offline: her record is kept",
       [&](Attack& a) {
         a.flood_doing(Act::offers_and_cancels, 13, 1, grace);
         a.alice_pairs(Pairing::automatic, grace);
         a.flood_doing(Act::offers_and_cancels, 60, 7, grace);
         EXPECT_FALSE(a.alice_stored()) << "she was younger than every device of the flood";
       }},
      {"every device of the flood offers a file and leaves it pending",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::offers, 13, 1, grace);
         a.flood_doing(Act::offers, 30, 7, grace);
         EXPECT_TRUE(a.alice_stored());
         a.offers_of_the_devices_gone_expired();
       }},
      {"pings only mixed in", [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::pings, 30, 7, grace);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"chatting devices come back under their records, a day later",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::chats, 13, 1, grace);
         a.flood_doing(Act::chats, 30, 7, grace);
         a.pass(day + std::chrono::seconds(hours(1)));
         a.flood_comes_back(grace, Act::chats);
         a.flood_comes_back(0s, Act::chats);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"chatting devices with a restart between waves",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::chats, 20, 7, grace);
         a.restart();
         a.flood_doing(Act::offers_and_cancels, 20, 7, grace);
         a.restart();
         a.flood_doing(Act::chats, 20, 7, 0s);
         EXPECT_TRUE(a.alice_stored());
       }},
      {"the user pairs by address during the flood: kept across restarts",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::chats, 20, 7, grace);
         const std::string printer = a.user_adds_by_address();
         a.flood_doing(Act::chats, 20, 7, grace);
         a.restart();
         a.flood_doing(Act::chats, 20, 7, grace);
         a.user_adds_until_the_flood_is_gone();
         EXPECT_TRUE(a.stored(printer)) << "the user's pairing by address gave way";
         EXPECT_TRUE(a.stored_flood().empty());
         EXPECT_TRUE(a.alice_stored());
       },
       true},
      {"the user writes to one device of the flood: that one alone stays",
       [&](Attack& a) {
         settled(a);
         a.flood_doing(Act::chats, 13, 1, grace);
         const std::string written = a.user_writes_to_one_flood_device();
         a.flood_doing(Act::chats, 30, 7, grace);
         a.user_adds_until_the_flood_is_gone(1);
         EXPECT_EQ(a.stored_flood(), std::vector<std::string>{written});
         EXPECT_TRUE(a.alice_stored());
       },
       true},
      {"paired by address, then her address taken and a steady flood",
       [&](Attack& a) {
         a.alice_pairs(Pairing::asked_by_user, std::chrono::seconds(hours(25)));
         a.takes_her_address(8);
         a.flood(40, 7, grace);
       }},
      {"she registers again between waves",
       [&](Attack& a) { settled(a); a.flood(20, 7, grace); a.alice_comes_back(); a.flood(20, 7, grace); }},
      {"she is let in again after giving way, and the flood resumes",
       [&](Attack& a) {
         settled(a);
         a.flood(13, 1, grace);
         a.user_writes_to_the_flood();
         a.flood(3, 1, grace);
         a.alice_comes_back();
         a.flood(40, 7, grace);
       },
       true},
      {"the user's copy restarted between waves",
       [&](Attack& a) { settled(a); a.flood(20, 7); a.restart(); a.flood(20, 7); a.restart(); a.flood(20, 7, grace); }},
      {"a store of the build before holding 10,000 records, she stored by it",
       [&](Attack& a) {
         a.alice_stored_by_the_build_before();
         a.records_of_the_build_before(10000, false);
         a.flood(13, 1, grace);
         a.user_writes_to_the_flood();
         a.flood(40, 7, grace);
       },
       true},
      {"her record left under the build before, among 10,000",
       [&](Attack& a) { a.records_of_the_build_before(10000, true); a.takes_her_address(8); a.flood(40, 7, grace); }},
      {"the flood's devices come back a day after giving way, to pass for settled",
       [&](Attack& a) {
         settled(a);
         a.flood(13, 1, grace);
         a.flood(30, 7, grace);
         a.pass(day + std::chrono::seconds(hours(1)));
         a.flood_comes_back(grace);
         a.a_newcomer_still_enters();
         a.a_newcomer_still_enters();
       }},
      {"records full of settled ones: she keeps her place",
       [&](Attack& a) {
         settled(a);
         a.records_full_of_settled_ones();
         a.flood(13, 1, grace);
         a.user_writes_to_the_flood();
         a.flood(10, 7, grace);
         EXPECT_TRUE(a.alice_stored());
       },
       true,
       true},
      {"a colleague paired into a full table an hour before a steady flood keeps her pin in her record",
       [&](Attack& a) {
         a.flood(13, 1, grace);
         a.alice_pairs(Pairing::automatic, std::chrono::seconds(hours(1)));
         a.takes_her_address(7);
         a.flood(60, 7, grace);
       }},
      {"pushed out young, let in again each day between waves and restarts",
       [&](Attack& a) {
         a.flood(13, 1, grace);
         a.alice_pairs(Pairing::automatic, std::chrono::seconds(hours(1)));
         for (int wave = 0; wave < 3; ++wave) {
           a.flood(20, 7, grace);
           a.pass(day);
           a.restart();
           a.alice_comes_back();
         }
       }},
  };
  for (const Strategy& s : strategies) {
    SCOPED_TRACE(s.name);
    Attack attack;
    s.play(attack);
    attack.after_the_flood_stops(s.user_filled, s.records_full);
    attack.claims_her_id();
    attack.alice_comes_back(!s.user_filled);
  }
}

// The place changes hands in one transaction: a new row the store refuses
// leaves the peer that was to give way as it was, in the table and the list.
TEST(RegistrationFullTable, AnEntryTheStoreRefusesKeepsThePeerThatWasToGiveWay) {
  Device dev;
  model::Runtime& rt = *dev.rt;
  const model::Identity first = make_identity();
  store_peer(rt, first);
  store_dummy_rows(rt, static_cast<int>(identity::max_stored_peers) - 1, History::a_message);
  {
    auto db = rt.db.lock();
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_new_rows BEFORE INSERT ON peers BEGIN SELECT RAISE(ABORT,'full disk'); END")
                    .has_value());
  }
  const model::Identity newcomer = make_identity();
  const auto r = identity::register_authenticated(rt, public_of(newcomer), "10.9.9.9", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("full disk"));
  EXPECT_TRUE(dev.pin(first.device_id) == first.certificate) << "the peer lost its place for nothing";
  EXPECT_TRUE(rt.peer(first.device_id).has_value());
  EXPECT_FALSE(rt.peer(newcomer.device_id).has_value());
  EXPECT_EQ(stored_rows(rt), identity::max_stored_peers);
}

// ---- a host that mints identities ---------------------------------------------------------

// One fresh identity's automatic connection from `source`, with one request
// on it, as a host that mints an identity per connection makes them.
model::Status ping_from(const std::string& source, const model::Identity& minted, std::uint16_t port) {
  model::Identity own = minted;
  const identity::AutoHello hello{.version = 1, .identity = public_of(own), .port = 1};
  const std::string text = identity::to_text(hello);
  auto tls = auto_connect_by_hand(own, port, text, text, source);
  if (!tls) return std::unexpected(tls.error());
  return echo(*tls);
}

// A host minting a fresh identity for every connection, from several
// connections at once: unchecked, it fills the table for good, and a new
// device elsewhere is closed after TLS without a reply, after a restart too.
// The address must enter its share and no more, and devices elsewhere must
// still pair; once the table is full they take the place of the youngest
// unkept device once its grace is over. (A table that starts almost full of
// peers with history keeps the flood short.)
TEST(RegistrationFlood, AMintingHostLeavesRoomForDevicesElsewhereAcrossARestart) {
  constexpr int minters = 4;
  constexpr int each = 10;
  constexpr int with_history = static_cast<int>(identity::max_stored_peers) - 10;
  Device server;
  store_dummy_rows(*server.rt, with_history, History::a_message);
  auto served = std::make_unique<test::HandshakeServer>(*server.rt);
  // Several connections at once, as a host in a hurry makes them.
  std::mutex mutex;
  std::vector<model::Identity> paired;
  std::vector<std::thread> threads;
  for (int t = 0; t < minters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        const model::Identity minted = make_identity();
        if (!ping_from(loopback, minted, served->port())) continue;
        std::lock_guard lock(mutex);
        paired.push_back(minted);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(paired.size(), identity::max_new_devices_per_address);
  ASSERT_FALSE(paired.empty());
  EXPECT_EQ(stored_rows(*server.rt), with_history + static_cast<std::int64_t>(paired.size()));

  const auto pairs = [&](const std::string& source) {
    const model::Identity device = make_identity();
    const auto r = ping_from(source, device, served->port());
    EXPECT_TRUE(r.has_value()) << source << ": " << r.error();
    EXPECT_TRUE(server.pin(device.device_id) == device.certificate) << source << " is not pinned";
    return device.device_id;
  };
  pairs("127.0.0.2");
  // A minted device that was entered stays known.
  EXPECT_TRUE(ping_from(loopback, paired[0], served->port()).has_value());

  served.reset();
  server.restart();
  served = std::make_unique<test::HandshakeServer>(*server.rt);
  const std::string third = pairs("127.0.0.3");
  EXPECT_EQ(stored_rows(*server.rt), identity::max_stored_peers);
  {
    // Past the grace of the device that filled the table.
    auto registrations = server.rt->registrations.lock();
    (*registrations)->steady_clock = [] { return model::Clock::now() + identity::newcomer_grace; };
  }
  pairs("127.0.0.4");
  EXPECT_EQ(stored_rows(*server.rt), identity::max_stored_peers);
  EXPECT_FALSE(server.pin(third).has_value()) << "the youngest device kept its place";
  for (const model::Identity& minted : paired) EXPECT_TRUE(server.pin(minted.device_id).has_value());
}

TEST_F(Registration, RefusalsChangeNothing) {
  const model::Identity a = make_identity();
  ASSERT_TRUE(identity::register_authenticated(*dev_.rt, public_of(a, "first"), "10.0.0.1", 7).has_value());
  const int events = dev_.sink->count.load();
  const model::Identity fresh = make_identity();
  PublicIdentity bad_fingerprint = public_of(fresh);
  bad_fingerprint.fingerprint = std::string(64, '0');
  struct Case {
    const char* name;
    PublicIdentity identity;
    std::string host;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host name", public_of(fresh), "localhost", std::string(identity::bad_address_error)},
      {"leading zero", public_of(fresh), "192.168.01.2", std::string(identity::bad_address_error)},
      {"stored device, other certificate", public_of(make_identity(a.device_id), "second"), "10.0.0.2", changed},
      {"identity failing its checks", bad_fingerprint, "10.0.0.2", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity::register_authenticated(*dev_.rt, c.identity, c.host, 9).error(), c.error);
  }
  EXPECT_EQ(dev_.pins(), (std::map<std::string, Bytes>{{a.device_id, a.certificate}}));
  EXPECT_EQ(row(a.device_id)->name, "first");
  EXPECT_EQ(row(a.device_id)->host, "10.0.0.1");
  EXPECT_EQ(dev_.rt->peer(a.device_id)->displayName, "first");
  EXPECT_FALSE(dev_.rt->peer(fresh.device_id).has_value());
  EXPECT_EQ(dev_.sink->count.load(), events);
}

// A device id may come in four spellings and either case. Pins and the peer
// list are keyed by text, so a respelled id of a paired device taken as a
// new one would have its own certificate pinned by trust on first use, and
// the list would show two trusted entries with one name and one UUID.
TEST_F(Registration, AnotherSpellingOfAStoredIdIsThatDevice) {
  const model::Identity a = make_identity();
  ASSERT_EQ(identity::register_authenticated(*dev_.rt, public_of(a, "desk"), "10.0.0.1", 7).value(), a.device_id);
  const int events = dev_.sink->count.load();
  const std::vector<std::string> respellings = {upper(a.device_id), "{" + a.device_id + "}",
                                                "urn:uuid:" + upper(a.device_id)};
  for (const std::string& spelling : respellings) {
    SCOPED_TRACE(spelling);
    // Another certificate: refused as a changed one, the pin untouched.
    const model::Identity impostor = make_identity(spelling);
    EXPECT_EQ(identity::check_pin(*dev_.rt, public_of(impostor, "desk")).error(), changed);
    EXPECT_EQ(identity::register_authenticated(*dev_.rt, public_of(impostor, "desk"), "10.0.0.2", 8).error(), changed);
    EXPECT_EQ(dev_.pins(), (std::map<std::string, Bytes>{{a.device_id, a.certificate}}));
    EXPECT_EQ(dev_.rt->peers.lock()->size(), 1u);
    EXPECT_EQ(dev_.sink->count.load(), events);
  }
  // The same certificate: the same device, kept under its stored spelling.
  model::Identity respelled = a;
  respelled.device_id = upper(a.device_id);
  EXPECT_TRUE(identity::check_pin(*dev_.rt, public_of(respelled)).has_value());
  ASSERT_EQ(identity::register_authenticated(*dev_.rt, public_of(respelled, "renamed"), "10.0.0.1", 7).value(),
            a.device_id);
  EXPECT_EQ(dev_.pins(), (std::map<std::string, Bytes>{{a.device_id, a.certificate}}));
  EXPECT_EQ(row(a.device_id)->name, "renamed");
  ASSERT_EQ(dev_.rt->peers.lock()->size(), 1u);
  EXPECT_EQ(dev_.rt->peer(a.device_id)->deviceId, a.device_id);
  EXPECT_EQ(dev_.rt->peer(a.device_id)->displayName, "renamed");
}

TEST_F(Registration, ADiscoveredDeviceIsPinnedUnderItsListedSpelling) {
  const model::Identity b = make_identity();
  model::Peer seen;
  seen.deviceId = b.device_id;
  seen.displayName = "seen";
  seen.host = "10.0.0.3";
  seen.port = 9;
  dev_.rt->peers.lock()->emplace(b.device_id, seen);
  model::Identity respelled = b;
  respelled.device_id = "{" + upper(b.device_id) + "}";
  ASSERT_EQ(identity::register_authenticated(*dev_.rt, public_of(respelled, "paired"), "10.0.0.3", 9).value(),
            b.device_id);
  EXPECT_EQ(dev_.pins(), (std::map<std::string, Bytes>{{b.device_id, b.certificate}}));
  ASSERT_EQ(dev_.rt->peers.lock()->size(), 1u);
  EXPECT_TRUE(dev_.rt->peer(b.device_id)->trusted);
}

// An old store may hold one UUID under two spellings; nothing merges them,
// and each stays the device it was.
TEST_F(Registration, TwoStoredSpellingsOfOneUuidAreKept) {
  const model::Identity a = make_identity();
  const model::Identity twin = make_identity(upper(a.device_id));
  {
    auto db = dev_.rt->db.lock();
    for (const model::Identity* id : {&a, &twin}) {
      auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'n','10.0.0.1',1,?2)");
      stmt->bind(1, id->device_id).bind(2, id->certificate);
      ASSERT_TRUE(stmt->run().has_value());
    }
  }
  for (const model::Identity* id : {&a, &twin}) {
    model::Peer listed;
    listed.deviceId = id->device_id;
    listed.trusted = true;
    dev_.rt->peers.lock()->emplace(id->device_id, listed);
  }
  for (const model::Identity* id : {&a, &twin}) {
    EXPECT_EQ(identity::register_authenticated(*dev_.rt, public_of(*id), "10.0.0.1", 1).value(), id->device_id);
  }
  EXPECT_EQ(dev_.pins().size(), 2u);
  EXPECT_EQ(dev_.rt->peers.lock()->size(), 2u);
}

TEST(RegistrationEndpoint, Table) {
  struct Old {
    std::string host;
    std::uint16_t port;
    bool trusted;
    std::uint64_t age;  // seconds since last seen
  };
  struct Case {
    const char* name;
    std::optional<Old> old;
    std::string host;
    std::uint16_t port;
    std::string want_host;
    std::uint16_t want_port;
    bool keeps_last_seen;
  };
  const std::vector<Case> cases = {
      {"new device", std::nullopt, "10.0.0.7", 2000, "10.0.0.7", 2000, false},
      {"fresh trusted endpoint stays", Old{"192.168.1.5", 1000, true, 30}, "10.0.0.7", 2000, "192.168.1.5", 1000, true},
      {"stale trusted endpoint moves", Old{"192.168.1.5", 1000, true, 120}, "10.0.0.7", 2000, "10.0.0.7", 2000, false},
      {"fresh endpoint yields to a better address", Old{"127.0.0.1", 1000, true, 30}, "192.168.1.9", 2000,
       "192.168.1.9", 2000, false},
      {"same host, new port", Old{"192.168.1.5", 1000, true, 30}, "192.168.1.5", 2000, "192.168.1.5", 2000, false},
      {"same endpoint", Old{"192.168.1.5", 1000, true, 30}, "192.168.1.5", 1000, "192.168.1.5", 1000, false},
      {"untrusted entry takes the given endpoint", Old{"192.168.1.5", 1000, false, 30}, "10.0.0.7", 2000, "10.0.0.7",
       2000, false},
  };
  const model::Identity peer = make_identity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev;
    const std::uint64_t now = model::now();
    std::optional<model::Peer> before;
    if (c.old) {
      model::Peer p;
      p.deviceId = peer.device_id;
      p.displayName = "old name";
      p.host = c.old->host;
      p.port = c.old->port;
      p.trusted = c.old->trusted;
      p.latencyMs = 4.5;
      p.lastSeen = now - c.old->age;
      p.unread = 3;
      before = p;
      dev.rt->peers.lock()->emplace(p.deviceId, p);
      if (p.trusted) {
        auto db = dev.rt->db.lock();
        auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'old name',?2,?3,?4)");
        stmt->bind(1, p.deviceId).bind(2, p.host).bind(3, std::int64_t{p.port}).bind(4, peer.certificate);
        ASSERT_TRUE(stmt->run().has_value());
      }
    }
    PublicIdentity id = public_of(peer, "new name");
    id.presence = model::Presence::busy;
    ASSERT_TRUE(identity::register_authenticated(*dev.rt, id, c.host, c.port).has_value());
    const std::uint64_t after = model::now();

    const model::Peer entry = dev.rt->peer(peer.device_id).value();
    EXPECT_EQ(entry.host, c.want_host);
    EXPECT_EQ(entry.port, c.want_port);
    EXPECT_TRUE(entry.trusted);
    EXPECT_EQ(entry.displayName, "new name");
    EXPECT_EQ(entry.presence, model::Presence::busy);
    if (c.keeps_last_seen) {
      EXPECT_EQ(entry.lastSeen, before->lastSeen);
    } else {
      EXPECT_GE(entry.lastSeen, now);
      EXPECT_LE(entry.lastSeen, after);
    }
    const bool same_endpoint = before && before->host == entry.host && before->port == entry.port;
    EXPECT_EQ(entry.latencyMs, same_endpoint ? std::optional<double>(4.5) : std::nullopt);
    EXPECT_EQ(entry.unread, before ? 3u : 0u);

    auto db = dev.rt->db.lock();
    auto stmt = db->prepare("SELECT name,host,port,certificate FROM peers WHERE id=?1");
    stmt->bind(1, peer.device_id);
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->text(0).value(), "new name");
    EXPECT_EQ(stmt->text(1).value(), c.want_host);
    EXPECT_EQ(stmt->integer(2).value(), c.want_port);
    EXPECT_EQ(stmt->blob(3).value(), peer.certificate);
    db.unlock();
    EXPECT_EQ(dev.sink->count.load(), 1);
  }
}

// ---- client side without a peer ----------------------------------------------------------

TEST(IdentitySocket, RefusesBadEndpointsBeforeConnecting) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"192.168.001.5", 1, identity::host_not_ipv4_error},
      {"localhost", 1, identity::host_not_ipv4_error},
      {"", 1, identity::host_not_ipv4_error},
      {"127.0.0.1 ", 1, identity::host_not_ipv4_error},
      {"localhost", 0, identity::host_not_ipv4_error},
      {"127.0.0.1", 0, identity::port_zero_error},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity::socket(c.host, c.port).error(), c.error) << c.host << ':' << c.port;
    EXPECT_EQ(identity::inspect(c.host, c.port).error(), c.error) << c.host << ':' << c.port;
  }
}

TEST(IdentitySocket, PreparedForPeersAndRefusedConnectionsReportTheSystemText) {
  std::uint16_t port = 0;
  util::UniqueFd listener = test::listen_loopback(port);
  auto fd = identity::socket(loopback, port);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  int value = 0;
  socklen_t size = sizeof value;
  ASSERT_EQ(::getsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_NE(value, 0);
  timeval timeout{};
  size = sizeof timeout;
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
  EXPECT_EQ(timeout.tv_sec, 10);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);

  listener.reset();
  EXPECT_EQ(identity::socket(loopback, port).error(), model::err(ECONNREFUSED));
}

// ---- the trust table -----------------------------------------------------------------------

TEST(IdentityTrust, Table) {
  Device server(std::nullopt, "server");
  test::HandshakeServer served(*server.rt);
  Device client(std::nullopt, "client");
  // The same device after its identity was made anew: same id, new certificate.
  Device renewed(make_identity(client.id()), "client");
  Device third(std::nullopt, "third");
  // A device whose certificate names another server name.
  Device misnamed(make_identity(model::id(), "someone-else.invalid"), "misnamed");
  test::HandshakeServer misnamed_served(*misnamed.rt);

  const auto differing_tls_hello = [&]() -> model::Status {
    identity::AutoHello hello = identity::hello(*third.rt);
    const std::string plain = identity::to_text(hello);
    hello.identity.presence = model::Presence::busy;
    auto stream = auto_connect_by_hand(third.rt->identity, served.port(), plain, identity::to_text(hello));
    if (!stream) return std::unexpected(stream.error());
    return {};
  };

  struct Row {
    const char* name;
    std::function<model::Status()> attempt;
    test::HandshakeServer* at;
    // Accepted when empty; otherwise a part of the client's error and the server's.
    std::optional<std::string> client_error;
    std::optional<std::string> server_error;
  };
  const std::vector<Row> rows = {
      {"unknown device", [&] { return connect_and_echo(client, server.peer_at(served.port())); }, &served, std::nullopt,
       std::nullopt},
      {"known device, same certificate", [&] { return connect_and_echo(client, server.peer_at(served.port())); },
       &served, std::nullopt, std::nullopt},
      {"known device, new certificate", [&] { return connect_and_echo(renewed, server.peer_at(served.port())); },
       &served, changed, changed},
      {"TLS hello differs from the plain one", differing_tls_hello, &served, std::string(protocol::end_of_stream_error),
       std::string(identity::tls_hello_mismatch_error)},
      {"wrong host name", [&] { return connect_and_echo(client, misnamed.peer_at(misnamed_served.port())); },
       &misnamed_served, "hostname mismatch", std::string("")},
  };
  const std::vector<const Device*> devices = {&server, &client, &renewed, &third, &misnamed};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::map<std::string, Bytes>> pins_before;
    for (const Device* d : devices) pins_before.push_back(d->pins());
    row.at->clear();

    const auto result = row.attempt();
    // The probe, then the connection that carries the handshake.
    const auto outcomes = row.at->wait_for(2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].outcome, "probe");
    const auto& handshake = outcomes[1].outcome;
    if (!row.client_error) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(handshake, client.id());
      EXPECT_TRUE(outcomes[1].no_delay);
      EXPECT_EQ(server.pin(client.id()), client.cert());
      EXPECT_EQ(client.pin(server.id()), server.cert());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr(*row.client_error));
    ASSERT_FALSE(handshake.has_value());
    EXPECT_THAT(handshake.error(), HasSubstr(*row.server_error));
    for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i]->pins(), pins_before[i]) << i;
  }
  // Nothing but the two accepted connections registered anyone.
  EXPECT_EQ(server.pins().size(), 1u);
  EXPECT_EQ(misnamed.pins().size(), 0u);
  EXPECT_EQ(client.pins().size(), 1u);
}

// The attack on both ends of the automatic connection: an impostor that
// announces a paired device's id in upper case with its own certificate.
TEST(IdentityTrust, RespelledIdOfAPairedDevicePairsNoOtherCertificate) {
  Device victim(std::nullopt, "victim");
  test::HandshakeServer victim_served(*victim.rt);
  Device desk(std::nullopt, "desk");
  ASSERT_TRUE(connect_and_echo(desk, victim.peer_at(victim_served.port())).has_value());
  const std::map<std::string, Bytes> pinned = victim.pins();
  ASSERT_EQ(pinned, (std::map<std::string, Bytes>{{desk.id(), desk.cert()}}));

  // As a client of the victim.
  Device impostor(make_identity(upper(desk.id())), "desk");
  victim_served.clear();
  EXPECT_EQ(connect_and_echo(impostor, victim.peer_at(victim_served.port())).error(), changed);
  auto outcomes = victim_served.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].outcome.error(), changed);

  // As the server the victim dials, at the paired device's id.
  test::HandshakeServer impostor_served(*impostor.rt);
  model::Peer dialled = desk.peer_at(impostor_served.port());
  EXPECT_EQ(identity::connect(*victim.rt, dialled).error(), changed);

  EXPECT_EQ(victim.pins(), pinned);
  ASSERT_EQ(victim.rt->peers.lock()->size(), 1u);
  EXPECT_EQ(victim.rt->peer(desk.id())->displayName, "desk");

  // The paired device itself with its id respelled is the same device.
  model::Identity respelled = desk.rt->identity;
  respelled.device_id = upper(respelled.device_id);
  Device same(respelled, "desk");
  victim_served.clear();
  ASSERT_TRUE(connect_and_echo(same, victim.peer_at(victim_served.port())).has_value());
  outcomes = victim_served.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].outcome, desk.id()) << "not the stored spelling";
  EXPECT_EQ(victim.pins(), pinned);
  EXPECT_EQ(victim.rt->peers.lock()->size(), 1u);
}

// ---- client side against scripted servers -----------------------------------------------------

TEST(IdentityConnect, RefusalTexts) {
  Device client;
  const model::Identity server = make_identity();
  const std::string error_line = std::string(identity::auto_tls_error_line) + "\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const std::string no_auto = std::string(identity::no_auto_connection_error);
  const std::vector<Case> cases = {
      {"the server's reason", error_line + frame(R"({"error":"自動接続は同じネットワークの端末から利用できます"})"),
       std::string(identity::other_network_error)},
      {"an empty reason", error_line + frame(R"({"error":""})"), no_auto},
      {"a reason that is no text", error_line + frame(R"({"error":5})"), no_auto},
      {"a value that is no object", error_line + frame("[1]"), no_auto},
      {"an object without a reason", error_line + frame(R"({"reason":"x"})"), no_auto},
      {"any other line", "HELLO\n" + frame(R"({"error":"x"})"), "x"},
      {"the OK line with a carriage return", std::string(identity::auto_tls_ok_line) + "\r\n" + frame("{}"), no_auto},
      {"a refusal frame over the handshake limit", error_line + frame(std::string(16385, ' ')),
       std::string(protocol::bad_frame_size_error)},
      {"the server closes instead", "", std::string(protocol::end_of_stream_error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer scripted({answer_probe(public_of(server)), answer_hello(c.answer)});
    model::Peer peer;
    peer.deviceId = server.device_id;
    peer.host = loopback;
    peer.port = scripted.port();
    EXPECT_EQ(identity::connect(*client.rt, peer).error(), c.error);
  }
  EXPECT_TRUE(client.pins().empty());
  EXPECT_EQ(client.sink->count.load(), 0);
}

TEST(IdentityConnect, TlsWithAnotherCertificateThanTheProbedOneFails) {
  Device client;
  const model::Identity probed = make_identity();
  const model::Identity other = make_identity(probed.device_id);
  const auto serve_with_other = [&](util::UniqueFd& fd) {
    protocol::FdStream s(fd.get());
    (void)protocol::line(s);
    auto hello_body = protocol::read_body(s, protocol::handshake_frame_bytes);
    auto hello = identity::read_hello(util::json::parse(*hello_body).value()).value();
    (void)protocol::write_line(s, identity::auto_tls_ok_line);
    auto store = util::tls::anchors(std::span(&hello.identity.certificate, 1));
    auto context = util::tls::context({other.certificate, other.key}, util::tls::Role::server);
    (void)util::tls::TlsStream::accept(std::move(fd), **context, std::move(*store));
  };
  ScriptedServer scripted({answer_probe(public_of(probed)), serve_with_other});
  model::Peer peer;
  peer.deviceId = probed.device_id;
  peer.host = loopback;
  peer.port = scripted.port();
  const auto r = identity::connect(*client.rt, peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("certificate verify failed"));
  EXPECT_TRUE(client.pins().empty());
}

TEST(IdentityConnect, ProbeFailuresOpenNoSecondConnection) {
  Device server;
  test::HandshakeServer served(*server.rt);
  Device client;
  {
    auto db = client.rt->db.lock();
    auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'n','127.0.0.1',1,x'0102')");
    stmt->bind(1, server.id());
    ASSERT_TRUE(stmt->run().has_value());
  }
  model::Peer someone_else = server.peer_at(served.port());
  someone_else.deviceId = model::id();
  struct Case {
    const char* name;
    model::Peer peer;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"another device answers at the endpoint", someone_else, identity::other_device_error},
      {"the stored certificate differs from the probed one", server.peer_at(served.port()),
       identity::changed_identity_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served.clear();
    EXPECT_EQ(identity::connect(*client.rt, c.peer).error(), c.error);
    // The probe's record may trail the client's return; a second connection
    // would have been accepted by then, and gets a short while to show.
    (void)served.wait_for(1);
    const auto outcomes = served.wait_for(2, 300ms);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, "probe");
  }
  EXPECT_TRUE(server.pins().empty());
}

// ---- server side ------------------------------------------------------------------------------

TEST(IdentityAcceptAuto, PortZeroHelloIsRefusedWithTheReasonInTheRefusalFrame) {
  Device server;
  test::HandshakeServer served(*server.rt);
  Device client;
  client.rt->settings.lock()->port = 0;
  EXPECT_EQ(identity::connect(*client.rt, server.peer_at(served.port())).error(), invalid);
  const auto outcomes = served.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].outcome.error(), invalid);
  EXPECT_TRUE(server.pins().empty());
  EXPECT_TRUE(client.pins().empty());
}

TEST(IdentityAcceptAuto, OversizedPlainHelloGetsNoAnswer) {
  Device server;
  test::HandshakeServer served(*server.rt);
  auto fd = identity::socket(loopback, served.port());
  ASSERT_TRUE(fd.has_value()) << fd.error();
  const std::string request = std::string(identity::auto_tls_line) + "\n" + frame(std::string(16385, ' '));
  ASSERT_TRUE(protocol::FdStream(fd->get()).write_all(as_bytes(request)).has_value());
  EXPECT_EQ(read_to_end(fd->get()), "");
  EXPECT_EQ(served.wait_for(1)[0].outcome.error(), protocol::bad_frame_size_error);
}

// Built once: a settings change between the plain copy and the copy inside
// TLS must not make the two differ (the server would refuse the connection).
TEST(IdentityConnect, HelloIsBuiltOnceAcrossASettingsChange) {
  Device server;
  test::HandshakeServer served(*server.rt);
  Device client(std::nullopt, "before");
  model::Result<util::tls::TlsStream> result = std::unexpected(std::string("not run"));
  {
    // The server stops at its pin check, after it has read the plain hello.
    auto held = server.rt->db.lock();
    std::thread connecting([&] { result = identity::connect(*client.rt, server.peer_at(served.port())); });
    // The probe's line, then the handshake's: the client built its hello
    // before it sent that line, and waits for the server's answer to it.
    EXPECT_TRUE(served.wait_for_lines(2));
    client.rt->settings.lock()->displayName = "after";
    held.unlock();
    connecting.join();
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(echo(*result).has_value());
  EXPECT_EQ(server.rt->peer(client.id())->displayName, "before");
}

// ---- failures inside TLS --------------------------------------------------------------------

// Both ends of a TLS connection over loopback between two devices, each
// presenting its own certificate and trusting the other's: where connect and
// accept_auto stand when their hellos begin.
struct TlsPair {
  util::tls::TlsStream client;
  util::tls::TlsStream server;
};

TlsPair tls_pair(const Device& client, const Device& server) {
  std::uint16_t port = 0;
  const util::UniqueFd listener = test::listen_loopback(port);
  auto client_fd = identity::socket(loopback, port);
  if (!client_fd) throw std::runtime_error(client_fd.error());
  util::UniqueFd server_fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server_fd) throw std::runtime_error("accept: " + model::err(errno));
  if (auto p = protocol::prepare_socket(server_fd.get(), identity::io_timeout, identity::io_timeout); !p) {
    throw std::runtime_error(p.error());
  }
  auto trust = util::tls::anchors(std::span(&client.cert(), 1));
  if (!trust) throw std::runtime_error(trust.error());
  auto context = util::tls::context({server.cert(), server.rt->identity.key}, util::tls::Role::server);
  if (!context) throw std::runtime_error(context.error());
  model::Result<util::tls::TlsStream> accepted = std::unexpected(std::string("not run"));
  std::thread accepting(
      [&] { accepted = util::tls::TlsStream::accept(std::move(server_fd), **context, std::move(*trust)); });
  auto connected = tls_connect(std::move(*client_fd), client.rt->identity, server.cert());
  accepting.join();
  if (!connected) throw std::runtime_error(connected.error());
  if (!accepted) throw std::runtime_error(accepted.error());
  return {std::move(*connected), std::move(*accepted)};
}

enum class Side : std::uint8_t { client, server };

// One run of both sides' hellos, one of them through a stream that fails its
// operation `fail_at`.
struct HelloRun {
  model::Status client;
  model::Result<std::string> server;
  std::optional<test::FailingStream::Operation> failed;
  std::size_t operations = 0;
};

HelloRun run_hellos(Device& client, Device& server, Side failing, std::size_t fail_at) {
  TlsPair pair = tls_pair(client, server);
  const model::Peer dialled = server.peer_at(server.rt->settings.lock()->port);
  const PublicIdentity probed = identity::public_identity(*server.rt);
  const identity::AutoHello plain_hello = identity::hello(*client.rt);
  const std::string own_hello = identity::to_text(plain_hello);

  HelloRun run{.client = {}, .server = std::string(), .failed = std::nullopt};
  const auto client_side = [&](util::Stream& stream) {
    run.client = identity::client_hellos(*client.rt, stream, dialled, probed, own_hello);
  };
  const auto server_side = [&](util::Stream& stream) {
    run.server = identity::server_hellos(*server.rt, stream, pair.server.fd(), plain_hello);
  };
  util::tls::TlsStream& failing_tls = failing == Side::client ? pair.client : pair.server;
  util::tls::TlsStream& other_tls = failing == Side::client ? pair.server : pair.client;
  std::thread other([&] { failing == Side::client ? server_side(other_tls) : client_side(other_tls); });
  test::FailingStream stream(failing_tls, fail_at);
  failing == Side::client ? client_side(stream) : server_side(stream);
  // The other side reads the end of the stream where it still waits for
  // bytes; what it sends still arrives, so that its outcome does not depend on
  // which side gets there first.
  ::shutdown(failing_tls.fd(), SHUT_WR);
  other.join();
  run.failed = stream.failed();
  run.operations = stream.operations();
  return run;
}

// What a device's records show of `other` after a run: "none", the "whole"
// registration (pin, trusted entry, "state-changed"), or a "part" of it.
std::string registration(const Device& device, const Device& other) {
  const std::optional<Bytes> pin = device.pin(other.id());
  const auto entry = device.rt->peer(other.id());
  const bool told = device.sink->count > 0;
  if (!pin && !entry && !told) return "none";
  if (pin == other.cert() && entry && entry->trusted && told) return "whole";
  return "part";
}

// Beyond anything the hellos read and write, so that a run that never
// passes fails the test instead of looping.
constexpr std::size_t max_failing_runs = 16;

// Each read and write of one side's hellos fails once, in turn, until a run
// passes: every failing run ends in that failure's text, the other side ends
// too, and neither device is left with a part of a registration.
TEST(IdentityHellos, EachReadAndWriteFailsInTurnUntilTheHellosPass) {
  using Op = test::FailingStream::Operation;
  struct Failure {
    Op failed;
    bool other_passes;
    const char* failing_leaves;
    const char* other_leaves;
  };
  struct Case {
    const char* name;
    Side failing;
    std::vector<Failure> failures;
  };
  const Case cases[] = {
      {"client",
       Side::client,
       {
           // Its hello never leaves: the server reads the end of the stream.
           {Op::write, false, "none", "none"},
           // The header, then the body of the server's hello: the server has
           // registered the client and sent its hello by then.
           {Op::read, true, "none", "whole"},
           {Op::read, true, "none", "whole"},
       }},
      {"server",
       Side::server,
       {
           {Op::read, false, "none", "none"},
           {Op::read, false, "none", "none"},
           // Its own hello, sent after it registered the client.
           {Op::write, false, "whole", "none"},
       }},
  };
  const model::Identity client_identity = make_identity();
  const model::Identity server_identity = make_identity();
  for (const Case& c : cases) {
    std::size_t passed_at = max_failing_runs;
    for (std::size_t n = 0; n < max_failing_runs && passed_at == max_failing_runs; ++n) {
      SCOPED_TRACE(std::string(c.name) + " failing at " + std::to_string(n));
      Device client(client_identity, "client");
      Device server(server_identity, "server");
      const HelloRun run = run_hellos(client, server, c.failing, n);
      Device& failing = c.failing == Side::client ? client : server;
      Device& other = c.failing == Side::client ? server : client;
      const model::Status server_status = run.server ? model::Status() : std::unexpected(run.server.error());
      const model::Status& failing_status = c.failing == Side::client ? run.client : server_status;
      const model::Status& other_status = c.failing == Side::client ? server_status : run.client;
      if (!run.failed) {
        EXPECT_TRUE(failing_status.has_value()) << failing_status.error();
        EXPECT_TRUE(other_status.has_value()) << other_status.error();
        EXPECT_EQ(registration(client, server), "whole");
        EXPECT_EQ(registration(server, client), "whole");
        // The passing run asked for exactly the operations the failing runs failed.
        EXPECT_EQ(run.operations, n);
        passed_at = n;
        continue;
      }
      ASSERT_FALSE(failing_status.has_value());
      EXPECT_EQ(failing_status.error(), test::injected_error);
      ASSERT_LT(n, c.failures.size()) << "more reads and writes than expected";
      const Failure& expected = c.failures[n];
      EXPECT_EQ(*run.failed, expected.failed);
      EXPECT_EQ(other_status.has_value(), expected.other_passes);
      EXPECT_EQ(registration(failing, other), expected.failing_leaves);
      EXPECT_EQ(registration(other, failing), expected.other_leaves);
    }
    EXPECT_EQ(passed_at, c.failures.size()) << c.name;
  }
}

// ---- the pinned path --------------------------------------------------------------------------

TEST(IdentityAccept, EmptyPeersTableWritesNothing) {
  Device server;
  test::HandshakeServer served(*server.rt);
  auto fd = identity::socket(loopback, served.port());
  ASSERT_TRUE(fd.has_value()) << fd.error();
  protocol::FdStream plain(fd->get());
  ASSERT_TRUE(protocol::write_line(plain, identity::tls_line).has_value());
  EXPECT_EQ(read_to_end(fd->get()), "");
  EXPECT_EQ(served.wait_for(1)[0].outcome.error(), identity::not_ready_error);
}

TEST(IdentityAccept, AdmitsEveryStoredPeer) {
  for (const int stored : {1, 2, 50}) {
    SCOPED_TRACE(std::to_string(stored) + " stored peers");
    Device server;
    test::HandshakeServer served(*server.rt);
    std::vector<model::Identity> peers;
    for (int i = 0; i < stored; ++i) {
      peers.push_back(make_identity());
      // Each from an address of its own: one address enters only a few new devices.
      ASSERT_TRUE(
          identity::register_authenticated(*server.rt, public_of(peers.back()), nth_address(i), 1).has_value());
    }
    for (const model::Identity& peer : peers) {
      const auto r = pinned_exchange(peer, server.cert(), served.port());
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    const auto outcomes = served.wait_for(peers.size());
    ASSERT_EQ(outcomes.size(), peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(outcomes[i].outcome, peers[i].device_id);

    // A device that is not stored fails in the handshake.
    served.clear();
    EXPECT_FALSE(pinned_exchange(make_identity(), server.cert(), served.port()).has_value());
    const auto stranger = served.wait_for(1);
    ASSERT_EQ(stranger.size(), 1u);
    EXPECT_FALSE(stranger[0].outcome.has_value());
  }
}

// The trust store is shared between pinned handshakes but follows every
// change of the stored certificates at once: verification stays as strict.
TEST(IdentityAccept, TrustFollowsTheStoredCertificates) {
  Device server;
  test::HandshakeServer served(*server.rt);
  const model::Identity a = make_identity();
  const model::Identity b = make_identity();
  ASSERT_TRUE(identity::register_authenticated(*server.rt, public_of(a), loopback, 1).has_value());
  const auto outcome = [&](const model::Identity& client) {
    served.clear();
    (void)pinned_exchange(client, server.cert(), served.port());
    const auto done = served.wait_for(1);
    return done.empty() ? model::Result<std::string>(std::unexpected(std::string("not served"))) : done[0].outcome;
  };
  EXPECT_EQ(outcome(a), a.device_id);
  EXPECT_EQ(outcome(a), a.device_id);
  // Not stored yet: refused in the handshake.
  EXPECT_FALSE(outcome(b).has_value());
  ASSERT_TRUE(identity::register_authenticated(*server.rt, public_of(b), loopback, 1).has_value());
  EXPECT_EQ(outcome(b), b.device_id);

  // A row removed behind the program's back: no longer trusted by the
  // handshake itself (not merely unknown to the lookup after it).
  {
    auto db = server.rt->db.lock();
    auto stmt = db->prepare("DELETE FROM peers WHERE id=?1");
    stmt->bind(1, a.device_id);
    ASSERT_TRUE(stmt->run().has_value());
  }
  const auto removed = outcome(a);
  ASSERT_FALSE(removed.has_value());
  EXPECT_NE(removed.error(), identity::unregistered_error);
  EXPECT_EQ(outcome(b), b.device_id);

  // One unusable stored certificate fails every pinned connection, with the
  // library's text, until it is gone.
  {
    auto db = server.rt->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO peers(id,name,host,port,certificate) VALUES('broken','n','10.0.0.1',1,x'0102')").has_value());
  }
  const auto broken = outcome(b);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), HasSubstr("invalid certificate"));
  {
    auto db = server.rt->db.lock();
    ASSERT_TRUE(db->exec("DELETE FROM peers WHERE id='broken'").has_value());
  }
  EXPECT_EQ(outcome(b), b.device_id);

  // Changes elsewhere in the store keep the trust as it is.
  const model::Message note{model::id(), b.device_id, false, "hi", 1, "delivered", 0};
  ASSERT_TRUE(storage::save_message(*server.rt, note).has_value());
  EXPECT_EQ(outcome(b), b.device_id);
}

// A server with `stored` peers, each with a certificate of its own.
std::unique_ptr<Device> device_storing(int stored) {
  auto server = std::make_unique<Device>();
  auto db = server->rt->db.lock();
  EXPECT_TRUE(db->exec("BEGIN").has_value());
  for (int i = 0; i < stored; ++i) {
    const model::Identity peer = make_identity();
    auto stmt = db->prepare("INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'n','10.0.0.1',1,?2)");
    stmt->bind(1, peer.device_id).bind(2, peer.certificate);
    EXPECT_TRUE(stmt->run().has_value());
  }
  EXPECT_TRUE(db->exec("COMMIT").has_value());
  return server;
}

// The CPU time of the pinned path's server side for one client that closes
// instead of authenticating.
std::chrono::nanoseconds unauthenticated_pinned_cost(model::Runtime& rt, const util::UniqueFd& listener,
                                                     std::uint16_t port) {
  util::UniqueFd client = identity::socket(loopback, port).value();
  util::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  client.reset();
  const auto before = test::thread_cpu();
  const auto r = identity::accept(rt, std::move(accepted), util::Deadline::within(5s, identity::io_timeout));
  const auto cost = test::thread_cpu() - before;
  EXPECT_FALSE(r.has_value());
  return cost;
}

std::chrono::nanoseconds median(std::vector<std::chrono::nanoseconds> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// A pinned connection trusts every stored certificate, before anything is
// authenticated. Catches a trust store built anew for each connection: with
// a full table, a client that sends the line and closes would cost the
// server far more than with one stored peer. The store is built once per
// change of the stored certificates.
TEST(IdentityAccept, UnauthenticatedConnectionCostsTheSameWithAThousandStoredPeers) {
  const auto one = device_storing(1);
  const auto thousand = device_storing(static_cast<int>(identity::max_stored_peers));
  std::uint16_t port = 0;
  const util::UniqueFd listener = test::listen_loopback(port);
  // The first connection of each builds its store.
  (void)unauthenticated_pinned_cost(*one->rt, listener, port);
  (void)unauthenticated_pinned_cost(*thousand->rt, listener, port);
  // Taken in turns, so that a change of the machine's load meets both alike.
  std::vector<std::chrono::nanoseconds> with_one, with_thousand;
  for (int i = 0; i < 101; ++i) {
    with_one.push_back(unauthenticated_pinned_cost(*one->rt, listener, port));
    with_thousand.push_back(unauthenticated_pinned_cost(*thousand->rt, listener, port));
  }
  const auto cost_one = median(with_one);
  const auto cost_thousand = median(with_thousand);
  RecordProperty("cpu_us_one_peer", std::to_string(cost_one.count() / 1000));
  RecordProperty("cpu_us_thousand_peers", std::to_string(cost_thousand.count() / 1000));
  EXPECT_LE(cost_thousand, 2 * cost_one) << "one stored peer: " << cost_one.count() / 1000
                                         << " us, a thousand: " << cost_thousand.count() / 1000 << " us";
}

// ---- the overall deadline of a served connection ------------------------------------------------

// The per-call time-out shrinks to what is left, and nothing is waited for
// once nothing is left.
TEST(IdentityDeadline, SilentPeerTimesOutAtTheDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  util::UniqueFd ours(pair[0]);
  util::UniqueFd theirs(pair[1]);
  ASSERT_TRUE(protocol::set_timeouts(ours.get(), identity::io_timeout, identity::io_timeout).has_value());
  std::uint8_t byte = 0;
  for (const auto budget : {300ms, 0ms}) {
    SCOPED_TRACE(std::to_string(budget.count()) + " ms");
    // Taken first: the deadline runs from its making, not from the read.
    const auto started = std::chrono::steady_clock::now();
    const util::Deadline deadline = util::Deadline::within(budget, identity::io_timeout);
    util::DeadlineStream stream(ours.get(), deadline);
    EXPECT_EQ(stream.read_some({&byte, 1}).error(), util::timeout_error());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, budget);
    EXPECT_LT(elapsed, budget + 500ms);
  }
}

// A client that sends one byte at a time, never letting a 10 s time-out run
// out, is cut off at the connection's deadline whatever step it is in.
TEST(IdentityDeadline, TricklingClientIsCutOffAtTheDeadline) {
  constexpr auto deadline = 2000ms;
  constexpr auto trickle = 700ms;
  Device server;
  test::HandshakeServer served(*server.rt, deadline);
  Device client;
  const std::string hello = identity::to_text(identity::hello(*client.rt));

  struct Case {
    const char* name;
    // Opens the connection and gets it to the step under test; the stream to trickle on.
    std::function<std::unique_ptr<protocol::Stream>(std::unique_ptr<util::UniqueFd>&)> open;
    // Bytes that never complete what the server waits for.
    std::vector<std::uint8_t> trickled;
  };
  // A frame header for 256 bytes, then a few of them.
  const std::vector<std::uint8_t> frame_start = {0x00, 0x00, 0x01, 0x00, '{', '"', 'a', '"', ':', ' ', ' '};
  // A TLS record header for 512 bytes, then a few of them.
  const std::vector<std::uint8_t> record_start = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  const auto plain_socket = [&](std::unique_ptr<util::UniqueFd>& fd, const std::string& first) {
    fd = std::make_unique<util::UniqueFd>(identity::socket(loopback, served.port()).value());
    auto stream = std::make_unique<protocol::FdStream>(fd->get());
    EXPECT_TRUE(stream->write_all(as_bytes(first)).has_value());
    return stream;
  };
  const std::vector<Case> cases = {
      {"plain hello",
       [&](std::unique_ptr<util::UniqueFd>& fd) -> std::unique_ptr<protocol::Stream> {
         return plain_socket(fd, std::string(identity::auto_tls_line) + "\n");
       },
       frame_start},
      {"TLS handshake",
       [&](std::unique_ptr<util::UniqueFd>& fd) -> std::unique_ptr<protocol::Stream> {
         auto stream = plain_socket(fd, std::string(identity::auto_tls_line) + "\n" + frame(hello));
         EXPECT_EQ(protocol::line(*stream).value_or("?"), identity::auto_tls_ok_line);
         return stream;
       },
       record_start},
      {"request envelope",
       [&](std::unique_ptr<util::UniqueFd>&) -> std::unique_ptr<protocol::Stream> {
         auto tls = auto_connect_by_hand(client.rt->identity, served.port(), hello, hello);
         EXPECT_TRUE(tls.has_value()) << tls.error();
         return std::make_unique<util::tls::TlsStream>(std::move(tls.value()));
       },
       frame_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served.clear();
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<util::UniqueFd> fd;
    std::unique_ptr<protocol::Stream> stream = c.open(fd);
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      for (std::size_t i = 0; !done && i < c.trickled.size(); ++i) {
        std::this_thread::sleep_for(trickle);
        if (!done && !stream->write_all({&c.trickled[i], 1})) return;
      }
    });
    // The identity probe of the by-hand client comes first.
    const std::size_t expected = std::string_view(c.name) == "request envelope" ? 2 : 1;
    const auto outcomes = served.wait_for(expected, 10s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    done = true;
    trickler.join();
    ASSERT_EQ(outcomes.size(), expected);
    EXPECT_EQ(outcomes.back().outcome.error(), util::timeout_error());
    EXPECT_GE(elapsed, deadline - 100ms);
    EXPECT_LT(elapsed, deadline + 1500ms);
  }
}

// ---- interoperability with Python's ssl module ---------------------------------------------------

using test::Child;

class Interop : public testing::Test {
 protected:
  void SetUp() override {
    pem_.write(python_);
  }

  std::vector<std::string> python(const std::string& mode, std::uint16_t port) const {
    return {"python3",
            TLM_SOURCE_DIR "/tests/interop/tls_peer.py",
            mode,
            "--port",
            std::to_string(port),
            "--cert",
            pem_.certificate(),
            "--key",
            pem_.private_key(),
            "--device-id",
            python_.device_id};
  }

  // The Python side's identity, made by the program's own generator.
  const model::Identity python_ = make_identity();
  test::PemFiles pem_;
  Device device_;
};

TEST_F(Interop, PythonClientOfTheAutomaticConnection) {
  test::HandshakeServer served(*device_.rt);
  Child child(python("client-auto", served.port()));
  const auto [status, output] = child.wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "ok " + device_.id() + "\n");
  const auto outcomes = served.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].outcome, python_.device_id);
  EXPECT_EQ(device_.pin(python_.device_id), python_.certificate);
}

TEST_F(Interop, PythonServerOfTheAutomaticConnection) {
  Child child(python("server-auto", 0));
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(child.read_line()));
  model::Peer peer;
  peer.deviceId = python_.device_id;
  peer.host = loopback;
  peer.port = port;
  {
    auto stream = identity::connect(*device_.rt, peer);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    EXPECT_TRUE(echo(*stream).has_value());
  }
  const auto [status, output] = child.wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "ok " + device_.id() + "\n");
  EXPECT_EQ(device_.pin(python_.device_id), python_.certificate);
  EXPECT_EQ(device_.rt->peer(python_.device_id)->port, port);
}

TEST_F(Interop, PythonClientOfThePinnedConnection) {
  ASSERT_TRUE(identity::register_authenticated(*device_.rt, public_of(python_), loopback, 1).has_value());
  test::HandshakeServer served(*device_.rt);
  Child child(python("client-pinned", served.port()));
  const auto [status, output] = child.wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "ok " + device_.id() + "\n");
  const auto outcomes = served.wait_for(2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].outcome, python_.device_id);
}

}  // namespace
