/*
 * Carries chat messages both ways between the local store and peers. An outgoing message is
 * checked and saved, then a detached thread waits for its turn with that peer, makes its attempts
 * and writes the outcome as the message's status. An incoming request passes the shape checks, the
 * duplicate lookup, the free-space reading and the sender counts before it is saved and
 * acknowledged. Both directions rest on the message id: a repeated id is acknowledged without
 * being counted, which lets the sending side repeat a request.
 */
#include "features/chat/chat.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "features/chat/chat_detail.hpp"
#include "storage/storage.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace chat {

model::Result<std::string> send(const model::RuntimeRef& rt, std::string_view peer_id, const std::string& text) {
  std::string id = model::id();
  TRY(validate_message(id, text));
  const bool note = peer_id == rt->identity.device_id;
  // Looked up only for its error: an id that names no peer ends the send before anything is
  // stored.
  if (!note) TRY(rt->peer(peer_id));
  const model::Message message{id, std::string(peer_id), true, text, model::now(), std::string(note ? model::message_delivered : model::message_pending), 0};
  // Saved before the delivery thread starts, because deliver_chat gives up when it cannot set the
  // status of a stored message.
  TRY(storage::save_message(*rt, message));
  if (note) {
    rt->changed();
  } else {
    send_chat(rt, std::string(peer_id), id, text);
  }
  return id;
}

// ---- receiving ---------------------------------------------------------------------

template <std::size_t Steps>
Intake::Total Intake::Window<Steps>::sum_at(std::int64_t step) const {
  constexpr auto span = static_cast<std::int64_t>(Steps);
  Total total;
  // The steps kept are those fewer than `span` before `newest`; of them,
  // those fewer than `span` before `step` still count (all of them when a
  // racing caller's `step` is older than the newest counted).
  for (std::int64_t s = std::max({newest, step, span - 1}) - span + 1; s <= newest; ++s) {
    const Tally& t = steps[static_cast<std::size_t>(s) % Steps];
    total.messages += t.messages;
    total.bytes += t.bytes;
  }
  return total;
}

// The array is a ring indexed by step modulo Steps, so a slot must be emptied before a newer step
// reuses it. With 61 steps, going from 100 to 103 clears slots 40 to 42, which held steps 40 to
// 42. A jump of Steps or more leaves no slot current and clears them all.
template <std::size_t Steps>
void Intake::Window<Steps>::count(std::int64_t step, std::size_t bytes) {
  if (step > newest) {
    if (step - newest >= static_cast<std::int64_t>(Steps)) {
      steps.fill(Tally{});
    } else {
      for (std::int64_t s = newest + 1; s <= step; ++s) steps[static_cast<std::size_t>(s) % Steps] = Tally{};
    }
    newest = step;
  }
  // A step older than `newest`, from a caller that got the lock late, is counted under `newest`,
  // so the message is not lost from the sums.
  Tally& t = steps[static_cast<std::size_t>(newest) % Steps];
  ++t.messages;
  t.bytes += static_cast<std::uint32_t>(bytes);
}

// A step's tally holds no more than one window's bound.
static_assert(max_incoming_bytes_per_minute <= std::numeric_limits<std::uint32_t>::max());
static_assert(max_incoming_bytes_per_day <= std::numeric_limits<std::uint32_t>::max());
static_assert(max_incoming_messages_per_day <= std::numeric_limits<std::uint32_t>::max());

// The bounds are inclusive and the new message is added before comparing: with 2999 messages in
// the minute one more fits, with 3000 it does not. In bytes, 128 messages of 64 KiB fill the
// minute's 8 MiB exactly.
bool Intake::Sender::fits(Instant at, std::size_t bytes) const {
  const Total in_minute = minute.sum_at(at.second);
  const Total in_day = day.sum_at(at.hour);
  return in_minute.messages + 1 <= max_incoming_messages_per_minute &&
         in_minute.bytes + bytes <= max_incoming_bytes_per_minute &&
         in_day.messages + 1 <= max_incoming_messages_per_day && in_day.bytes + bytes <= max_incoming_bytes_per_day;
}

