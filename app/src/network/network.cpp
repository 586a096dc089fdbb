// The peer service.
//
// Map (section: the thread that runs it)
//   listeners, discovery socket, lifecycle (start, reconcile, stop,
//     interface status): the caller's thread, and the detached supervisor of
//     each service generation, which once a second runs the table's tick
//     hooks, reconciles and schedules the peer checks; one accept loop thread
//     per listening address hands each connection to a detached worker
//   the table: start-up's thread, before the service starts
//   serving: the worker of one accepted connection, from its identification
//     line to its reply; the feature's handler runs on it
//   reachability checks: the supervisor's pool of reused threads, one check
//     at a time each; the supervisor's end waits for the running ones
//
// Locks: `service` is held for a whole reconciliation pass after the interface
// enumeration and while stopping; inside it `settings`, `interfaces` and
// `connections` are taken one at a time. Accept loops and the discovery loop
// are joined while `service` is held; they never take it, so the join ends.
// A registered connection is shut down through its second handle; its worker
// removes the registry entry when it ends. No lock is held across network I/O.
//
// Worker slots: an accepted connection is served only with a slot of the
// shared count. When none is free, the accept loop may shut down one
// registered connection that is still waiting for its request and take its
// slot over from the service's one room ledger (under the ledger's lock,
// then `connections`); nothing waits for that connection's worker, which
// ends without a slot. The ledger keeps every admitted connection's slot
// until its worker ends and gives it back, and counts each address's
// admissions, by which it chooses.
#include "network/network.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "network/discovery.hpp"
#include "network/identity.hpp"
#include "base/protocol.hpp"
#include "util/deadline.hpp"
#include "util/ipv4.hpp"
#include "util/openssl.hpp"
#include "util/system.hpp"
#include "util/thread.hpp"
#include "util/thread_pool.hpp"

