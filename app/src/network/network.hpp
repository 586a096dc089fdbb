#pragma once
// The peer service: listeners, the discovery socket's life, the request server
// and its table of the features' requests, and the reachability checks
// (network.cpp, network_serve.cpp and network_checks.cpp, in that order). The
// request client is network_client.hpp's; the features (chat, transfer,
// speed) sit above this module and give it their requests and hooks. What
// its files share among themselves and with its tests is network_detail.hpp's.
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
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/model.hpp"
#include "network/network_client.hpp"
#include "util/json.hpp"
#include "util/stream.hpp"
#include "util/tls_stream.hpp"

namespace network {

using model::Result;
using model::Status;
using model::RuntimeRef;

inline constexpr std::string_view bad_port_error = "ポートは1〜65535で指定してください";
inline constexpr std::string_view no_listener_error =
    "どのインターフェースでも待ち受けを開始できませんでした。設定画面のエラーを確認してください";
inline constexpr std::string_view discovery_bind_error_prefix = "端末検索の待ち受けに失敗しました: ";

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
Result<std::vector<InterfaceStatus>> interface_status(model::Runtime& rt);
// The discovery error of the last reconciliation, for the snapshot.
std::optional<std::string> discovery_error(model::Runtime& rt);

// ---- serving --------------------------------------------------------------------
//
// One accepted connection's worker serves it through network_detail.hpp's
// serve, which reports to the room ledger how far the connection got.

// Where the connection of a peer's request comes from, its dotted address.
// Every request connection is a TLS socket; anything else has no address to
// go by.
Result<std::string> source_address(util::Stream& stream);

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

}  // namespace network
