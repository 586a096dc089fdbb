#pragma once
// What module network exports only for its tests, and what its files share:
// about serving, the room ledger that decides which waiting connection gives
// way to a newcomer when every worker is taken, its rules and limits, the
// worker's entry that reports to it, and the envelope's reading and
// dispatch; the service's state and the supervisor's period; the
// reachability checks' schedule and records. Other modules use network.hpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/interface.hpp"
#include "base/model.hpp"
#include "network/network.hpp"
#include "network/network_client.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/stream.hpp"
#include "util/thread_pool.hpp"

namespace network {

// ---- the room ledger's rules ------------------------------------------------------------
//
// An accepted connection is served only with a slot of the shared worker
// count. When none is free, the ledger may close one registered connection
// for the newcomer, by these rules, in this order; otherwise the newcomer is
// closed at once, before anything is read or written.
//
//  1. Only a connection still waiting for its request gives way. One whose
//     request envelope has been read (a request, a file or a speed-check
//     stream) or whose identity probe has been answered never does.
//  2. Progress before age: a connection whose identification line and hello
//     were admitted (it is in its TLS handshake, or past it waiting for its
//     envelope; a pinned connection once its handshake is done) never gives
//     way while a connection that has shown nothing of the kind waits. A byte,
//     a part of a line or a line alone costs nothing to send and counts as
//     nothing. The rules below choose among the waiting connections of the
//     least progress.
//  3. The busiest address: when an address holds more than
//     `spared_waiting_per_address` of them, the oldest connection of the
//     address that holds the most gives way (ties: the address with the older
//     connection). Any newcomer makes room this way.
//  4. Otherwise any address's connection may give way, whatever its age, but
//     the newcomer's address makes room that way at most `room_per_address`
//     times in a `room_window`, and not within `closed_address_memory` of
//     having one of its own connections closed that way, however far that
//     one had got: an address let off after a closed hello would open it
//     again at once, and the reopened connections would close one another in
//     turn until the one closed was a peer's handshake caught before its
//     hello, which rule 2 makes the first to give way then.
//  5. Among those, the connections of the address with the most idle
//     admissions give way first, the oldest of them; an address counts only
//     above `brisk_admissions` idle admissions within `admission_window`, and
//     the oldest waiting connection of all goes when none does.
//  6. Idle admissions are an address's admitted connections less those
//     served in the same window. A connection is served the moment its
//     request envelope is read, not when it ends, and an answered identity
//     probe is served too, but only `served_probes_per_address` of an
//     address's probes in an `admission_window`: the others are answered all
//     the same and stay idle, so that probes cannot make a crowd's churned
//     connections pass for a user's messages.
//  7. The slot of a connection closed this way goes straight to its newcomer,
//     so that no other accept loop can take it in between; the closed
//     connection's worker ends soon after without one.
//
// Past these rules is the design's own limit: every connection shares the 32
// workers until its request is read, so connections that send a valid line
// and hello and then stall rank with honest handshakes, and a host with
// enough addresses to keep them younger than a handshake still crowds it out;
// only then is a peer's handshake closed past its hello, and its address
// barred by rule 4. A peer slow to send its line has shown nothing, as a
// crowd's fresh connections have.

// Rule 3: one host cannot keep every worker from everyone else, while a few
// slow handshakes of each host are spared.
inline constexpr std::size_t spared_waiting_per_address = 4;
// Rule 4: an honest host opens two connections a message (the identity probe,
// then the request), so it sends a message every eighth of a second that way,
// while one that makes room without end closes other hosts' waiting
// connections no faster than that.
inline constexpr std::size_t room_per_address = 16;
inline constexpr std::chrono::milliseconds room_window{1000};
// Rule 4: a host that opens again whatever is closed would otherwise have each
// reopened connection close the next oldest one, and so on until it reached
// the newcomer's.
inline constexpr std::chrono::milliseconds closed_address_memory{1000};
// Rule 5: a host that closes and opens again its own waiting connections
// faster than a peer's handshake (leaving them idle, or ending each as an
// identity probe) keeps every one of them younger than the peer's, which
// would then be the oldest; such churn makes its own connections the ones
// that give way. An address that opens no more than `brisk_admissions` in
// an `admission_window` cannot keep its connections younger than any but a
// quick handshake, so churn that keeps every worker younger than a peer's
// takes many addresses, the more the quicker the handshake.
inline constexpr std::size_t brisk_admissions = 4;
inline constexpr std::chrono::milliseconds admission_window{500};
// Rule 6: a user's copy probes once a message, and four messages a window
// is one every eighth of a second (rule 4); twice that leaves room for its
// reachability checks and discovery's verifications.
inline constexpr std::size_t served_probes_per_address = 8;

// How far a waiting connection has got (rule 2).
enum class Progress { nothing_shown, hello_admitted };

// How a connection was served (rule 6).
enum class Served { request, identity_probe };

// The addresses noted within the last `span`, each with how many times it
// was noted then: what the room ledger remembers of recent events.
class RecentAddresses {
 public:
  explicit RecentAddresses(model::Clock::duration span) : span_(span) {}
  void note(const std::string& address, model::Clock::time_point now);
  // Forgets what was noted `span` or longer before `now`.
  void forget_older(model::Clock::time_point now);
  [[nodiscard]] std::size_t count(const std::string& address) const;