namespace network {

using model::Runtime;
using network_client::WorkerSlot;
using network_client::max_inbound_workers;
using network_client::max_outgoing_workers;

namespace {

// The pause after an accept error, and the longest a stop flag goes unseen.
constexpr auto accept_poll_interval = std::chrono::milliseconds(30);
std::atomic<std::chrono::milliseconds::rep> supervisor_tick_ms{default_supervisor_tick.count()};
constexpr int listen_backlog = 128;

Result<util::UniqueFd> open_listener(const std::string& address, std::uint16_t port) {
  const auto parsed = util::ipv4::parse(address);
  if (!parsed) return std::unexpected(model::err(EINVAL));
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(model::err(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(model::err(errno));
  const sockaddr_in sa = util::ipv4::socket_address(*parsed, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(model::err(errno));
  }
  if (::listen(fd.get(), listen_backlog) != 0) return std::unexpected(model::err(errno));
  return fd;
}

Result<util::UniqueFd> open_discovery_socket(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(model::err(errno));
  const sockaddr_in sa = util::ipv4::socket_address(INADDR_ANY, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(model::err(errno));
  }
  return fd;
}

void connection_worker(const RuntimeRef& rt, util::UniqueFd socket, const std::string& key,
                       std::atomic<bool>& awaiting_request, RoomLedger& room) {
  (void)serve(rt, std::move(socket), &awaiting_request);
  rt->connections.lock()->erase(key);
  room.release(key);
}

// The dotted source address of an accepted connection; empty when it has none.
std::string source_address(int fd) {
  auto peer = util::system::peer_address(fd);
  return peer && peer->ipv4 ? peer->text : std::string();
}

// A slot for a newly accepted connection from `source`: a free one, or the
// one of a waiting connection closed to make room.
std::optional<WorkerSlot> slot_for_new_connection(Runtime& rt, const std::string& source, RoomLedger& room) {
  if (auto slot = WorkerSlot::admit(rt, max_inbound_workers)) return slot;
  return room.make_room(rt, source);
}

// Hands one accepted connection to its own worker, or closes it when the
// worker count is full and no waiting connection gives way, or no worker can
// be made.
void admit_connection(const RuntimeRef& rt, util::UniqueFd socket, const std::string& address,
                      const std::shared_ptr<RoomLedger>& room) {
  std::string source = source_address(socket.get());
  auto slot = slot_for_new_connection(*rt, source, *room);
  if (!slot) return;
  util::UniqueFd second(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!second) return;
  const std::string key = model::id();
  auto awaiting = std::make_shared<std::atomic<bool>>(true);
  // Held before the connection can be chosen to make room.
  room->hold(key, source, std::move(*slot));
  model::OpenConnection entry{address, std::move(second), std::move(source), model::Clock::now(), awaiting};
  rt->connections.lock()->insert_or_assign(key, std::move(entry));
  auto shared_socket = std::make_shared<util::UniqueFd>(std::move(socket));
  const bool started = util::try_spawn_detached([rt, shared_socket, key, awaiting, room] {
    connection_worker(rt, std::move(*shared_socket), key, *awaiting, *room);
  });
  if (!started) {
    rt->connections.lock()->erase(key);
    room->release(key);
  }
}

void accept_loop(RuntimeRef rt, util::UniqueFd listener, std::string address,
                 std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RoomLedger> room) {
  while (!stop->load()) {
    pollfd p{listener.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(accept_poll_interval.count()));
    if (ready <= 0) continue;
    util::UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) {
      // Nothing waiting is the normal race with another wake-up; anything else
      // (EMFILE leaves the listener readable) waits before the next attempt.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) std::this_thread::sleep_for(accept_poll_interval);
      continue;
    }
    admit_connection(rt, std::move(socket), address, room);
  }
}

void stop_binding(Runtime& rt, Binding& binding) {
  binding.stop->store(true);
  if (binding.handle.joinable()) binding.handle.join();
  auto connections = rt.connections.lock();
  for (auto& [key, connection] : *connections) {
    if (connection.local_address == binding.interface.address) ::shutdown(connection.handle.get(), SHUT_RDWR);
  }
}

void stop_discovery(DiscoveryWorker& worker) {
  worker.stop->store(true);
  if (worker.handle.joinable()) worker.handle.join();
}

ServiceState& state_of(std::shared_ptr<ServiceState>& slot) {
  if (!slot) {
    slot = std::make_shared<ServiceState>();
    slot->room = std::make_shared<RoomLedger>();
  }
  return *slot;
}

bool is_stale(const Binding& b, std::uint16_t port, const std::vector<interface::Interface>& wanted) {
  if (b.port != port) return true;
  return std::none_of(wanted.begin(), wanted.end(), [&](const interface::Interface& i) {
    return i.address == b.interface.address && i.name == b.interface.name;
  });
}

void reconcile_interfaces(const RuntimeRef& rt, ServiceState& state, const std::vector<interface::Interface>& wanted,
                          std::uint16_t port) {
  std::vector<std::string> stale;
  for (const auto& [address, binding] : state.bindings) {
    if (is_stale(binding, port, wanted)) stale.push_back(address);
  }
  for (const std::string& address : stale) {
    auto node = state.bindings.extract(address);
    stop_binding(*rt, node.mapped());
  }
  state.bind_errors.clear();
  for (const interface::Interface& interface : wanted) {
    if (auto it = state.bindings.find(interface.address); it != state.bindings.end()) {
      it->second.interface = interface;
      continue;
    }
    auto listener = open_listener(interface.address, port);
    if (!listener) {
      state.bind_errors[interface.address] = listener.error();
      continue;
    }
    if (auto r = util::system::set_non_blocking(listener->get()); !r) {
      state.bind_errors[interface.address] = r.error();
      continue;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop;
    try {
      loop = std::thread([rt, fd = std::make_shared<util::UniqueFd>(std::move(*listener)), address = interface.address,
                          stop, room = state.room]() noexcept {
        try {
          accept_loop(rt, std::move(*fd), address, stop, room);
        } catch (...) {
        }
      });
    } catch (const std::system_error& e) {
      state.bind_errors[interface.address] = e.what();
      continue;
    }
    state.bindings.emplace(interface.address, Binding{interface, std::move(stop), std::move(loop), port});
  }
}

void reconcile_discovery(const RuntimeRef& rt, ServiceState& state, std::uint16_t port) {
  if (state.discovery && (state.bindings.empty() || state.discovery->port != port)) {
    stop_discovery(*state.discovery);
    state.discovery.reset();
  }
  state.discovery_error.reset();
  if (state.bindings.empty() || state.discovery) return;
  auto socket = open_discovery_socket(port);
  if (!socket) {
    state.discovery_error = std::string(discovery_bind_error_prefix) + socket.error();
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread loop = discovery::launch(rt, std::move(*socket), stop);
    state.discovery = DiscoveryWorker{std::move(stop), std::move(loop), port};
  } catch (const std::system_error& e) {
    state.discovery_error = std::string(discovery_bind_error_prefix) + e.what();
  }
}

void supervisor(std::weak_ptr<Runtime> weak, std::uint64_t generation) {
  Checks checks;
  // Declared last, so it goes first: its end waits for the checks still
  // running, which hold the runtime themselves.
  util::ThreadPool check_threads(max_outgoing_workers, std::string(check_thread_name));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(supervisor_tick_ms.load()));
    RuntimeRef rt = weak.lock();
    if (!rt || rt->generation.load() != generation) return;
    {
      auto service = rt->service.lock();
      if (!*service || !(*service)->started) return;
    }
    // The features' rounds first: the speed check's expires it when due, and
    // nothing else times it out.
    if (rt->requests) {
      for (const Hook& tick : rt->requests->tick) tick(*rt);
    }
    (void)reconcile(rt);
    schedule_peer_checks(rt, checks, check_threads);
  }
}

}  // namespace

std::vector<interface::Interface> enabled_interfaces(const std::vector<interface::Interface>& all,
                                                     const std::vector<std::string>& disabled) {
  std::vector<interface::Interface> out;
  for (const auto& i : all) {
    if (std::find(disabled.begin(), disabled.end(), i.name) == disabled.end()) out.push_back(i);
  }
  return out;
}

Status start(const RuntimeRef& rt) {
  bool was_started;
  {
    auto service = rt->service.lock();
    ServiceState& state = state_of(*service);
    was_started = std::exchange(state.started, true);
  }
  if (was_started) return reconcile(rt);
  const std::uint64_t generation = rt->generation.fetch_add(1) + 1;
  auto result = reconcile(rt);
  util::spawn_detached_or_die([weak = std::weak_ptr<Runtime>(rt), generation] { supervisor(weak, generation); });
  return result;
}

Status reconcile(const RuntimeRef& rt) {
  auto all = interface_list::interfaces();
  if (!all) return std::unexpected(all.error());
  Status result;
  {
    auto service = rt->service.lock();
    ServiceState& state = state_of(*service);
    if (!state.started) return {};
    const model::Settings settings = *rt->settings.lock();
    if (settings.port == 0) return std::unexpected(std::string(bad_port_error));
    const auto wanted = enabled_interfaces(*all, settings.disabledInterfaces);
    reconcile_interfaces(rt, state, wanted, settings.port);
    {
      auto live = rt->interfaces.lock();
      live->clear();
      for (const auto& [address, binding] : state.bindings) live->push_back(binding.interface);
    }
    rt->running.store(!state.bindings.empty());
    reconcile_discovery(rt, state, settings.port);
    if (!wanted.empty() && state.bindings.empty()) result = std::unexpected(std::string(no_listener_error));
  }
  rt->changed();
  return result;
}

void set_supervisor_tick_for_tests(std::chrono::milliseconds period) { supervisor_tick_ms.store(period.count()); }

void stop(Runtime& rt) {
  // Read once: the table does not change while the service runs.
  const std::shared_ptr<const RequestTable> table = rt.requests;
  if (table) {
    for (const Hook& hook : table->before_stop) hook(rt);
  }
  rt.generation.fetch_add(1);
  {
    auto service = rt.service.lock();
    ServiceState& state = state_of(*service);
    state.started = false;
    for (auto& [address, binding] : state.bindings) stop_binding(rt, binding);
    state.bindings.clear();
    rt.interfaces.lock()->clear();
    if (state.discovery) {
      stop_discovery(*state.discovery);
      state.discovery.reset();
    }
    rt.running.store(false);
  }
  if (table) {
    for (const Hook& hook : table->after_stop) hook(rt);
  }
  rt.changed();
}

Result<std::vector<InterfaceStatus>> interface_status(Runtime& rt) {
  auto all = interface_list::interfaces();
  if (!all) return std::unexpected(all.error());
  auto service = rt.service.lock();
  ServiceState& state = state_of(*service);
  const std::vector<std::string> disabled = rt.settings.lock()->disabledInterfaces;
  std::vector<InterfaceStatus> rows;
  rows.reserve(all->size());
  for (const auto& i : *all) {
    InterfaceStatus row{i.name, i.address, true, false, std::nullopt};
    row.enabled = std::find(disabled.begin(), disabled.end(), i.name) == disabled.end();
    const auto binding = state.bindings.find(i.address);
    row.listening = binding != state.bindings.end() && binding->second.interface.name == i.name;
    if (const auto error = state.bind_errors.find(i.address); error != state.bind_errors.end()) row.error = error->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> discovery_error(Runtime& rt) {
  auto service = rt.service.lock();
  return *service ? (*service)->discovery_error : std::nullopt;
}

util::json::Sorted to_value(const InterfaceStatus& s) {
  util::json::Sorted v = util::json::Sorted::object();
  v["name"] = s.name;
  v["address"] = s.address;
  v["enabled"] = s.enabled;
  v["listening"] = s.listening;
  v["error"] = s.error ? util::json::Sorted(*s.error) : util::json::Sorted(nullptr);
  return v;
}

// ---- the table ----------------------------------------------------------------------

void install(Runtime& rt, RequestTable table) { rt.requests = std::make_shared<const RequestTable>(std::move(table)); }

util::json::Sorted error_reply(std::string_view text) { return util::json::Sorted{{"error", text}}; }

// ---- serving ------------------------------------------------------------------------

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
    return std::unexpected(std::string(identity_mismatch_error));
  }
  const auto number = util::json::read_integer<std::int64_t>(*version);
  if (!number || *number != network_client::envelope_version) return std::unexpected(std::string(identity_mismatch_error));
  return envelope.find("data").value_or(Value());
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
  if (!route.handler || !route.handler->reply) return std::unexpected(std::string(unsupported_request_error));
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

Status answer_identity_probe(Runtime& rt, int fd, const util::Deadline& deadline) {
  util::DeadlineStream stream(fd, deadline);
  return protocol::write_text(stream, model::to_text(identity::public_identity(rt)));
}

// The handshake the identification line names.
Result<identity::Accepted> handshake(Runtime& rt, const std::string& line, util::UniqueFd socket,
                                     const util::Deadline& deadline) {
  if (line == identity::auto_tls_line) return identity::accept_auto(rt, std::move(socket), deadline);
  if (line == identity::tls_line) return identity::accept(rt, std::move(socket), deadline);
  return std::unexpected(std::string(unknown_protocol_error));
}

}  // namespace

namespace {

using Connections = std::map<std::string, model::OpenConnection>;

bool waits_for_request(const model::OpenConnection& connection) {
  return connection.awaiting_request && connection.awaiting_request->load();
}

using Registered = Connections::value_type;

// The oldest waiting connection of the address that holds the most waiting
// ones, when it holds more than the few spared; ties go to the address with
// the older connection.
Registered* oldest_of_busiest_address(Connections& connections) {
  struct Source {
    std::size_t waiting = 0;
    Registered* oldest = nullptr;
  };
  std::map<std::string, Source> sources;
  for (auto& entry : connections) {
    const model::OpenConnection& connection = entry.second;
    if (!waits_for_request(connection)) continue;
    Source& source = sources[connection.remote_address];
    ++source.waiting;
    if (!source.oldest || connection.accepted < source.oldest->second.accepted) source.oldest = &entry;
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

// The waiting connection whose address had the most connections admitted
// lately (`admitted`, by address), counting only more than
// `brisk_admissions`; the one that has waited longest among those.
Registered* first_to_give_way(Connections& connections, const std::map<std::string, std::size_t>& admitted) {
  const auto briskness = [&](const model::OpenConnection& connection) {
    const auto it = admitted.find(connection.remote_address);
    return it == admitted.end() || it->second <= brisk_admissions ? std::size_t{0} : it->second;
  };
  Registered* chosen = nullptr;
  std::size_t chosen_briskness = 0;
  for (auto& entry : connections) {
    if (!waits_for_request(entry.second)) continue;
    const std::size_t times = briskness(entry.second);
    if (!chosen || times > chosen_briskness ||
        (times == chosen_briskness && entry.second.accepted < chosen->second.accepted)) {
      chosen = &entry;
      chosen_briskness = times;
    }
  }
  return chosen;
}

// Shuts the connection down unless its worker has just read its request:
// whichever of the two clears the flag first decides. Whether it was closed.
bool close_to_make_room(model::OpenConnection& connection) {
  bool waiting = true;
  if (!connection.awaiting_request->compare_exchange_strong(waiting, false)) return false;
  ::shutdown(connection.handle.get(), SHUT_RDWR);
  return true;
}

// Notes one more `address` at `now` in a record of stamped addresses.
void note(std::deque<std::pair<model::Clock::time_point, std::string>>& stamped,
          std::map<std::string, std::size_t>& times, const std::string& address, model::Clock::time_point now) {
  stamped.emplace_back(now, address);
  ++times[address];
}

// Forgets the entries of such a record that are `span` old at `now`.
void forget_older(std::deque<std::pair<model::Clock::time_point, std::string>>& stamped,
                  std::map<std::string, std::size_t>& times, model::Clock::duration span,
                  model::Clock::time_point now) {
  while (!stamped.empty() && now - stamped.front().first >= span) {
    const auto it = times.find(stamped.front().second);
    if (--it->second == 0) times.erase(it);
    stamped.pop_front();
  }
}

}  // namespace

void RoomLedger::hold(const std::string& key, const std::string& source, WorkerSlot slot,
                      model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  slots_.emplace(key, std::move(slot));
  forget_until(now);
  note(admitted_, admitted_by_, source, now);
}

void RoomLedger::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  slots_.erase(key);
}

std::optional<WorkerSlot> RoomLedger::make_room(Runtime& rt, const std::string& newcomer,
                                                model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto closed = close_locked(rt, newcomer, now);
  if (!closed) return std::nullopt;
  auto held = slots_.extract(*closed);
  if (held.empty()) return std::nullopt;
  return std::move(held.mapped());
}

std::optional<std::string> RoomLedger::close_waiting_connection(Runtime& rt, const std::string& newcomer,
                                                                model::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return close_locked(rt, newcomer, now);
}

void RoomLedger::forget_until(model::Clock::time_point now) {
  forget_older(room_made_, room_made_by_, room_window, now);
  forget_older(closed_, closed_times_, closed_address_memory, now);
  forget_older(admitted_, admitted_by_, admission_window, now);
}

bool RoomLedger::may_make_room(const std::string& address) const {
  if (closed_times_.contains(address)) return false;
  const auto made = room_made_by_.find(address);
  return made == room_made_by_.end() || made->second < room_per_address;
}

std::optional<std::string> RoomLedger::close_locked(Runtime& rt, const std::string& newcomer,
                                                    model::Clock::time_point now) {
  forget_until(now);
  const bool may_close_any = may_make_room(newcomer);
  auto connections = rt.connections.lock();
  for (;;) {
    bool by_age = false;
    Registered* chosen = oldest_of_busiest_address(*connections);
    if (!chosen && may_close_any) {
      chosen = first_to_give_way(*connections, admitted_by_);
      by_age = true;
    }
    if (!chosen) return std::nullopt;
    if (close_to_make_room(chosen->second)) {
      if (by_age) {
        note(room_made_, room_made_by_, newcomer, now);
        note(closed_, closed_times_, chosen->second.remote_address, now);
      }
      return chosen->first;
    }
  }
}

Status serve(const RuntimeRef& rt, util::UniqueFd socket, std::atomic<bool>* awaiting_request) {
  auto peer = util::system::peer_address(socket.get());
  if (!peer) return std::unexpected(peer.error());
  // Only an IPv4 source is ever a peer's stored host.
  const std::string remote = peer->ipv4 ? peer->text : std::string();
  if (auto r = util::system::set_blocking(socket.get()); !r) return r;
  if (auto r = protocol::prepare_socket(socket.get(), identity::io_timeout, identity::io_timeout); !r) return r;

  // One deadline from accept until the request envelope has been read.
  auto deadline = util::Deadline::within(identity::served_deadline, identity::io_timeout);
  Result<std::string> line = [&] {
    util::DeadlineStream plain(socket.get(), deadline);
    return protocol::line(plain);
  }();
  if (!line) return std::unexpected(line.error());

  if (*line == identity::identity_line) return answer_identity_probe(*rt, socket.get(), deadline);
  auto accepted = handshake(*rt, *line, std::move(socket), deadline);
  if (!accepted) return std::unexpected(accepted.error());
  const std::string& device_id = accepted->device_id;
  util::tls::TlsStream& stream = accepted->stream;

  auto envelope = protocol::read(stream);
  if (!envelope) return std::unexpected(envelope.error());
  if (awaiting_request && !awaiting_request->exchange(false)) return std::unexpected(std::string(closed_to_make_room));
  if (auto r = stream.end_deadline(); !r) return r;
  auto data = read_envelope(*envelope, device_id);
  if (!data) return std::unexpected(data.error());
  if (auto trusted = rt->trust(device_id); !trusted) return std::unexpected(trusted.error());

  // A request that takes the connection over updates no peer and emits no event.
  const Route route = route_of(*rt, *data);
  if (route.handler && route.handler->takeover) return route.handler->takeover(rt, device_id, *data, stream);
  auto reply = answer(*rt, route, device_id, *data, stream);
  refresh_last_seen(*rt, device_id, remote);
  rt->changed();
  return protocol::write(stream, reply ? *reply : error_reply(reply.error()));
}

// ---- reachability checks -----------------------------------------------------------

bool check_peer(Runtime& rt, const model::Peer& peer) {
  const bool answered = network_client::request(rt, peer, util::json::Sorted{{"type", "ping"}}).has_value();
  if (!answered) {
    auto peers = rt.peers.lock();
    const auto it = peers->find(peer.deviceId);
    if (it != peers->end() && it->second.host == peer.host && it->second.port == peer.port) {
      it->second.latencyMs.reset();
    }
  }
  rt.changed();
  return answered;
}

namespace {

// The failed checks in a row that a peer's next check follows. An answer
// ends the row, and so does news of the peer since the last check began; a
// trusted peer keeps its spacing whatever happens.
unsigned failures_so_far(const ReachabilityCheck& record, const model::Peer& peer) {
  if (peer.trusted || record.state->answered.load()) return 0;
  const bool heard_since =
      peer.lastSeen != record.last_seen || peer.host != record.host || peer.port != record.port;
  return heard_since ? 0 : record.failures_before + 1;
}

// The spacing after `failures` failed checks in a row, or none once it would
// exceed the schedule's longest.
std::optional<std::chrono::milliseconds> spacing_after(unsigned failures, const CheckSchedule& schedule) {
  std::chrono::milliseconds spacing = schedule.base;
  for (unsigned i = 0; i < failures; ++i) {
    spacing *= 2;
    if (spacing > schedule.longest) return std::nullopt;
  }
  return spacing;
}

// Drops the records of ended checks of peers no longer known; a known
// peer's record keeps its spacing.
void forget_departed(Checks& checks, const std::vector<model::Peer>& peers) {
  std::unordered_set<std::string_view> known;
  known.reserve(peers.size());
  for (const model::Peer& peer : peers) known.insert(peer.deviceId);
  std::erase_if(checks, [&](const auto& entry) {
    return !entry.second.state->running.load() && !known.contains(entry.first);
  });
}

// A peer and the record of its last check, if any.
struct Candidate {
  const model::Peer* peer;
  const ReachabilityCheck* record;
};

// Peers never checked first, in the order given, then from the oldest check
// to the newest.
std::vector<Candidate> in_check_order(const std::vector<model::Peer>& peers, const Checks& checks) {
  std::vector<Candidate> order;
  order.reserve(peers.size());
  for (const model::Peer& peer : peers) {
    const auto it = checks.find(peer.deviceId);
    order.push_back({&peer, it == checks.end() ? nullptr : &it->second});
  }
  std::stable_sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
    if (!a.record) return b.record != nullptr;
    if (!b.record) return false;
    return a.record->started < b.record->started;
  });
  return order;
}

}  // namespace

