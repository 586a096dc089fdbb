// The request server's input once a handshake has authenticated a peer, on
// arbitrary bytes: the envelope frame as that peer sends it inside TLS, the
// envelope's check against the authenticated device, and the dispatcher with
// the request the envelope carries. Nothing may crash; only an envelope of
// version 1 that names the authenticated device reaches the dispatcher; a
// request without a text "type" is "unsupported_request"; every reply fits one
// frame; an acknowledged chat message is stored under exactly the id and text
// it came with.
//
// One copy of the program serves the whole run, on folders of its own, with
// the peer stored as a trusted device (as `network::serve` requires before it
// dispatches). The process moves into a network namespace of its own when it
// may, so that a request that makes the copy contact the peer can reach
// nothing but the peer's stored endpoint on loopback, where nothing listens.
#include <sched.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../tests/support/byte_stream.hpp"
#include "scratch_folder.hpp"
#include "lib/lib.hpp"
#include "network/network.hpp"
#include "network/network_detail.hpp"
#include "base/protocol.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

using util::json::Value;

constexpr std::string_view peer_id = "5d0c6a8e-3f21-4b7a-9c4e-8a1f2b3c4d5e";

void require(bool condition) {
  if (!condition) std::abort();
}

void store_peer(model::Runtime& rt) {
  {
    auto db = rt.db.lock();
    auto insert = db->prepare(
        "INSERT INTO peers(id,name,host,port,certificate) VALUES(?1,'fuzz peer','127.0.0.1',1,?2)");
    require(insert.has_value());
    insert->bind(1, peer_id).bind(2, std::vector<std::uint8_t>{0x30, 0x00});
    require(insert->run().has_value());
  }
  model::Peer peer;
  peer.deviceId = peer_id;
  peer.displayName = "fuzz peer";
  peer.host = "127.0.0.1";
  peer.port = 1;
  peer.trusted = true;
  rt.peers.lock()->insert_or_assign(std::string(peer_id), peer);
}

std::shared_ptr<model::Runtime> open_copy() {
  (void)::unshare(CLONE_NEWNET);
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  const std::string& folder = fuzz::make_scratch_folder(base, "tlm-envelope-fuzz");
  // The features answer through the request table, as in the program.
  auto opened = lib::open_runtime(folder + "/config", folder + "/data", [](model::Runtime& rt) {
    // Durability is beside the point here, and every stored chat would sync.
    require(rt.db.lock()->exec("PRAGMA synchronous=OFF").has_value());
    store_peer(rt);
  });
  require(opened.has_value());
  return std::move(*opened);
}

model::Runtime& copy() {
  static const std::shared_ptr<model::Runtime> rt = open_copy();
  return *rt;
}

// The envelope rule restated from the members themselves.
bool names_the_peer(const Value& envelope) {
  std::optional<Value> version;
  std::optional<Value> sender;
  for (const auto& member : envelope.members()) {
    if (member.key == "version" && !version) version = member.value;
    if (member.key == "deviceId" && !sender) sender = member.value;
  }
  // Any spelling of the peer's UUID names the peer: one device, one id value.
  return version && version->kind() == util::json::Kind::number && version->text() == "1" && sender &&
         sender->is_string() && util::uuid::parse(sender->text()) == util::uuid::parse(peer_id);
}

std::optional<Value> text_member(const Value& data, std::string_view key) {
  const auto v = data.is_object() ? data.find(key) : std::nullopt;
  return v && v->is_string() ? v : std::nullopt;
}

std::optional<std::string> stored_text(model::Runtime& rt, const std::string& message_id) {
  auto db = rt.db.lock();
  auto select = db->prepare("SELECT text FROM messages WHERE peer=?1 AND outgoing=0 AND id=?2");
  require(select.has_value());
  select->bind(1, peer_id).bind(2, message_id);
  auto row = select->step();
  require(row.has_value());
  if (!*row) return std::nullopt;
  auto text = select->text(0);
  require(text.has_value());
  return *text;
}

void check_reply(model::Runtime& rt, const Value& data, const model::Result<util::json::Sorted>& reply) {
  const auto type = text_member(data, "type");
  if (!type) require(!reply && reply.error() == "unsupported_request");
  if (!reply) require(!reply.error().empty());
  // Whatever the request held, the answer goes back as one frame.
  test::ByteStream out;
  const util::json::Sorted frame = reply ? *reply : util::json::Sorted{{"error", reply.error()}};
  require(protocol::write(out, frame).has_value() && out.writes().size() == 1);
  if (!reply || !type) return;

  if (type->text() == "chat") {
    const auto id = text_member(data, "messageId");
    const auto text = text_member(data, "text");
    require(id && text);
    require(*reply == util::json::Sorted({{"ack", std::string(id->text())}}));
    require(stored_text(rt, std::string(id->text())) == text->text());
  } else if (type->text() == "ping") {
    require(reply->value("ok", false));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)copy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > protocol::max_frame_bytes) return 0;
  // The frame as it comes out of the TLS stream after the handshake.
  std::string frame{static_cast<char>(size >> 24 & 0xff), static_cast<char>(size >> 16 & 0xff),
                    static_cast<char>(size >> 8 & 0xff), static_cast<char>(size & 0xff)};
  frame.append(reinterpret_cast<const char*>(data), size);
  test::ByteStream stream(std::move(frame));
  const auto envelope = protocol::read(stream);
  if (!envelope) return 0;

  model::Runtime& rt = copy();
  const auto request = network::read_envelope(*envelope, peer_id);
  require(request.has_value() == names_the_peer(*envelope));
  if (!request) {
    require(request.error() == "identity_mismatch");
    return 0;
  }
  // The first "data" member (no two values start at one place), or null.
  const auto given = envelope->find("data");
  require(given ? util::json::position(*request) == util::json::position(*given) : request->is_null());

  // Nothing follows the envelope on this stream: a streamed kind finds its end.
  const auto reply = network::dispatch(rt, std::string(peer_id), *request, stream);
  check_reply(rt, *request, reply);
  return 0;
}
