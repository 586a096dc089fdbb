// The peer service's serving side: one accepted connection on its worker,
// from the identification line through the handshake and the envelope to the
// dispatcher's reply, and the room ledger that decides which waiting
// connection gives way to a newcomer when every worker is taken (its rules
// are numbered in network_detail.hpp, and the rule comments here refer to
// them). The locks are described at the top of network.cpp.
#include "network/network.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "network/identity.hpp"
#include "network/network_detail.hpp"
#include "base/protocol.hpp"
#include "util/deadline.hpp"
#include "util/system.hpp"

namespace network {

using model::Runtime;
using network_client::WorkerSlot;

namespace {

using util::json::Sorted;
using util::json::Value;

// Why a connection that was shut down to make room ends; seen by nobody.
constexpr std::string_view closed_to_make_room = "closed_to_make_room";

Sorted ping_reply(Runtime& rt) {
  auto settings = rt.settings.lock();
  return Sorted{{"ok", true}, {"displayName", settings->displayName}, {"presence", model::presence_word(settings->presence)}};
}

}  // namespace

Result<Value> read_envelope(const Value& envelope, std::string_view device_id) {
  const auto version = envelope.find("version");
  const auto sender = envelope.find("deviceId");
  // A sender may spell its id another way than it is stored here; it is the
  // same device all the same.
  if (!version || !sender || !sender->is_string() || !identity::same_device(device_id, sender->text())) {
    return util::failure(identity_mismatch_error);
  }
  const auto number = util::json::read_integer<std::int64_t>(*version);
  if (!number || *number != network_client::envelope_version) return util::failure(identity_mismatch_error);
  return envelope.find("data").value_or(Value());
}

Result<std::string> source_address(util::Stream& stream) {
  const auto* tls = dynamic_cast<const util::tls::TlsStream*>(&stream);
  if (!tls) return std::unexpected(model::err(ENOTSOCK));
  auto address = TRY(util::system::peer_address(tls->fd()));
  return std::move(address.text);
}

namespace {

// What serves a request: "ping" is the service's own, any other type the
// table's entry for it (none for a type it does not know, or a request
// without a type).
struct Route {
  bool ping = false;
  const Handler* handler = nullptr;
};

Route route_of(const Runtime& rt, const Value& data) {
  const auto type = data.is_object() ? data.find("type") : std::nullopt;
  if (!type || !type->is_string()) return {};
  if (type->text() == "ping") return {.ping = true};
  if (!rt.requests) return {};
  const auto it = rt.requests->requests.find(type->text());
  return {.handler = it == rt.requests->requests.end() ? nullptr : &it->second};
}

Result<Sorted> answer(Runtime& rt, const Route& route, const std::string& device_id, const Value& data,
                      util::Stream& stream) {
  if (route.ping) return ping_reply(rt);
  if (!route.handler || !route.handler->reply) return util::failure(unsupported_request_error);
  return route.handler->reply(rt, device_id, data, stream);
}

}  // namespace

Result<Sorted> dispatch(Runtime& rt, const std::string& device_id, const Value& data, util::Stream& stream) {
  return answer(rt, route_of(rt, data), device_id, data, stream);
}

namespace {

void refresh_last_seen(Runtime& rt, const std::string& device_id, const std::string& host) {
  auto peers = rt.peers.lock();
  const auto it = peers->find(device_id);
  if (it != peers->end() && it->second.host == host) it->second.lastSeen = model::now();
}

using Connections = std::map<std::string, model::OpenConnection>;
using Registered = Connections::value_type;

bool waits_for_request(const model::OpenConnection& connection) {
  return connection.awaiting_request && connection.awaiting_request->load();
}

// Rules 1 and 2: the connections waiting for their request that have got
// least far.
template <typename ProgressOf>
std::vector<Registered*> least_progressed_waiting(Connections& connections, const ProgressOf& progress_of) {
  std::vector<Registered*> waiting;
  Progress least = Progress::hello_admitted;
  for (auto& entry : connections) {
    if (!waits_for_request(entry.second)) continue;
    const Progress progress = progress_of(entry.first);
    if (progress < least) {
      waiting.clear();
      least = progress;
    }
    if (progress == least) waiting.push_back(&entry);
  }
  return waiting;
}

// Rule 3: the oldest of `waiting` from the address that holds the most of
// them, when it holds more than the few spared; ties go to the address with
// the older connection.
Registered* oldest_of_busiest_address(const std::vector<Registered*>& waiting) {
  struct Source {
    std::size_t waiting = 0;
    Registered* oldest = nullptr;
  };
  std::map<std::string, Source> sources;
  for (Registered* entry : waiting) {
    Source& source = sources[entry->second.remote_address];
    ++source.waiting;
    if (!source.oldest || entry->second.accepted < source.oldest->second.accepted) source.oldest = entry;
  }
  const Source* busiest = nullptr;
  for (const auto& [address, source] : sources) {
    if (!busiest || source.waiting > busiest->waiting ||
        (source.waiting == busiest->waiting && source.oldest->second.accepted < busiest->oldest->second.accepted)) {
      busiest = &source;
    }
  }
  return busiest && busiest->waiting > spared_waiting_per_address ? busiest->oldest : nullptr;
}

// Rules 5 and 6: the one of `waiting` whose address had the most idle
// admissions lately, counting only more than `brisk_admissions`; the one
// that has waited longest among those.
Registered* first_to_give_way(const std::vector<Registered*>& waiting, const RecentAddresses& admitted,
                              const RecentAddresses& served) {
  const auto briskness = [&](const model::OpenConnection& connection) {
    const std::size_t opened = admitted.count(connection.remote_address);
    const std::size_t done = served.count(connection.remote_address);
    const std::size_t idle = opened > done ? opened - done : 0;
    return idle <= brisk_admissions ? std::size_t{0} : idle;
  };
  Registered* chosen = nullptr;
  std::size_t chosen_briskness = 0;
  for (Registered* entry : waiting) {
    const std::size_t times = briskness(entry->second);
    if (!chosen || times > chosen_briskness ||
        (times == chosen_briskness && entry->second.accepted < chosen->second.accepted)) {
      chosen = entry;
      chosen_briskness = times;
    }
  }
  return chosen;
}

// Shuts the connection down unless its worker has just taken up its request:
// whichever of the two clears the flag first decides. Whether it was closed.
bool close_to_make_room(model::OpenConnection& connection) {
  bool waiting = true;
  if (!connection.awaiting_request->compare_exchange_strong(waiting, false)) return false;
  ::shutdown(connection.handle.get(), SHUT_RDWR);
  return true;
}

}  // namespace

void RecentAddresses::note(const std::string& address, model::Clock::time_point now) {
  noted_.emplace_back(now, address);
  ++counts_[address];
}

void RecentAddresses::forget_older(model::Clock::time_point now) {
  while (!noted_.empty() && now - noted_.front().first >= span_) {
    const auto it = counts_.find(noted_.front().second);
    if (--it->second == 0) counts_.erase(it);
    noted_.pop_front();
  }
}

std::size_t RecentAddresses::count(const std::string& address) const {
  const auto it = counts_.find(address);
  return it == counts_.end() ? 0 : it->second;
}

void RoomLedger::hold(const std::string& key, const std::string& source, WorkerSlot slot,
                      model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  held_.erase(key);
  held_.emplace(key, Held{.source = source, .slot = std::move(slot)});
  forget_until(now);
  admitted_.note(source, now);
}

void RoomLedger::progressed(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (const auto it = held_.find(key); it != held_.end()) it->second.progress = Progress::hello_admitted;
}

void RoomLedger::served(const std::string& key, Served how, model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  forget_until(now);
  const std::string& source = it->second.source;
  if (how == Served::identity_probe) {
    if (served_probes_.count(source) >= served_probes_per_address) return;
    served_probes_.note(source, now);
  }
  served_.note(source, now);
}

void RoomLedger::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  // A connection closed to make room gave its slot and its record away.
  held_.erase(key);
}