void schedule_peer_checks(const RuntimeRef& rt, Checks& checks, util::ThreadPool& pool,
                          const CheckSchedule& schedule) {
  if (!rt->running.load()) return;
  std::vector<model::Peer> peers;
  {
    auto map = rt->peers.lock();
    for (const auto& [id, peer] : *map) peers.push_back(peer);
  }
  forget_departed(checks, peers);
  const auto now = schedule.now();
  for (const Candidate& candidate : in_check_order(peers, checks)) {
    const model::Peer& peer = *candidate.peer;
    if (peer.deviceId == rt->identity.device_id) continue;
    unsigned failures = 0;
    if (const ReachabilityCheck* record = candidate.record) {
      if (record->state->running.load()) continue;
      failures = failures_so_far(*record, peer);
      const auto spacing = spacing_after(failures, schedule);
      if (!spacing || now - record->started < *spacing) continue;
    }
    auto slot = WorkerSlot::admit(*rt, max_outgoing_workers);
    if (!slot) return;
    auto state = std::make_shared<CheckState>();
    auto shared_slot = std::make_shared<WorkerSlot>(std::move(*slot));
    // The slot goes back with the task, as soon as it has run; the pooled
    // thread then waits for the next check holding none.
    const bool started = pool.post([rt, peer, state, shared_slot] {
      struct Done {
        std::atomic<bool>& flag;
        ~Done() {
          util::openssl::release_thread_state();
          flag.store(false);
        }
      } done{state->running};
      state->answered.store(check_peer(*rt, peer));
    });
    if (!started) continue;
    checks.insert_or_assign(peer.deviceId, ReachabilityCheck{.started = schedule.now(),
                                                       .state = std::move(state),
                                                       .failures_before = failures,
                                                       .last_seen = peer.lastSeen,
                                                       .host = peer.host,
                                                       .port = peer.port});
  }
}

}  // namespace network
