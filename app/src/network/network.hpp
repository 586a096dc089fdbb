#pragma once
// The peer service: listeners, the discovery socket's life, the request server
// and its table of the features' requests, and the reachability checks
// (network.cpp, network_serve.cpp and network_checks.cpp, in that order). The
// request client is network_client.hpp's; the features (chat, transfer,
// speed) sit above this module and give it their requests and hooks.
//
// Threads: one supervisor per service generation (detached, holds a weak
// reference to the runtime), one accept loop per listening address and the
// discovery receive loop (both joined by whoever stops them, while `service`
// is held; neither ever takes `service`), one detached worker per admitted
// connection and per discovery verification, and the supervisor's pool of
// peer-check threads (at most one per outgoing slot; joined when the
// supervisor ends). Connection workers, verifications and running checks are
// counted in `workers`; an idle pooled thread is not, nor is the worker of a
// connection closed to make room, whose slot went to the newcomer: it ends
// soon after, its socket shut down.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/model.hpp"
#include "network/network_client.hpp"
#include "util/json.hpp"
#include "util/stream.hpp"
#include "util/thread_pool.hpp"
#include "util/tls_stream.hpp"

namespace network {

using model::Result;
using model::Status;
using network_client::RuntimeRef;

inline constexpr std::string_view bad_port_error = "ポートは1〜65535で指定してください";
inline constexpr std::string_view no_listener_error =
    "どのインターフェースでも待ち受けを開始できませんでした。設定画面のエラーを確認してください";
inline constexpr std::string_view discovery_bind_error_prefix = "端末検索の待ち受けに失敗しました: ";

// When every worker is taken, a new connection is served in place of the
// oldest connection still waiting for its request from the source address
// that holds the most such connections, when that address holds more than
// this many. One host cannot then keep every worker from everyone else,
// while a few slow handshakes of each host are spared.
inline constexpr std::size_t spared_waiting_per_address = 4;
// Failing that, it is served in place of the oldest waiting connection of
// any address, whatever its age: idle connections from many addresses, a few
// each, cannot keep every worker by being closed and opened again before
// they grow old. A newcomer is the newest of all, so other newcomers close
// every older waiting connection before its own, and an honest peer sends
// its request within a few round trips.
//
// Its address may make room that way at most this many times in any
// `room_window`: an honest host opens two connections a message (the
// identity probe, then the request), so it sends a message every eighth of
// a second that way, while one that makes room without end closes other
// hosts' waiting connections no faster than that.
inline constexpr std::size_t room_per_address = 16;
inline constexpr std::chrono::milliseconds room_window{1000};
// An address whose waiting connection was closed that way makes no room that
// way itself for this long: a host that opens again whatever is closed would
// otherwise have each reopened connection close the next oldest one, and so
// on until it reached the newcomer's.
inline constexpr std::chrono::milliseconds closed_address_memory{1000};
// Among any address's waiting connections, age comes after how fast their
// address opens connections: those of an address that had more than
// `brisk_admissions` admitted within the last `admission_window` give way
// first, those of the address that had the most first, the oldest of
// them. A host that closes and opens again its own
// waiting connections faster than a peer's handshake (leaving them idle, or
// ending each as an identity probe) keeps every one of them younger than
// the peer's, which would then be the oldest; such churn now makes its own
// connections the ones that give way. An address that opens no more than
// eight a second keeps none of its connections younger than a handshake of
// less than an eighth of a second, so churn that keeps every worker younger
// than a handshake of h seconds needs some 31 / (8 h) addresses. A
// connection that delivers its request envelope is taken back from that
// count when it ends: an honest host opens an identity probe and a request
// for each message, so a user who sends several messages a second counts
// only the probes, while churned connections never get that far.
inline constexpr std::size_t brisk_admissions = 4;
inline constexpr std::chrono::milliseconds admission_window{500};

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

class RoomLedger;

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

struct InterfaceStatus {
  std::string name;
  std::string address;
  bool enabled = false;
  bool listening = false;
  std::optional<std::string> error;
};
util::json::Sorted to_value(const InterfaceStatus& s);

// ---- what the feature modules give the service -----------------------------------

// The reply to one request from the authenticated `device_id`. `stream` is
// the connection, for a request whose bytes go on after its envelope (the
// file stream): the reply is then its last frame.
using Reply = std::function<Result<util::json::Sorted>(model::Runtime& rt, const std::string& device_id,
                                                       const util::json::Value& data, util::Stream& stream)>;
// A request that takes the connection over (the speed check's run): it
// writes whatever it answers itself, and the request server neither
// refreshes the peer's lastSeen nor emits an event for it.
using Takeover = std::function<Status(const RuntimeRef& rt, const std::string& device_id,
                                      const util::json::Value& data, util::tls::TlsStream& stream)>;
using Hook = std::function<void(model::Runtime& rt)>;

// How the request server serves the requests of one type: one of the two.
struct Handler {
  Reply reply;
  Takeover takeover;
};

// What the feature modules give the peer service, each through a
// `register_requests` of its own: the request server dispatches by the
// request's "type" through `requests` ("ping" is the service's own);
// `network::stop` runs `before_stop` first of all and `after_stop` once the
// listeners are closed and `service` is released; the supervisor runs `tick`
// every round, before it reconciles. Start-up fills it, and so do the test
// fixtures, before `network::start`.
struct RequestTable {
  std::map<std::string, Handler, std::less<>> requests;
  std::vector<Hook> before_stop;
  std::vector<Hook> after_stop;
  std::vector<Hook> tick;