 private:
  model::Clock::duration span_;
  // In the order they were noted.
  std::deque<std::pair<model::Clock::time_point, std::string>> noted_;
  std::map<std::string, std::size_t> counts_;
};

// The worker slots of the admitted inbound connections, how far each has got,
// and what the service remembers of recent addresses, by the rules above:
// one for the whole service, shared by every accept loop, so that none of
// them can be got round through another listening address.
//
// Its lock is taken before `connections`, and never with any other.
class RoomLedger {
 public:
  // Keeps `slot` for the connection from `source` registered under `key`
  // until `release`, and counts it among the admissions of `source`.
  void hold(const std::string& key, const std::string& source, network_client::WorkerSlot slot,
            model::Clock::time_point now = model::Clock::now());
  // The connection under `key` has had its line and hello admitted (rule 2).
  void progressed(const std::string& key);
  // The connection under `key` has been served (rule 6).
  void served(const std::string& key, Served how, model::Clock::time_point now = model::Clock::now());
  // Gives back the slot held for `key`, unless it went to a newcomer.
  void release(const std::string& key);

  // For a newcomer from the address `newcomer` when every worker is taken:
  // the slot of the waiting connection closed to make room for it, or
  // nothing.
  std::optional<network_client::WorkerSlot> slot_for_newcomer(model::Runtime& rt, const std::string& newcomer,
                                                              model::Clock::time_point now = model::Clock::now());
  // Chooses the waiting connection a newcomer from `newcomer` is served in
  // place of, at `now`, and shuts its socket down through its second
  // handle: its registry key, if there was one.
  std::optional<std::string> close_waiting_connection(model::Runtime& rt, const std::string& newcomer,
                                                      model::Clock::time_point now = model::Clock::now());

 private:
  // One admitted connection; a connection registered without one (a test's)
  // has shown nothing.
  struct Held {
    std::string source;
    network_client::WorkerSlot slot;
    Progress progress = Progress::nothing_shown;
  };

  std::optional<std::string> close_locked(model::Runtime& rt, const std::string& newcomer,
                                          model::Clock::time_point now);
  // Forgets what is older than its window or memory.
  void forget_until(model::Clock::time_point now);
  [[nodiscard]] bool may_close_for(const std::string& address) const;
  [[nodiscard]] Progress progress_of(const std::string& key) const;

