#pragma once
// Module discovery: finds peers by UDP broadcast on the service port, over
// the interface list and the endpoint rule of module interface_list. Its
// datagrams are not authenticated: they may change only what an untrusted
// peer claims about itself; a trusted peer's endpoint and name move only
// after a verification thread has pinged the new endpoint over an
// authenticated connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/interface_list.hpp"
#include "base/model.hpp"
#include "network/network_client.hpp"

namespace discovery {

using interface::Interface;
using model::Result;

// ---- discovery datagrams ---------------------------------------------------------

inline constexpr std::string_view app_name = "tovik-lan-messenger";
inline constexpr std::uint8_t packet_version = 1;
inline constexpr std::string_view kind_discover = "discover";
inline constexpr std::string_view kind_announce = "announce";

// A datagram that fills the receive buffer may have been cut short, so the
// buffer is one byte longer than the longest datagram accepted.
inline constexpr std::size_t max_datagram_bytes = 1200;
inline constexpr std::size_t receive_buffer_bytes = max_datagram_bytes + 1;

// Bounds on what a flood of datagrams can make the loop remember or start.
inline constexpr std::size_t max_rate_addresses = 2000;
inline constexpr auto rate_interval = std::chrono::seconds(1);

inline constexpr auto announce_interval = std::chrono::seconds(30);
// Also bounds how long the loop takes to see its stop flag.
inline constexpr auto receive_timeout = std::chrono::milliseconds(200);
// The loop's pause after a receive error other than the timeout.
inline constexpr auto receive_error_pause = std::chrono::milliseconds(200);

inline constexpr std::string_view no_live_interface_error = "待ち受け中のインターフェースがありません";
inline constexpr std::string_view announce_failed_error = "端末検索の送信に失敗しました";

// One discovery datagram, as read; only `kind_discover` and `kind_announce`
// are ever sent.
struct Packet {
  std::string app;
  std::uint8_t version = 0;
  std::string kind;
  std::string deviceId;
  std::string displayName;
  model::Presence presence = model::Presence::online;
  std::uint16_t port = 0;
  bool operator==(const Packet&) const = default;
};

// Compact JSON, keys app, version, kind, deviceId, displayName, presence, port.
std::string to_text(const Packet& packet);

// The strict reader: one JSON object (keys in any order, unknown keys skipped,
// a known key twice refused, "presence" may be missing but not null) or the
// array of all seven values; nothing but white space after it.
Result<Packet> read_packet(std::string_view text);

// The packet of a received datagram when it may be acted on: not longer than
// `max_datagram_bytes`, readable, of this application and version, from
// another device than `own_device_id` (compared as UUID values, so that a
// respelled own id is recognised), with a UUID device id, a name of at most
// 256 bytes, a port, and a known kind.
std::optional<Packet> accept_datagram(std::string_view datagram, std::string_view own_device_id);

// The first live interface whose subnet holds `source` (host order): the one
// that answers it. Null when the datagram comes from no live subnet.
const Interface* reply_interface(const std::vector<Interface>& live, std::uint32_t source);

// One accepted datagram per second per source address. The map is emptied at
// every announcement; between two it tracks at most `max_rate_addresses`, and
// datagrams from any further address are dropped.
class RateLimiter {
 public:
  // Whether a datagram from `source` arriving at `now` passes; a passing one
  // starts the address's next interval.
  bool admit(std::uint32_t source, model::Clock::time_point now);
  void clear() { last_.clear(); }
  [[nodiscard]] std::size_t size() const { return last_.size(); }

 private:
  std::unordered_map<std::uint32_t, model::Clock::time_point> last_;
};

// Enters or refreshes the sender of an accepted packet from `source` (host
// order) at Unix time `now`. A new device is entered only while fewer than
// identity::max_stored_peers are known. Of a trusted peer only `lastSeen` is
// refreshed, and only when the datagram comes from its stored endpoint.
void update_peer(std::map<std::string, model::Peer>& peers, const Packet& packet, std::uint32_t source,
                 std::uint64_t now);

// The endpoint worth verifying after update_peer: the stored record with the
// datagram's source and port, or nothing. Every untrusted sender is verified;
// a trusted one when its datagram comes from an address it would move to and
// differs from the stored endpoint, name or presence.
std::optional<model::Peer> verification_candidate(const std::map<std::string, model::Peer>& peers,
                                                  const Packet& packet, std::uint32_t source, std::uint64_t now);

// The right to run one verification: a worker slot among the outgoing ones and
// the claim on the device id. Both are given back when it is dropped.
class VerificationTicket {
 public:
  // Nothing while a verification of this device runs or too many workers are
  // live.
  static std::optional<VerificationTicket> take(model::Runtime& rt, const std::string& device_id);
  VerificationTicket(VerificationTicket&& other) noexcept;
  VerificationTicket(const VerificationTicket&) = delete;
  VerificationTicket& operator=(const VerificationTicket&) = delete;
  VerificationTicket& operator=(VerificationTicket&&) = delete;
  ~VerificationTicket();

 private:
  VerificationTicket(network_client::WorkerSlot slot, const model::Runtime* rt, std::string device_id);
  network_client::WorkerSlot slot_;
  const model::Runtime* rt_;
  std::optional<std::string> device_id_;
};

// Takes the ping reply's display name (when it is a usable name: at most 256
// bytes, not blank, no control character; stored untrimmed) and presence
// ("online" when missing or unreadable) into the candidate.
void take_ping_reply(model::Peer& candidate, const util::json::Value& reply);

// Moves a trusted peer's stored endpoint and name to the verified candidate,
// when the stored record would move to `source`; the memory record follows
// only when the store changed exactly one row.
void store_verified(model::Runtime& rt, const model::Peer& candidate, std::uint32_t source);

// The verification thread's body: pings the candidate and, when it answers,
// stores what it answered and emits "state-changed".
void verify(model::Runtime& rt, model::Peer candidate, std::uint32_t source);

// Everything the receive loop does with one received datagram from `source`
// (host order) arriving at `arrival`: drops, rate limit, peer update,
// verification, the "announce" answer and the event. The datagram's device id
// is taken in the spelling under which the device is listed, if it is.
void handle_datagram(const network_client::RuntimeRef& rt, std::string_view datagram, std::uint32_t source,
                     RateLimiter& rate, model::Clock::time_point arrival);

// Sends one packet of `kind` from `from`'s address to `target`:`port` (host
// order). The system's error text of the bind, the broadcast option or the send.
model::Status send_on(model::Runtime& rt, const Interface& from, std::string_view kind, std::uint32_t target,
                      std::uint16_t port);

// "discover" from every live interface to its broadcast address on the
// settings port. Fails only when no datagram went out.
model::Status announce(model::Runtime& rt);

// Starts the receive loop on `socket` (bound by the caller to the service
// port); the loop closes it when it ends. Setting `stop` ends the loop within
// about one receive timeout; the caller then joins the thread. Throws
// std::system_error when no thread can be made (the socket is then closed).
std::thread launch(const network_client::RuntimeRef& rt, util::UniqueFd socket, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace discovery
