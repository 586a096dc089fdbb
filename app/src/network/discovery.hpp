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
#include <list>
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

// ---- the rate map's and the peer map's give-way rules ------------------------------
//
// Datagrams are not authenticated and their sources may be forged, so what
// the loop remembers of them is bounded, and a full memory makes room by the
// age of what it heard, never by anything a datagram says about itself:
//
//  1. One accepted datagram per second per source address: an address's next
//     datagram passes once `rate_interval` has gone by since its last one
//     that passed.
//  2. The rate map tracks at most `max_rate_addresses` addresses and is
//     emptied at every announcement. A full map lets a new address take the
//     place of the address whose last datagram passed the longest ago, once
//     that was at least `rate_interval` ago, so that no address passes more
//     often than rule 1 lets it; while every tracked address passed within
//     the interval, the new one is dropped.
//  3. Stored devices are entered by registration, which bounds them; a
//     datagram never takes their place, and they do not count against the
//     bound of rule 4.
//  4. A datagram's new device is entered while fewer than
//     `max_untrusted_peers` untrusted devices are listed.
//  5. Otherwise it takes the place of the untrusted device whose last
//     accepted datagram is the oldest (a device the loop has not heard from
//     since it started counts as older than any it has), not its `lastSeen`,
//     which answered requests refresh as well.
//  6. An untrusted device whose place registration's keep rule keeps
//     (identity::PlaceKeeping: a message the user wrote to it, a stored
//     transfer, a transfer the user sent or accepted that is still in
//     memory; such a device is listed untrusted once forgotten with its
//     history) never gives way; one found so kept counts as heard at that
//     moment, so that it is asked again only after every other. What a peer
//     does by itself (its own messages, its offers the user did not accept)
//     keeps nothing here either: else the devices that gave their places
//     away in registration, named by their own chats and offers, would
//     never leave this map, and a flood of some hours would fill it for
//     good. When every untrusted device is kept, the new one is not entered.
//
// The code of rules 3 to 6 is discovery_peers.cpp.
//
// So a flood of announcements pushes out only what was heard less lately
// than its own last datagram: a copy enters on its first datagram whatever
// the flood's volume, and stays listed, once verified, for good. Past these
// rules: a flood that has more than `max_rate_addresses` datagrams accepted
// within every second (forged sources on a subnet of more addresses than
// that) still keeps a new address's datagrams out while it lasts; the rate
// is an address's, so datagrams forged from a copy's own address once a
// second spend its share; and a flood that enters more than
// `max_untrusted_peers` new devices between two rounds of the checks
// (network_detail.hpp) pushes a copy's entry out before its first check,
// until a datagram of the copy lands closer before a round.

// Rule 2: the bound on what the rate map remembers between announcements.
inline constexpr std::size_t max_rate_addresses = 2000;
// Rule 1.
inline constexpr auto rate_interval = std::chrono::seconds(1);
// Rule 4: as many as the stored devices' own bound.
inline constexpr std::size_t max_untrusted_peers = 1000;

// Rules 1 and 2. The map is emptied at every announcement.
class RateLimiter {
 public:
  // Whether a datagram from `source` arriving at `now` passes; a passing one
  // starts the address's next interval.
  bool admit(std::uint32_t source, model::Clock::time_point now);
  void clear() { last_.clear(); }
  [[nodiscard]] std::size_t size() const { return last_.size(); }

 private:
  // Rule 2: forgets the address that passed least lately, if that was at
  // least an interval ago; whether it did.
  bool forget_least_lately_passed(model::Clock::time_point now);
  std::unordered_map<std::uint32_t, model::Clock::time_point> last_;
};

// The devices the loop has accepted datagrams from, from the one heard least
// lately to the latest (rules 5 and 6).
class HeardOrder {
 public:
  // The device was heard just now: it moves to the end of the order.
  void note_heard(const std::string& device_id);
  void forget(const std::string& device_id);
  // Least lately heard first.
  [[nodiscard]] const std::list<std::string>& order() const { return order_; }
  [[nodiscard]] bool contains(const std::string& device_id) const { return where_.contains(device_id); }

 private:
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

// What the receive loop remembers of the datagrams it accepted: when each
// source address last passed, and the order its senders were heard in.
struct DatagramMemory {
  RateLimiter rate;
  HeardOrder senders;
};

// Rules 5 and 6: the untrusted device a new device takes the place of, or
// nothing when none may go. `kept` tells whether the keep rule keeps a
// device's place.
std::optional<std::string> device_to_give_way(const std::map<std::string, model::Peer>& peers, HeardOrder& heard,
                                              const std::function<bool(const std::string&)>& kept);

// Enters or refreshes the sender of an accepted packet from `source` (host
// order) at Unix time `now`. A new device is entered only while fewer than
// max_untrusted_peers untrusted ones are listed (rule 4: the caller makes
// room first). Of a trusted peer only `lastSeen` is
// refreshed, and only when the datagram comes from its stored endpoint.
void update_peer(std::map<std::string, model::Peer>& peers, const Packet& packet, std::uint32_t source,
                 std::uint64_t now);

// The endpoint worth verifying after update_peer: the stored record with the
// datagram's source and port, or nothing. A trusted device when its datagram
// comes from an address it would move to and differs from the stored
// endpoint, name or presence. An untrusted one never: its first check pairs
// it, and the checks give a flood of unverifiable devices no say in whose
// check waits (network_detail.hpp), where a verification per datagram would
// go to whoever sends the most.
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
void handle_datagram(const model::RuntimeRef& rt, std::string_view datagram, std::uint32_t source,
                     DatagramMemory& memory, model::Clock::time_point arrival);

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
std::thread launch(const model::RuntimeRef& rt, util::UniqueFd socket, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace discovery