  std::mutex mutex_;
  std::map<std::string, Held> held_;
  // The newcomers that made room by rule 4, and the addresses barred by it.
  RecentAddresses room_made_{room_window};
  RecentAddresses closed_{closed_address_memory};
  RecentAddresses admitted_{admission_window};
  RecentAddresses served_{admission_window};
  // The identity probes among `served_`.
  RecentAddresses served_probes_{admission_window};
};

// One admitted connection, as its worker reports on it: its registry key,
// the ledger that holds its slot, and its registry flag, which is cleared
// once its request envelope has been read or its identity probe taken up; a
// connection whose flag was cleared before that (closed to make room) goes
// no further.
struct Admitted {
  RoomLedger& room;
  const std::string& key;
  std::atomic<bool>& awaiting_request;
};

// Serves one accepted connection to its end; the socket is closed on return.
Status serve(const RuntimeRef& rt, util::UniqueFd socket, const Admitted* admitted = nullptr);

// The request an envelope carries, checked against the device the handshake
// authenticated: its "data" (a null value when the key
// is absent), or identity_mismatch_error unless "version" is the integer 1 and
// "deviceId" is exactly `device_id`. Pure; the first of repeated keys counts.
Result<util::json::Value> read_envelope(const util::json::Value& envelope, std::string_view device_id);

// The reply to one request from `device_id`, chosen by the request's "type"
// in the runtime's table (unsupported_request_error for a type it does not
// answer); `stream` carries the bytes of a streamed kind. Called by `serve`
// once the device is known to be trusted.
Result<util::json::Sorted> dispatch(model::Runtime& rt, const std::string& device_id, const util::json::Value& data,
                                    util::Stream& stream);

// ---- the service's state ------------------------------------------------------------

struct Binding {
  interface::Interface interface;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread handle;
  std::uint16_t port = 0;
};

struct DiscoveryWorker {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread handle;
  std::uint16_t port = 0;
};

struct ServiceState {
  bool started = false;
  std::map<std::string, Binding> bindings;
  std::map<std::string, std::string> bind_errors;
  std::optional<DiscoveryWorker> discovery;
  std::optional<std::string> discovery_error;
  // One for the whole service, across its restarts too: every accept loop
  // shares it.
  std::shared_ptr<RoomLedger> room;
};

// Test-only: the supervisor's period for every tick that starts afterwards.
inline constexpr std::chrono::milliseconds default_supervisor_tick{1000};
void set_supervisor_tick_for_tests(std::chrono::milliseconds period);

// ---- reachability checks ------------------------------------------------------------

// How far apart the checks of one peer start: `base` from the start of one
// to the start of the next; for a peer that is not trusted, twice that after
// every failed check in a row, and no further check once the spacing would
// be more than `longest`, until the peer is heard from again (an accepted
// datagram refreshes or moves its entry). An unauthenticated datagram can
// then buy only a bounded number of dials to an address it names. A test
// may shorten both, and drive the spacing by a clock of its own.
struct CheckSchedule {
  std::chrono::milliseconds base{5000};
  std::chrono::milliseconds longest{300000};
  model::Clock::time_point (*now)() = [] { return model::Clock::now(); };
};

// The name of the threads the checks run on.
inline constexpr std::string_view check_thread_name = "peer-check";

// What a running check reports to the supervisor.
struct CheckState {
  std::atomic<bool> running{true};
  std::atomic<bool> answered{false};
  // Unanswered, after holding its slot for slow_failure or longer.
  std::atomic<bool> slow{false};
};

// The supervisor's record of reachability checks, by device id: the last
// check's start instant and state, the failed checks in a row before it, and
// the peer's entry as it was then (its last-seen time and endpoint; a change
// of them means the peer was heard from since).
struct ReachabilityCheck {
  model::Clock::time_point started;
  std::shared_ptr<CheckState> state;
  unsigned failures_before = 0;
  std::uint64_t last_seen = 0;
  std::string host;
  std::uint16_t port = 0;
  // A check of a device that was not trusted then (an unverified lane's),
  // and whether its outcome has gone into its address's standing yet.
  bool unverified = false;
  bool tallied = false;
};

// ---- the unverified lanes' rules ------------------------------------------------------
//
// A device heard only through datagrams is paired by its first answered
// check (trust on first use), and a flood of forged datagrams lists as many
// such devices as the peer map holds, from any sources, at endpoints that
// never answer or that stall. Their checks therefore run by these rules, so
// that what a flood sends, and how much, never decides whose check waits:
//
//  1. Checks of untrusted devices hold at most `unverified_lanes` of the
//     outgoing slots at once; the checks of stored peers and discovery's
//     verifications of their moves keep the others.
//  2. At most one of them runs per address at once: however many devices an
//     address announces, it holds one lane.
//  3. A free lane goes first to the device whose address has the fewest slow
//     failures in a row: checks that held their lane for `slow_failure` or
//     longer and got no answer. An answer ends the row. A quick failure (a
//     refused connection, another device answering) counts nothing, so that
//     datagrams forged from a copy's own address cannot spend its standing.
//  4. Among addresses of equal standing, the lanes go in turn to the one met
//     first and to the one met last (ties within one round by a draw made
//     when the address was met), never by the device ids, which the
//     datagrams choose: the latest met is a copy that has just come, the
//     earliest met the one that has waited longest.
//  5. Standings are kept for at most `max_address_standings` addresses; past
//     it, those that host no listed device go, the fewest failures and then
//     the earliest met first.
//
// So a copy met after a flood's addresses is checked at the next turn of the
// latest met, at worst one check's deadline after it was met, however many
// devices those addresses announce and whatever their endpoints do; and each
// of them, once its check has stalled, ranks behind every address that has
// not. Past these rules: a flood that keeps bringing addresses never met
// before (forged sources on a large subnet) takes the turns of the latest
// met, and a copy then waits in the turns of the earliest met behind the
// untried addresses met before it, one turn each.

// Rule 1: half the outgoing slots.
inline constexpr std::size_t unverified_lanes = 8;
// Rule 3: a copy on the local network refuses or answers at once; only an
// endpoint that drops or stalls the connection holds a lane this long.
inline constexpr std::chrono::milliseconds slow_failure{1000};
// Rule 5: more than the rate map lets through between two announcements.
inline constexpr std::size_t max_address_standings = 4096;

// How an address's checks of untrusted devices have fared (rules 3 and 4).
struct AddressStanding {
  unsigned slow_failures = 0;
  model::Clock::time_point met;
  std::uint64_t draw = 0;
};

// The checks by device id, and the standings of the addresses their
// untrusted devices were checked at.
struct Checks {
  std::map<std::string, ReachabilityCheck> by_device;
  std::map<std::string, AddressStanding> addresses;
  // Whose turn the next free lane is (rule 4).
  bool newest_met_next = true;
};
// One round: starts the checks that are due on `pool`'s threads, each with
// an outgoing worker slot that it gives back when it ends; the round ends
// early when no slot is free.
void schedule_peer_checks(const RuntimeRef& rt, Checks& checks, util::ThreadPool& pool,
                          const CheckSchedule& schedule = {});

}  // namespace network