void Intake::Sender::count(Instant at, std::size_t bytes, std::uint64_t order) {
  minute.count(at.second, bytes);
  day.count(at.hour, bytes);
  last_taken = order;
}

Intake::Sender& Intake::entry(Senders& senders, const std::string& key, const Stored& still_stored) {
  if (const auto it = senders.find(key); it != senders.end()) return it->second;
  // The sweep runs only when the map is full, since it asks `still_stored` once for each entry.
  if (senders.size() >= max_tracked_senders && still_stored) {
    std::erase_if(senders, [&](const auto& e) { return !still_stored(e.first); });
  }
  // Tested again because the sweep may have freed nothing or been skipped; one eviction is then
  // enough for the new entry.
  if (senders.size() >= max_tracked_senders) {
    senders.erase(std::ranges::min_element(senders, {}, [](const auto& e) { return e.second.last_taken; }));
  }
  return senders.emplace(key, Sender{}).first->second;
}

bool Intake::admit(const std::string& device_id, const std::string& source, std::size_t bytes,
                   model::Clock::time_point now, const Stored& stored) {
  const auto since_epoch = now.time_since_epoch();
  const Instant at{std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(),
                   std::chrono::duration_cast<std::chrono::hours>(since_epoch).count()};
  // A sender not tracked has nothing counted, as a new one.
  static const Sender unknown{};
  const auto counted = [&](const Senders& senders, const std::string& key) -> const Sender& {
    const auto it = senders.find(key);
    return it == senders.end() ? unknown : it->second;
  };
  // Held from the check through both counts, so two handlers cannot both take the last place
  // within a bound.
  std::lock_guard lock(mutex_);
  // Rules 1 and 3: read first, so that a refusal changes nothing.
  if (!counted(devices_, device_id).fits(at, bytes) || !counted(sources_, source).fits(at, bytes)) return false;
  ++taken_;
  entry(devices_, device_id, stored).count(at, bytes, taken_);
  // Passes no `still_stored`, as source addresses have no stored record to ask about; a full map
  // goes straight to evicting the least recent.
  entry(sources_, source, {}).count(at, bytes, taken_);
  return true;
}

std::pair<std::size_t, std::size_t> Intake::tracked() {
  std::lock_guard lock(mutex_);
  return {devices_.size(), sources_.size()};
}

namespace {

std::atomic<std::uint64_t> floor_in_force{min_free_data_bytes};

}  // namespace

std::uint64_t space_floor() { return floor_in_force.load(); }

void set_space_floor_for_tests(std::uint64_t bytes) { floor_in_force.store(bytes); }

// The lock is held during the probe, so handlers arriving together share one reading. The verdict
// is kept rather than the byte count, so a changed floor takes effect at the next reading. A
// failed probe counts as room and is also kept for the period.
bool Intake::room(const std::string& folder, model::Clock::time_point now) {
  std::lock_guard lock(space_mutex_);
  if (!space_read_ || now - *space_read_ >= free_space_check_period) {
    const auto free = probe_(folder);
    room_ = !free || *free >= space_floor();
    space_read_ = now;
  }
  return room_;
}

model::Result<util::json::Sorted> receive(model::Runtime& rt, Intake& intake, const std::string& device_id,
                                          const std::string& source, const util::json::Value& data) {
  const auto id = data.find("messageId");
  if (!id || !id->is_string()) return util::failure(message_id_missing_error);
  const auto text = data.find("text");
  if (!text || !text->is_string()) return util::failure(text_missing_error);
  const std::string message_id(id->text());
  const std::string contents(text->text());
  TRY(validate_message(message_id, contents));
  const model::Message message{message_id, device_id, false, contents, model::now(), std::string(model::message_delivered), 0};
  // A message stored already costs nothing more, so its sender hears the
  // acknowledgement it missed whatever it sent since.
  const auto still_stored = [&rt](const std::string& device) {
    // A reading that fails keeps the device's counts.
    return storage::is_stored_device(rt, device).value_or(true);
  };
  const auto now = intake.now();
  // The order matters: a stored message skips both checks, and `room` comes before `admit` because
  // `admit` counts what it takes, so a message refused for space uses up none of its senders'
  // bounds.
  if (!TRY(storage::already_stored(rt, message)) &&
      (!intake.room(rt.data_dir, now) || !intake.admit(device_id, source, contents.size(), now, still_stored))) {
    return util::failure(busy_error);
  }
  TRY(storage::save_received(rt, message));
  rt.changed();
  return util::json::Sorted{{"ack", message_id}};
}

