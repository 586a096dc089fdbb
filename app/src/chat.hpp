#pragma once
// Chat messages: creating an outgoing message and receiving one from a peer.
// Delivery itself runs on the request client (network::send_chat).
#include <string>
#include <string_view>

#include "model.hpp"
#include "network.hpp"
#include "util/json.hpp"

namespace chat {

// Stores a new outgoing message and starts its delivery; the new message id.
// A message to the own device is a note: stored as delivered, never sent.
model::Result<std::string> send(const network::RuntimeRef& rt, std::string_view peer_id, const std::string& text);

// The receiving side of a peer's "chat" request from the authenticated device:
// the reply value {"ack": messageId}, or the refusal's text.
model::Result<util::json::Sorted> receive(model::Runtime& rt, const std::string& device_id,
                                          const util::json::Value& data);

}  // namespace chat
