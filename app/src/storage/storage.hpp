#pragma once
// The runtime's constructor and the message store.
//
// `open` runs once, on the start-up thread, before any worker exists: it takes
// none of the runtime's mutexes. The message operations each hold `db` from
// their first statement to their last and take no other lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model.hpp"
#include "util/fd.hpp"

namespace storage {

inline constexpr std::string_view already_running_error = "すでにアプリが起動しています";
// The code a peer sees when it sends a message id again with another text
// (see save_message); peers compare it, so it stays as it is.
inline constexpr std::string_view message_conflict_error = "message_conflict";
// Start-up loads at most this many stored transfers.
inline constexpr std::size_t max_loaded_transfers = 500;
// One page of a conversation.
inline constexpr std::size_t message_page_size = 50;

// The single-instance lock: app.lock in `data_dir`, a folder that exists,
// held while the descriptor stays open. Nothing when another copy holds it,
// which is no failure of this one; the system's error when the lock cannot
// be taken at all.
model::Result<std::optional<util::UniqueFd>> lock_instance(const std::string& data_dir);

// Creates the folders, takes the single-instance lock (already_running_error
// when another copy holds it), then opens as below.
model::Result<std::unique_ptr<model::Runtime>> open(const std::string& config_dir, const std::string& data_dir);
// With both folders made and `lock` taken by lock_instance: reads or creates
// the identity, reads the settings, opens and prepares the database and
// loads the stored peers and transfers. The runtime holds the lock.
model::Result<std::unique_ptr<model::Runtime>> open(const std::string& config_dir, const std::string& data_dir,
                                                    util::UniqueFd lock);

// Stores a message exactly once: true when stored now, false when the same
// message (peer, direction, id and text) was already stored, "message_conflict"
// when the id is stored with another text.
model::Result<bool> save_message(model::Runtime& rt, const model::Message& message);

// save_message for a message a peer sent, stored only while its device is:
// model::untrusted_peer_error when the device has no row, checked in the
// same hold of `db` as the write, so that a device that gave its place away
// after its connection's trust check leaves nothing under its id.
model::Result<bool> save_received(model::Runtime& rt, const model::Message& message);

// Whether this message (peer, direction, id and text) is stored already;
// "message_conflict" when its id is stored with another text.
model::Result<bool> already_stored(model::Runtime& rt, const model::Message& message);

// Whether a device has a row in the peers table (it has not given its place
// away, nor been forgotten). Takes `db` for a moment.
model::Result<bool> is_stored_device(model::Runtime& rt, std::string_view device_id);

// Sets the status of an outgoing message, then emits "state-changed".
// Whether the message is stored: false once its history was deleted (a
// delivery that waited for its turn is then not to be made). A status that
// cannot be written keeps the last one stored and counts as stored.
bool status(model::Runtime& rt, std::string_view peer_id, std::string_view message_id, std::string_view status);

// Marks a stored outgoing message "pending" again, for its retry; its text.
// `not_retryable` unless it is "failed" or "unconfirmed"; the store's error
// when there is no such outgoing message.
model::Result<std::string> reset_for_retry(model::Runtime& rt, std::string_view peer_id, std::string_view message_id,
                                           std::string_view not_retryable);

// Deletes the conversation with a peer.
model::Status delete_history(model::Runtime& rt, std::string_view peer_id);

// Marks every message of the conversation with a peer read.
model::Status mark_read(model::Runtime& rt, std::string_view peer_id);

// A page of a conversation, oldest first: the newest messages below `before` (a seq), or, with `after`,
// the oldest above it (and below `before`).
model::Result<std::vector<model::Message>> messages(model::Runtime& rt, std::string_view peer_id,
                                                    std::optional<std::int64_t> before,
                                                    std::optional<std::int64_t> after = std::nullopt);

}  // namespace storage
