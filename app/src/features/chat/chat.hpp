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
#include <chrono>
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
// A new message beyond what its sender may have stored here for now; nothing
// was stored, and the same message may be sent again later.
inline constexpr std::string_view busy_error = "busy";

// ---- the bound on incoming chat ---------------------------------------------------------
//
// What one device, and one source address (which can register several
// devices), may have stored here in any `intake_window`: far above a
// person's typing, a burst of twenty 64 KiB messages (1.25 MiB) and the
// busiest minute of the crash loop, whose chat goes one message at a time
// as fast as each is acknowledged, while a peer that floods stores at most
// 8 MiB a minute, not whatever an unbounded flood brings. A message already
// stored is acknowledged again without counting.
inline constexpr std::chrono::seconds intake_window{60};
inline constexpr std::size_t max_incoming_bytes_per_minute = 8 * 1024 * 1024;
inline constexpr std::size_t max_incoming_messages_per_minute = 3000;
// The minute's bound held all day would still be 11 GiB a day from one
// address, so the same senders have a bound over any `intake_day` too:
// 256 MiB of text, and 200,000 messages, since each stored message costs
// some hundreds of bytes beside its text whatever its size (one-byte
// messages at the minute's count would store gigabytes a day). Both are far
// above a person's day and the long crash loop's chat. A message beyond
// either is refused as "busy", as beyond the minute's.
inline constexpr std::chrono::hours intake_day{24};
inline constexpr std::size_t max_incoming_bytes_per_day = 256 * 1024 * 1024;
inline constexpr std::size_t max_incoming_messages_per_day = 200'000;
// Many addresses, each within its bounds, can still fill the disk, and with
// it every program of the user: below this much free space on the data
// folder's file system nothing a peer sends is stored (refused as "busy"),
// until space is freed. The free space is read at most once each
// `free_space_check_period`.
inline constexpr std::uint64_t min_free_data_bytes = std::uint64_t{1024} * 1024 * 1024;
inline constexpr std::chrono::seconds free_space_check_period{1};
// The floor in force: min_free_data_bytes unless a test set another for this
// process (a small file system's).
std::uint64_t space_floor();
// The senders of each kind whose counts are kept; a new one beyond these,
// while each of them stored something within the window, is refused as busy.
inline constexpr std::size_t max_tracked_senders = 1024;

// A UUID message id and a text of at most 64 KiB that is not blank.
model::Status validate_message(std::string_view message_id, std::string_view text);

// Stores a new outgoing message and starts its delivery; the new message id.
// A message to the own device is a note: stored as delivered, never sent.
model::Result<std::string> send(const network_client::RuntimeRef& rt, std::string_view peer_id, const std::string& text);

// Starts the delivery thread of one stored outgoing message: "sending", then
// "delivered" once the peer acknowledges it, or "unconfirmed" after the
// third attempt.
void send_chat(const network_client::RuntimeRef& rt, std::string peer_id, std::string message_id, std::string text);

inline constexpr std::string_view not_retryable_error = "再送できる状態ではありません";

// Sends a stored outgoing message again: one that ended "failed" or
// "unconfirmed" becomes "pending" and gets a new delivery thread. The store's
// text when no such message of this peer is stored.
model::Status retry(const network_client::RuntimeRef& rt, std::string_view peer_id, std::string_view message_id);

// Gives the request server the "chat" request.
void register_requests(network::RequestTable& table);

}  // namespace chat
