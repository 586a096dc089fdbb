// Module discovery: the datagrams, the rate map, the verification of a
// trusted device's new endpoint, the announcements and the receive loop.
// The peer map's give-way is discovery_peers.cpp's.
#include "network/discovery_parts.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "network/identity.hpp"
#include "base/store.hpp"
#include "util/guarded.hpp"
#include "util/ipv4.hpp"
#include "util/json.hpp"
#include "util/thread.hpp"
#include "util/system.hpp"
#include "util/uuid.hpp"

namespace discovery {

// ---- discovery datagrams ---------------------------------------------------------

namespace {

using model::Peer;
using util::json::Value;

util::json::Status read_packet_presence(const Value& v, Packet& packet) {
  packet.presence = TRY(model::read_presence(v));
  return {};
}

using util::json::into;
using util::json::read_integer;
using util::json::read_string;

constexpr std::array<util::json::Field<Packet>, 7> packet_fields{{
    {"app", into<read_string, &Packet::app>},
    {"version", into<read_integer<std::uint8_t>, &Packet::version>},
    {"kind", into<read_string, &Packet::kind>},
    {"deviceId", into<read_string, &Packet::deviceId>},
    {"displayName", into<read_string, &Packet::displayName>},
    {"presence", read_packet_presence, false},
    {"port", into<read_integer<std::uint16_t>, &Packet::port>},
}};

}  // namespace

std::string to_text(const Packet& packet) {
  util::json::Ordered o = util::json::Ordered::object();
  o["app"] = packet.app;
  o["version"] = packet.version;
  o["kind"] = packet.kind;
  o["deviceId"] = packet.deviceId;
  o["displayName"] = packet.displayName;
  o["presence"] = model::presence_word(packet.presence);
  o["port"] = packet.port;
  return util::json::dump(o);
}

Result<Packet> read_packet(std::string_view text) {
  return util::json::read_text(text, [](const Value& v) { return util::json::read_record(v, "Packet", packet_fields); });
}

std::optional<Packet> accept_datagram(std::string_view datagram, std::string_view own_device_id) {
  if (datagram.size() > max_datagram_bytes) return std::nullopt;
  auto packet = read_packet(datagram);
  if (!packet) return std::nullopt;
  // Our own broadcasts come back to us; an id is ours in any of its spellings.
  const bool acceptable = packet->app == app_name && packet->version == packet_version &&
                          !identity::same_device(own_device_id, packet->deviceId) &&
                          util::uuid::parse(packet->deviceId).has_value() &&
                          packet->displayName.size() <= model::max_display_name_bytes && packet->port != 0 &&
                          (packet->kind == kind_discover || packet->kind == kind_announce);
  if (!acceptable) return std::nullopt;
  return std::move(*packet);
}

const Interface* reply_interface(const std::vector<Interface>& live, std::uint32_t source) {
  for (const Interface& entry : live) {
    const auto address = util::ipv4::parse(entry.address);
    const auto netmask = util::ipv4::parse(entry.netmask);
    if (address && netmask && ((*address ^ source) & *netmask) == 0) return &entry;
  }
  return nullptr;
}

bool RateLimiter::admit(std::uint32_t source, model::Clock::time_point now) {
  auto it = last_.find(source);
  if (it == last_.end()) {
    if (last_.size() >= max_rate_addresses && !forget_least_lately_passed(now)) return false;
    last_.emplace(source, now);
    return true;
  }
  // A dropped datagram does not push the interval on: a sender that repeats
  // faster than the limit still gets one datagram a second through.
  if (now - it->second < rate_interval) return false;
  it->second = now;
  return true;
}

bool RateLimiter::forget_least_lately_passed(model::Clock::time_point now) {
  const auto oldest = std::ranges::min_element(last_, {}, [](const auto& entry) { return entry.second; });
  if (now - oldest->second < rate_interval) return false;
  last_.erase(oldest);
  return true;
}

std::optional<Peer> verification_candidate(const std::map<std::string, Peer>& peers, const Packet& packet,
                                           std::uint32_t source, std::uint64_t now) {
  const auto it = peers.find(packet.deviceId);
  if (it == peers.end()) return std::nullopt;
  const Peer& stored = it->second;
  const std::string host = util::ipv4::format(source);
  if (!stored.trusted || !interface_list::prefer_endpoint(stored, source, now)) return std::nullopt;
  const bool unchanged = stored.host == host && stored.port == packet.port &&
                         stored.displayName == packet.displayName && stored.presence == packet.presence;
  if (unchanged) return std::nullopt;
  Peer candidate = stored;
  candidate.host = host;
  candidate.port = packet.port;
  return candidate;
}

namespace {

// Above every runtime rank: the claim set is only ever taken alone.
constexpr unsigned rank_verifications = 20;

// Keyed by runtime as well, so that copies run side by side in one test
// process do not hold back each other's verifications.
using VerificationKey = std::pair<const model::Runtime*, std::string>;

util::Guarded<std::set<VerificationKey>>& verifications_in_flight() {
  // Never destroyed: detached verification threads may still end after main
  // has returned.
  static auto* const set = new util::Guarded<std::set<VerificationKey>>(rank_verifications, "verifications");
  return *set;
}

}  // namespace

std::optional<VerificationTicket> VerificationTicket::take(model::Runtime& rt, const std::string& device_id) {
  auto slot = network_client::WorkerSlot::admit(rt, network_client::max_outgoing_workers);
  if (!slot) return std::nullopt;
  if (!verifications_in_flight().lock()->emplace(&rt, device_id).second) return std::nullopt;
  return VerificationTicket(std::move(*slot), &rt, device_id);
}

VerificationTicket::VerificationTicket(network_client::WorkerSlot slot, const model::Runtime* rt, std::string device_id)
    : slot_(std::move(slot)), rt_(rt), device_id_(std::move(device_id)) {}

VerificationTicket::VerificationTicket(VerificationTicket&& other) noexcept
    : slot_(std::move(other.slot_)), rt_(other.rt_), device_id_(std::exchange(other.device_id_, std::nullopt)) {}

VerificationTicket::~VerificationTicket() {
  if (device_id_) verifications_in_flight().lock()->erase(VerificationKey(rt_, *device_id_));
}

void take_ping_reply(Peer& candidate, const Value& reply) {
  // A datagram's name is not held to the rule: it only ever labels an
  // unverified device.
  if (const auto name = reply.find("displayName");
      name && name->is_string() && model::valid_display_name(name->text())) {
    candidate.displayName = name->text();
  }
  const auto presence = reply.find("presence");
  const auto read = presence ? model::read_presence(*presence) : Result<model::Presence>(std::unexpected(""));
  candidate.presence = read.value_or(model::Presence::online);
}

void store_verified(model::Runtime& rt, const Peer& candidate, std::uint32_t source) {
  auto db = rt.db.lock();
  auto peers = rt.peers.lock();
  const auto it = peers->find(candidate.deviceId);
  if (it == peers->end() || !it->second.trusted || !interface_list::prefer_endpoint(it->second, source, model::now())) return;
  const auto moved = store::move_peer(*db, candidate.deviceId, candidate.host, candidate.port, candidate.displayName);
  if (!moved || *moved != 1) return;
  Peer& stored = it->second;
  stored.presence = candidate.presence;
  stored.host = candidate.host;
  stored.port = candidate.port;
  stored.displayName = candidate.displayName;
  stored.lastSeen = model::now();
}

void verify(model::Runtime& rt, Peer candidate, std::uint32_t source) {
  util::json::Sorted ping = util::json::Sorted::object();
  ping["type"] = "ping";
  const auto reply = network_client::request(rt, candidate, ping);
  if (!reply) return;
  take_ping_reply(candidate, *reply);
  store_verified(rt, candidate, source);
  rt.changed();
}

namespace {

void start_verification(const model::RuntimeRef& rt, Peer candidate, std::uint32_t source) {
  auto ticket = VerificationTicket::take(*rt, candidate.deviceId);
  if (!ticket) return;
  // When no thread can be made the body is dropped unrun, and the ticket in it
  // gives the slot and the claim back; the loop carries on.
  (void)util::try_spawn_detached(
      [rt, candidate = std::move(candidate), source, ticket = std::move(*ticket)]() mutable {
        verify(*rt, std::move(candidate), source);
      });
}

}  // namespace

void handle_datagram(const model::RuntimeRef& rt, std::string_view datagram, std::uint32_t source,
                     DatagramMemory& memory, model::Clock::time_point arrival) {
  if (datagram.size() > max_datagram_bytes) return;
  const std::vector<Interface> live = *rt->interfaces.lock();
  const Interface* reply_from = reply_interface(live, source);
  if (reply_from == nullptr) return;
  auto packet = accept_datagram(datagram, rt->identity.device_id);
  // Only datagrams worth acting on count against their sender's rate.
  if (!packet || !memory.rate.admit(source, arrival)) return;
  const std::uint64_t now = model::now();
  enter_sender(*rt, *packet, source, now, memory.senders);
  auto candidate = verification_candidate(*rt->peers.lock(), *packet, source, now);
  if (candidate) start_verification(rt, std::move(*candidate), source);
  // The answer goes to the service port the sender named, never to the
  // datagram's source port.
  if (packet->kind == kind_discover) (void)send_on(*rt, *reply_from, kind_announce, source, packet->port);
  rt->changed();
}

namespace {

std::string own_packet_text(model::Runtime& rt, std::string_view kind) {
  const model::Settings settings = *rt.settings.lock();
  return to_text(Packet{
      .app = std::string(app_name),
      .version = packet_version,
      .kind = std::string(kind),
      .deviceId = rt.identity.device_id,
      .displayName = settings.displayName,
      .presence = settings.presence,
      .port = settings.port,
  });
}

}  // namespace

model::Status send_on(model::Runtime& rt, const Interface& from, std::string_view kind, std::uint32_t target,
                      std::uint16_t port) {
  const auto address = util::ipv4::parse(from.address);
  if (!address) return std::unexpected(model::err(EINVAL));
  const util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(model::err(errno));
  // Bound to the interface's address, so the datagram leaves from it and the
  // receiver sees a source inside the subnet it answers.
  const sockaddr_in local = util::ipv4::socket_address(*address, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(model::err(errno));
  }
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return std::unexpected(model::err(errno));
  }
  const std::string text = own_packet_text(rt, kind);
  const sockaddr_in to = util::ipv4::socket_address(target, port);
  if (::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return std::unexpected(model::err(errno));
  }
  return {};
}

