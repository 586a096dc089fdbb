// The peer service: its lifecycle and the request table. Serving and the
// worker cap are in network_serve.cpp, the reachability checks in
// network_checks.cpp.
//
// Map (section: the thread that runs it, and its file)
//   listeners, discovery socket, lifecycle (start, reconcile, stop,
//     interface status): the caller's thread, and the detached supervisor of
//     each service generation, which once a second runs the table's tick
//     hooks, reconciles and schedules the peer checks; one accept loop thread
//     per listening address hands each connection to a detached worker
//   the table: start-up's thread, before the service starts
//   serving (network_serve.cpp): the worker of one accepted connection, from
//     its identification line to its reply; the feature's handler runs on
//     it; the room ledger that makes room when every worker is taken
//   reachability checks (network_checks.cpp): the supervisor's pool of
//     reused threads, one check at a time each; the supervisor's end waits
//     for the running ones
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
// until its worker ends and gives it back; its worker tells it how far the
// connection got and when it was served, by which it chooses (the numbered
// rules in network_detail.hpp).
#include "network/network.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "network/discovery.hpp"
#include "network/network_detail.hpp"
#include "util/ipv4.hpp"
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
  // However serving ends, a handler's exception included, the connection
  // leaves the registry and its slot goes back: a slot kept by a worker that
  // is gone would be lost to the service for good.
  struct Unregister {
    Runtime& rt;
    const std::string& key;
    RoomLedger& room;
    ~Unregister() {
      rt.connections.lock()->erase(key);
      room.release(key);
    }
  } unregister{*rt, key, room};
  const Admitted admitted{.room = room, .key = key, .awaiting_request = awaiting_request};
  (void)serve(rt, std::move(socket), &admitted);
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
  return room.slot_for_newcomer(rt, source);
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
  model::OpenConnection entry{address, std::move(second), source, model::Clock::now(), awaiting};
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

std::vector<interface::Interface> enabled_interfaces(const std::vector<interface::Interface>& all,
                                                     const std::vector<std::string>& disabled) {
  std::vector<interface::Interface> out;
  for (const auto& i : all) {
    if (std::find(disabled.begin(), disabled.end(), i.name) == disabled.end()) out.push_back(i);
  }
  return out;
}

}  // namespace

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
  const auto all = TRY(interface_list::interfaces());
  Status result;
  {
    auto service = rt->service.lock();
    ServiceState& state = state_of(*service);
    if (!state.started) return {};
    const model::Settings settings = *rt->settings.lock();
    if (settings.port == 0) return util::failure(bad_port_error);
    const auto wanted = enabled_interfaces(all, settings.disabledInterfaces);
    reconcile_interfaces(rt, state, wanted, settings.port);
    {
      auto live = rt->interfaces.lock();
      live->clear();
      for (const auto& [address, binding] : state.bindings) live->push_back(binding.interface);
    }
    rt->running.store(!state.bindings.empty());
    reconcile_discovery(rt, state, settings.port);
    if (!wanted.empty() && state.bindings.empty()) result = util::failure(no_listener_error);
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
  const auto all = TRY(interface_list::interfaces());
  auto service = rt.service.lock();
  ServiceState& state = state_of(*service);
  const std::vector<std::string> disabled = rt.settings.lock()->disabledInterfaces;
  std::vector<InterfaceStatus> rows;
  rows.reserve(all.size());
  for (const auto& i : all) {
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

}  // namespace network