void register_requests(network::RequestTable& table) {
  // The handler holds the one Intake through a shared pointer, so copies of the handler would
  // still share its counts; Intake itself has mutexes and cannot be copied.
  table.reply("chat", [intake = std::make_shared<Intake>()](model::Runtime& rt, const std::string& device_id,
                                                           const util::json::Value& data,
                                                           util::Stream& stream) -> model::Result<util::json::Sorted> {
    const std::string source = TRY(network::source_address(stream));
    return receive(rt, *intake, device_id, source, data);
  });
}

// ---- delivery --------------------------------------------------------------------

namespace {

constexpr int delivery_attempts = 3;

// Only an acknowledgement that repeats this very id counts as delivery; an error or any other
// reply leaves the attempt failed. If the peer stored the message but its reply was lost, the next
// attempt sends the same id and is acknowledged as already stored.
bool delivered_once(model::Runtime& rt, const model::Peer& peer, const std::string& message_id, const std::string& text) {
  const util::json::Sorted request_data{{"type", "chat"}, {"messageId", message_id}, {"text", text}};
  auto reply = network_client::request(rt, peer, request_data);
  if (!reply) return false;
  const auto ack = reply->find("ack");
  return ack && ack->is_string() && ack->text() == message_id;
}

void deliver_chat(model::Runtime& rt, const std::string& peer_id, const std::string& message_id, const std::string& text) {
  // A message whose history was deleted while it waited is not sent.
  if (!storage::status(rt, peer_id, message_id, model::message_sending)) return;
  // Stays in place when the peer can no longer be looked up as well as when each attempt fails.
  std::string_view outcome = model::message_unconfirmed;
  // Read after the wait for the turn, so the attempts use the peer's record as it is by then.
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

void send_chat(const model::RuntimeRef& rt, std::string peer_id, std::string message_id, std::string text) {
  // Drawn here, on the command's thread, so the turns of one peer follow the
  // order in which its messages were sent; the thread waits for its turn and
  // the turn ends with the thread (or with the body, if no thread is made).
  auto turn = rt->delivery_turns->draw(peer_id);
  // Captures by value, since the thread goes on after this call has returned.
  util::spawn_detached_or_die([rt, turn = std::move(turn), peer_id = std::move(peer_id),
                               message_id = std::move(message_id), text = std::move(text)] {
    turn.wait();
    deliver_chat(*rt, peer_id, message_id, text);
  });
}

// Keeps the message's id, so a peer that did store it earlier only acknowledges it again. The new
// delivery draws a fresh turn, behind those already waiting for that peer.
model::Status retry(const model::RuntimeRef& rt, std::string_view peer_id, std::string_view message_id) {
  std::string text = TRY(storage::reset_for_retry(*rt, peer_id, message_id, not_retryable_error));
  send_chat(rt, std::string(peer_id), std::string(message_id), std::move(text));
  return {};
}

// Applied by both `send` and `receive`. The limit is in bytes, not characters: 21845 characters of
// three bytes each fit, 21846 do not.
model::Status validate_message(std::string_view message_id, std::string_view text) {
  if (!util::uuid::parse(message_id)) return util::failure(util::uuid::parse_error);
  if (text.size() > max_message_bytes || util::utf8::is_blank(text)) {
    return util::failure(bad_message_error);
  }
  return {};
}

}  // namespace chat
