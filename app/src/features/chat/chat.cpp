#include "features/chat/chat.hpp"

#include "storage/storage.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace chat {

model::Result<std::string> send(const network_client::RuntimeRef& rt, std::string_view peer_id, const std::string& text) {
  std::string id = model::id();
  if (auto r = validate_message(id, text); !r) return std::unexpected(r.error());
  const bool note = peer_id == rt->identity.device_id;
  if (!note) {
    if (auto peer = rt->peer(peer_id); !peer) return std::unexpected(peer.error());
  }
  const model::Message message{id, std::string(peer_id), true, text, model::now(), std::string(note ? model::message_delivered : model::message_pending), 0};
  if (auto stored = storage::save_message(*rt, message); !stored) return std::unexpected(stored.error());
  if (note) {
    rt->changed();
  } else {
    send_chat(rt, std::string(peer_id), id, text);
  }
  return id;
}

model::Result<util::json::Sorted> receive(model::Runtime& rt, const std::string& device_id,
                                          const util::json::Value& data) {
  const auto id = data.find("messageId");
  if (!id || !id->is_string()) return util::failure(message_id_missing_error);
  const auto text = data.find("text");
  if (!text || !text->is_string()) return util::failure(text_missing_error);
  const std::string message_id(id->text());
  const std::string contents(text->text());
  if (auto r = validate_message(message_id, contents); !r) return std::unexpected(r.error());
  const model::Message message{message_id, device_id, false, contents, model::now(), std::string(model::message_delivered), 0};
  if (auto stored = storage::save_message(rt, message); !stored) return std::unexpected(stored.error());
  rt.changed();
  return util::json::Sorted{{"ack", message_id}};
}

void register_requests(network::RequestTable& table) {
  table.reply("chat", [](model::Runtime& rt, const std::string& device_id, const util::json::Value& data,
                         util::Stream&) { return receive(rt, device_id, data); });
}

// ---- delivery --------------------------------------------------------------------

namespace {

constexpr int delivery_attempts = 3;

bool delivered_once(model::Runtime& rt, const model::Peer& peer, const std::string& message_id, const std::string& text) {
  const util::json::Sorted request_data{{"type", "chat"}, {"messageId", message_id}, {"text", text}};
  auto reply = network_client::request(rt, peer, request_data);
  if (!reply) return false;
  const auto ack = reply->find("ack");
  return ack && ack->is_string() && ack->text() == message_id;
}

void deliver_chat(model::Runtime& rt, const std::string& peer_id, const std::string& message_id, const std::string& text) {
  storage::status(rt, peer_id, message_id, model::message_sending);
  std::string_view outcome = model::message_unconfirmed;
  if (auto peer = rt.peer(peer_id)) {
    for (int attempt = 0; attempt < delivery_attempts; ++attempt) {
      if (delivered_once(rt, *peer, message_id, text)) {
        outcome = model::message_delivered;
        break;
      }
    }
  }
  storage::status(rt, peer_id, message_id, outcome);
}

}  // namespace

void send_chat(const network_client::RuntimeRef& rt, std::string peer_id, std::string message_id, std::string text) {
  util::spawn_detached_or_die([rt, peer_id = std::move(peer_id), message_id = std::move(message_id),
                               text = std::move(text)] { deliver_chat(*rt, peer_id, message_id, text); });
}

model::Status retry(const network_client::RuntimeRef& rt, std::string_view peer_id, std::string_view message_id) {
  std::string text = TRY(storage::reset_for_retry(*rt, peer_id, message_id, not_retryable_error));
  send_chat(rt, std::string(peer_id), std::string(message_id), std::move(text));
  return {};
}

model::Status validate_message(std::string_view message_id, std::string_view text) {
  if (!util::uuid::parse(message_id)) return util::failure(util::uuid::parse_error);
  if (text.size() > max_message_bytes || util::utf8::is_blank(text)) {
    return util::failure(bad_message_error);
  }
  return {};
}

}  // namespace chat
