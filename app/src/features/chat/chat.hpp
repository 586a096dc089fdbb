#pragma once
// Chat messages: the checks of a message, creating an outgoing message and
// its delivery, sending one again, and receiving one from a peer.
//
// Threads: `send`, `send_chat` and `retry` run on the command's thread and start one
// detached delivery thread per message, which makes up to three attempts
// through the request client. The deliveries to one peer take turns in the
// order the messages were sent (the runtime's `delivery_turns`, drawn on the
// command's thread): a message stays "pending" until every earlier one to
// that peer has been delivered or has ended its attempts, so behind a peer
// that does not answer each message waits for those before it: for each one
// at most three attempts of two connections, each of them cut at
// identity::dialled_deadline however slowly the peer answers. Deliveries to
// different peers do not wait for each other. The receiving side runs on
// the request server's handler thread of the peer's "chat" request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model.hpp"
#include "network/network.hpp"
#include "util/json.hpp"

namespace chat {

inline constexpr std::size_t max_message_bytes = 65536;
inline constexpr std::string_view bad_message_error = "本文は空白以外の文字を含む64KiB以内で入力してください";

// ---- the codes peers see ----------------------------------------------------------------
//
// The refusals of a peer's "chat" request, as its sender reads them; the
// store's storage::message_conflict_error is the third. Peers compare these
// words: each stays as it is.

// No text "messageId".
inline constexpr std::string_view message_id_missing_error = "message_id_missing";
// No text "text".
inline constexpr std::string_view text_missing_error = "text_missing";
// A new message beyond what its sender may have stored here for now (the
// chat tracker's rules, chat_detail.hpp), or below the floor of free space;
// nothing was stored, and the same message may be sent again later.
inline constexpr std::string_view busy_error = "busy";

// The floor of free space on the data folder's file system below which
// nothing a peer sends is stored (the chat tracker's rule 2,
// chat_detail.hpp): min_free_data_bytes unless a test set another for this
// process (a small file system's). The snapshot tells the user from it.
std::uint64_t space_floor();

// A UUID message id and a text of at most 64 KiB that is not blank.
model::Status validate_message(std::string_view message_id, std::string_view text);

// Stores a new outgoing message and starts its delivery; the new message id.
// A message to the own device is a note: stored as delivered, never sent.
model::Result<std::string> send(const model::RuntimeRef& rt, std::string_view peer_id, const std::string& text);

// Starts the delivery thread of one stored outgoing message: "sending", then
// "delivered" once the peer acknowledges it, or "unconfirmed" after the
// third attempt.
void send_chat(const model::RuntimeRef& rt, std::string peer_id, std::string message_id, std::string text);

inline constexpr std::string_view not_retryable_error = "再送できる状態ではありません";

// Sends a stored outgoing message again: one that ended "failed" or
// "unconfirmed" becomes "pending" and gets a new delivery thread. The store's
// text when no such message of this peer is stored.
model::Status retry(const model::RuntimeRef& rt, std::string_view peer_id, std::string_view message_id);

// Gives the request server the "chat" request.
void register_requests(network::RequestTable& table);

}  // namespace chat