std::optional<WorkerSlot> RoomLedger::slot_for_newcomer(Runtime& rt, const std::string& newcomer,
                                                        model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto closed = close_locked(rt, newcomer, now);
  if (!closed) return std::nullopt;
  auto held = held_.extract(*closed);
  if (held.empty()) return std::nullopt;
  return std::move(held.mapped().slot);
}

std::optional<std::string> RoomLedger::close_waiting_connection(Runtime& rt, const std::string& newcomer,
                                                                model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return close_locked(rt, newcomer, now);
}

void RoomLedger::forget_until(model::Clock::time_point now) {
  for (RecentAddresses* record : {&room_made_, &closed_, &admitted_, &served_, &served_probes_}) {
    record->forget_older(now);
  }
}

bool RoomLedger::may_close_for(const std::string& address) const {
  return closed_.count(address) == 0 && room_made_.count(address) < room_per_address;
}

Progress RoomLedger::progress_of(const std::string& key) const {
  const auto it = held_.find(key);
  return it == held_.end() ? Progress::nothing_shown : it->second.progress;
}

std::optional<std::string> RoomLedger::close_locked(Runtime& rt, const std::string& newcomer,
                                                    model::Clock::time_point now) {
  forget_until(now);
  auto connections = rt.connections.lock();
  for (;;) {
    const std::vector<Registered*> waiting =
        least_progressed_waiting(*connections, [this](const std::string& key) { return progress_of(key); });
    // Rule 4: any address's connection, within the newcomer's share of room.
    bool from_any_address = false;
    Registered* chosen = oldest_of_busiest_address(waiting);
    if (!chosen && may_close_for(newcomer)) {
      chosen = first_to_give_way(waiting, admitted_, served_);
      from_any_address = true;
    }
    if (!chosen) return std::nullopt;
    if (close_to_make_room(chosen->second)) {
      if (from_any_address) {
        room_made_.note(newcomer, now);
        closed_.note(chosen->second.remote_address, now);
      }
      return chosen->first;
    }
  }
}