  void reply(std::string type, Reply r) { requests[std::move(type)] = Handler{std::move(r), {}}; }
  void take_over(std::string type, Takeover t) { requests[std::move(type)] = Handler{{}, std::move(t)}; }
};

// Gives the runtime its table; called before the service starts, and never
// while it runs.
void install(model::Runtime& rt, RequestTable table);

// The reply frame of a refused request: {"error": text}.
util::json::Sorted error_reply(std::string_view text);

// ---- lifecycle ------------------------------------------------------------------

Status start(const RuntimeRef& rt);
Status reconcile(const RuntimeRef& rt);
void stop(model::Runtime& rt);
// Test-only: the supervisor's period for every tick that starts afterwards.
inline constexpr std::chrono::milliseconds default_supervisor_tick{1000};
void set_supervisor_tick_for_tests(std::chrono::milliseconds period);
Result<std::vector<InterfaceStatus>> interface_status(model::Runtime& rt);
std::vector<interface::Interface> enabled_interfaces(const std::vector<interface::Interface>& all,
                                                     const std::vector<std::string>& disabled);
// The discovery error of the last reconciliation, for the snapshot.
std::optional<std::string> discovery_error(model::Runtime& rt);

// ---- serving --------------------------------------------------------------------

// Serves one accepted connection to its end; the socket is closed on return.
// `awaiting_request`, when given, is the connection's registry flag: it is
// cleared once the request envelope has been read, and a connection whose
// flag was cleared before that (closed to make room) goes no further.
Status serve(const RuntimeRef& rt, util::UniqueFd socket, std::atomic<bool>* awaiting_request = nullptr);

// Where the connection of a peer's request comes from, its dotted address.
// Every request connection is a TLS socket; anything else has no address to
// go by.
Result<std::string> source_address(util::Stream& stream);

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

// The worker slots of the admitted inbound connections, and what the
// service remembers of the addresses that made room, of those closed to
// make room and of the connections admitted (see spared_waiting_per_address,
// room_per_address, closed_address_memory and admission_window): one for the whole service, shared by every accept
// loop, so that neither can be got round through another listening
// address. The slot of a connection closed to make room goes straight to
// the newcomer, so that no other loop can take it in between; the closed
// connection's worker ends soon after without one.
//
// Its lock is taken before `connections`, and never with any other.
class RoomLedger {
 public:
  // Keeps `slot` for the connection from `source` registered under `key`
  // until `release`, and counts it among the admissions of `source`.
  void hold(const std::string& key, const std::string& source, network_client::WorkerSlot slot,
            model::Clock::time_point now = model::Clock::now());
  // Gives back the slot held for `key`, unless it went to a newcomer. A
  // connection from `source` that `delivered` its request envelope no longer
  // counts among its address's admissions (see brisk_admissions).
  void release(const std::string& key, const std::string& source, bool delivered,
               model::Clock::time_point now = model::Clock::now());

  // For a newcomer from the address `newcomer` when every worker is taken:
  // the slot of the waiting connection closed to make room for it, or
  // nothing.
  std::optional<network_client::WorkerSlot> make_room(model::Runtime& rt, const std::string& newcomer,
                                      model::Clock::time_point now = model::Clock::now());
  // Chooses the waiting connection a newcomer from `newcomer` is served in
  // place of, at `now`, and shuts its socket down through its second
  // handle: its registry key, if there was one. A connection past its
  // request envelope, such as a file or speed-check stream, is never chosen.
  std::optional<std::string> close_waiting_connection(model::Runtime& rt, const std::string& newcomer,
                                                      model::Clock::time_point now = model::Clock::now());

 private:
  std::optional<std::string> close_locked(model::Runtime& rt, const std::string& newcomer,
                                          model::Clock::time_point now);
  // Forgets what is older than its window or memory.
  void forget_until(model::Clock::time_point now);
  [[nodiscard]] bool may_make_room(const std::string& address) const;

  std::mutex mutex_;
  std::map<std::string, network_client::WorkerSlot> slots_;
  // The newcomers that made room, and the addresses closed for them.
  RecentAddresses room_made_{room_window};
  RecentAddresses closed_{closed_address_memory};
  RecentAddresses admitted_{admission_window};
  // The admissions of the window whose connection delivered its request.
  RecentAddresses delivered_{admission_window};
};

// ---- the codes peers see ----------------------------------------------------------------
//
// The service's refusals, as the peer reads them (a request's "error", or the
// end of a handshake). Peers compare these words, older copies among them:
// each stays as it is.

// An envelope that does not name the device the handshake authenticated, or
// not version 1.
inline constexpr std::string_view identity_mismatch_error = "identity_mismatch";
// An identification line that names no handshake this copy speaks.
inline constexpr std::string_view unknown_protocol_error = "unknown_protocol";
// The refusal of a request type that the table does not answer. A feature
// that a peer does not know yet meets it as the peer's reply, and compares
// with this constant.
inline constexpr std::string_view unsupported_request_error = "unsupported_request";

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

// ---- requests -------------------------------------------------------------------

// Pings one peer; keeps or clears its latency; always emits "state-changed".
// Whether the peer answered.
bool check_peer(model::Runtime& rt, const model::Peer& peer);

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
};
using Checks = std::map<std::string, ReachabilityCheck>;
// One round: starts the checks that are due on `pool`'s threads, each with
// an outgoing worker slot that it gives back when it ends; the round ends
// early when no slot is free.
void schedule_peer_checks(const RuntimeRef& rt, Checks& checks, util::ThreadPool& pool,
                          const CheckSchedule& schedule = {});

}  // namespace network