model::Status announce(model::Runtime& rt) {
  const std::vector<Interface> live = *rt.interfaces.lock();
  const std::uint16_t port = rt.settings.lock()->port;
  if (live.empty()) return util::failure(no_live_interface_error);
  bool sent = false;
  for (const Interface& entry : live) {
    const auto broadcast = util::ipv4::parse(entry.broadcast);
    if (!broadcast) continue;
    if (send_on(rt, entry, kind_discover, *broadcast, port)) sent = true;
  }
  if (!sent) return util::failure(announce_failed_error);
  return {};
}

namespace {

void set_receive_timeout(int fd) {
  // Without it the loop would still serve datagrams; only its reaction to
  // the stop flag would wait for the next one. A zero send time-out is the
  // socket's own default.
  (void)util::system::set_timeouts(fd, receive_timeout, std::chrono::milliseconds{0});
}

// The read timeout running out, or a signal: nothing is wrong with the socket.
bool is_receive_timeout(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool announce_due(const std::optional<model::Clock::time_point>& last, model::Clock::time_point now) {
  return !last || now - *last > announce_interval;
}

void receive_loop(const model::RuntimeRef& rt, util::UniqueFd socket, const std::atomic<bool>& stop) {
  set_receive_timeout(socket.get());
  std::optional<model::Clock::time_point> last_announce;
  DatagramMemory memory;
  std::array<char, receive_buffer_bytes> buffer{};
  while (!stop.load()) {
    if (announce_due(last_announce, model::Clock::now())) {
      (void)announce(*rt);
      last_announce = model::Clock::now();
      memory.rate.clear();
    }
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      // An error that lasts would otherwise be met again at once, round after
      // round, on a core of its own.
      if (!is_receive_timeout(errno)) std::this_thread::sleep_for(receive_error_pause);
      continue;
    }
    if (from.ss_family != AF_INET) continue;
    const std::uint32_t source = ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr);
    handle_datagram(rt, std::string_view(buffer.data(), static_cast<std::size_t>(n)), source, memory,
                    model::Clock::now());
  }
}

}  // namespace

std::thread launch(const model::RuntimeRef& rt, util::UniqueFd socket, std::shared_ptr<std::atomic<bool>> stop) {
  return std::thread([rt, socket = std::move(socket), stop = std::move(stop)]() mutable noexcept {
    try {
      receive_loop(rt, std::move(socket), *stop);
    } catch (...) {
      // The loop ends; its socket was closed on the way out.
    }
  });
}

}  // namespace discovery