namespace {

// Takes the connection's request (or probe) up, unless it was closed to make
// room first: whether it is still the worker's to serve.
bool take_up(const Admitted* admitted) { return !admitted || admitted->awaiting_request.exchange(false); }

void note_served(const Admitted* admitted, Served how) {
  if (admitted) admitted->room.served(admitted->key, how);
}

Status answer_identity_probe(Runtime& rt, int fd, const util::Deadline& deadline, const Admitted* admitted) {
  if (!take_up(admitted)) return util::failure(closed_to_make_room);
  util::DeadlineStream stream(fd, deadline);
  TRY(protocol::write_text(stream, model::to_text(identity::public_identity(rt))));
  note_served(admitted, Served::identity_probe);
  return {};
}

// The handshake the identification line names, noting for the worker cap
// when the connection has shown how far it got.
Result<identity::Accepted> handshake(Runtime& rt, const std::string& line, util::UniqueFd socket,
                                     const util::Deadline& deadline, const Admitted* admitted) {
  const auto progressed = [admitted] {
    if (admitted) admitted->room.progressed(admitted->key);
  };
  if (line == identity::auto_tls_line) return identity::accept_auto(rt, std::move(socket), deadline, progressed);
  if (line != identity::tls_line) return util::failure(unknown_protocol_error);
  // Its line is a fixed text and nothing else comes before TLS, so anyone
  // could send it and stall: it counts from its handshake, in which it
  // showed a pinned certificate.
  auto accepted = identity::accept(rt, std::move(socket), deadline);
  if (accepted) progressed();
  return accepted;
}

}  // namespace

Status serve(const RuntimeRef& rt, util::UniqueFd socket, const Admitted* admitted) {
  const auto peer = TRY(util::system::peer_address(socket.get()));
  // Only an IPv4 source is ever a peer's stored host.
  const std::string remote = peer.ipv4 ? peer.text : std::string();
  TRY(util::system::set_blocking(socket.get()));
  TRY(protocol::prepare_socket(socket.get(), identity::io_timeout, identity::io_timeout));

  // One deadline from accept until the request envelope has been read.
  auto deadline = util::Deadline::within(identity::served_deadline, identity::io_timeout);
  const std::string line = TRY([&] {
    util::DeadlineStream plain(socket.get(), deadline);
    return protocol::line(plain);
  }());

  if (line == identity::identity_line) return answer_identity_probe(*rt, socket.get(), deadline, admitted);
  auto accepted = TRY(handshake(*rt, line, std::move(socket), deadline, admitted));
  const std::string& device_id = accepted.device_id;
  util::tls::TlsStream& stream = accepted.stream;

  const auto envelope = TRY(protocol::read(stream));
  if (!take_up(admitted)) return util::failure(closed_to_make_room);
  note_served(admitted, Served::request);
  TRY(stream.end_deadline());
  const Value data = TRY(read_envelope(envelope, device_id));
  TRY(rt->trust(device_id));

  // A request that takes the connection over updates no peer and emits no event.
  const Route route = route_of(*rt, data);
  if (route.handler && route.handler->takeover) return route.handler->takeover(rt, device_id, data, stream);
  auto reply = answer(*rt, route, device_id, data, stream);
  refresh_last_seen(*rt, device_id, remote);
  rt->changed();
  return protocol::write(stream, reply ? *reply : error_reply(reply.error()));
}

}  // namespace network
