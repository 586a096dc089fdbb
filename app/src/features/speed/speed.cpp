// The link speed check.
//
// Map (section: the thread that runs it)
//   records, record access: any caller's thread, under `speed`
//   the page's operations: the command's thread; `start` spawns the
//     requester's detached thread, `cancel` a detached notice to the peer
//   the peer's requests: the request server's handler thread of a
//     "speed_offer", "speed_status" or "speed_cancel" request
//   the measurement connection, the stream: the requester's thread on one
//     device, the handler thread of the "speed_run" connection on the other
//   the bulk phases (speed_bulk.cpp): the same two threads, each sending
//     one direction and receiving the other
// Any thread may end the check (the peer service's stop and supervisor, the
// command layer's forget, a peer's cancel); ending it shuts the measurement
// socket down under the other threads' feet, which is how a blocked run
// learns of it.
//
// The record's socket and the registry's handle are two duplicates of the
// measurement connection, next to the stream's own descriptor: the record's
// is shut down and closed by Session::finish (any end of the check), the
// registry's by network's stop_binding (the interface went away) and closed
// by the ConnectionGuard, the stream's closed by the stream. Each has one
// owner that closes it.
#include "features/speed/speed_detail.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <compare>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "network/identity.hpp"
#include "network/network.hpp"
#include "base/protocol.hpp"
#include "util/decimal.hpp"
#include "util/ipv4.hpp"
#include "util/system.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace speed {

using check_record::Session;
using check_record::file_gate;
using check_record::offered;
using check_record::accepted;
using check_record::running;
using check_record::completed;
using check_record::failed;
using check_record::canceled;
using check_record::rejected;
using check_record::expired;
using model::Clock;
using model::Runtime;
using util::json::Ordered;
using util::json::Sorted;
using util::json::Value;
using util::json::is_true;
using util::failure;

namespace {

constexpr std::string_view waiting_phase = "waiting";
constexpr std::string_view connecting_phase = "connecting";
constexpr std::string_view latency_phase = "latency";

constexpr std::size_t latency_samples = 10;


// Plain mutex, not a runtime lock: the durations are process-wide and read
// once per operation.
std::mutex timing_mutex;
Timing current_timing;

}  // namespace

Timing timing() {
  std::lock_guard lock(timing_mutex);
  return current_timing;
}

void set_timing_for_tests(const Timing& t) {
  std::lock_guard lock(timing_mutex);
  current_timing = t;
}

// ---- records ----------------------------------------------------------------------------

Ordered to_ordered(const Metric& m) {
  Ordered o = Ordered::object();
  o["bytes"] = m.bytes;
  o["seconds"] = m.seconds;
  o["currentMbps"] = m.currentMbps;
  o["averageMbps"] = m.averageMbps;
  o["complete"] = m.complete;
  return o;
}

std::string to_text(const Metric& m) { return util::json::dump(to_ordered(m)); }

namespace {
using util::json::Field;
using util::json::into;
constexpr std::array<Field<Metric>, 5> metric_fields{{
    {"bytes", into<util::json::read_string, &Metric::bytes>},
    {"seconds", into<util::json::read_double, &Metric::seconds>},
    {"currentMbps", into<util::json::read_double, &Metric::currentMbps>},
    {"averageMbps", into<util::json::read_double, &Metric::averageMbps>},
    {"complete", into<util::json::read_bool, &Metric::complete>},
}};

Ordered optional_metric(const std::optional<Metric>& m) { return m ? to_ordered(*m) : Ordered(nullptr); }
}  // namespace

Result<Metric> read_metric(const Value& v) { return util::json::read_record(v, "Metric", metric_fields); }

Ordered to_ordered(const View& v) {
  Ordered o = Ordered::object();
  o["checkId"] = v.checkId;
  o["peerId"] = v.peerId;
  o["outgoing"] = v.outgoing;
  o["status"] = v.status;
  o["phase"] = v.phase;
  o["upload"] = optional_metric(v.upload);
  o["download"] = optional_metric(v.download);
  o["latencyMs"] = util::json::number_or_null<Ordered>(v.latencyMs);
  o["localAddress"] = v.localAddress;
  o["remoteAddress"] = v.remoteAddress;
  o["timestamp"] = v.timestamp;
  o["error"] = v.error ? Ordered(*v.error) : Ordered(nullptr);
  return o;
}

std::string to_text(const View& v) { return util::json::dump(to_ordered(v)); }

std::string failure_text(std::string_view phase, std::string_view error) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> labels{{
      {"waiting", "承認状態の確認"},
      {"connecting", "測定接続の準備"},
      {"latency", "応答時間の測定"},
      {"uploadWarmup", "依頼元から相手への準備通信"},
      {"upload", "依頼元から相手への速度測定"},
      {"downloadWarmup", "相手から依頼元への準備通信"},
      {"download", "相手から依頼元への速度測定"},
  }};
  std::string_view label = "速度チェック";
  for (const auto& [word, text] : labels) {
    if (word == phase) label = text;
  }
  std::string out(label);
  out.append("で通信に失敗しました: ").append(error);
  return out;
}

std::uint64_t block_target(double current_mbps) {
  const double x = current_mbps * 1'000'000.0 * 0.125 * 0.25;
  // 2^64: the first value that does not fit.
  constexpr double beyond = 18446744073709551616.0;
  std::uint64_t bytes = 0;
  if (std::isnan(x) || x < 0) {
    bytes = 0;
  } else if (x >= beyond) {
    bytes = std::numeric_limits<std::uint64_t>::max();
  } else {
    bytes = static_cast<std::uint64_t>(x);
  }
  return std::clamp(bytes, min_block_target, max_block_target);
}

namespace {

bool is_report_float(double x) { return std::isfinite(x) && !(x < 0); }

bool is_count_text(std::string_view text) { return util::decimal::parse_u64(text).has_value(); }

}  // namespace

Status validate(const Metric& m) {
  if (!is_report_float(m.seconds) || !is_report_float(m.currentMbps) || !is_report_float(m.averageMbps) ||
      !is_count_text(m.bytes)) {
    return failure(bad_metric_error);
  }
  return {};
}

// ---- record access ----------------------------------------------------------------------

namespace {

// The record with this id, expired if due; null when there is none or it is
// another check.
Session* find(std::shared_ptr<Session>& slot, std::string_view check_id) {
  if (!slot || slot->checkId != check_id) return nullptr;
  slot->expire();
  return slot.get();
}

// The record with this id while it is still active, or the reason it is not.
Result<Session*> find_active(std::shared_ptr<Session>& slot, std::string_view check_id) {
  Session* s = find(slot, check_id);
  if (!s) return failure(not_found_error);
  if (!s->active()) return failure(ended_error);
  return s;
}

}  // namespace

Status reserve(Runtime& rt, const std::string& peer_id, const std::string& check_id, model::Direction direction) {
  if (identity::same_device(rt.identity.device_id, peer_id)) return failure(self_check_error);
  if (!util::uuid::parse(check_id)) return failure(util::uuid::parse_error);
  auto gate = TRY(file_gate(rt));
  {
    auto transfers = rt.transfers.lock();
    if (std::ranges::any_of(*transfers, [](const auto& entry) { return model::is_transfer_in_progress(entry.second.transfer); })) {
      return failure(transfer_running_error);
    }
  }
  auto next = std::make_shared<Session>();
  next->checkId = check_id;
  next->peerId = peer_id;
  next->outgoing = direction == model::Direction::outgoing;
  next->status = offered;
  next->phase = waiting_phase;
  next->timestamp = model::now();
  next->deadline = Clock::now() + timing().offer;
  // The previous record, final by now, closes any handle it still held.
  *gate = std::move(next);
  return {};
}

Status alive(Runtime& rt, const std::string& check_id) {
  auto held = rt.speed.lock();
  TRY(find_active(*held, check_id));
  return {};
}

Status phase(Runtime& rt, const std::string& check_id, bool upload, Stage stage) {
  auto held = rt.speed.lock();
  Session& s = *TRY(find_active(*held, check_id));
  s.phase = upload ? "upload" : "download";
  if (stage == Stage::warmup) s.phase += "Warmup";
  return {};
}

void fail(Runtime& rt, const std::string& check_id, std::string_view error) {
  auto held = rt.speed.lock();
  Session* s = find(*held, check_id);
  // The first end of a check is the one that stays.
  if (!s || !s->active()) return;
  // The error may quote what the peer sent; every snapshot carries it.
  s->finish(failed, util::utf8::bounded_peer_text(failure_text(s->phase, error)));
}

void stop(Runtime& rt) {
  auto held = rt.speed.lock();
  if (*held && (*held)->active()) (*held)->finish(canceled, std::string(stopped_error));
}

void forget_peer(Runtime& rt, const std::string& peer_id) {
  auto held = rt.speed.lock();
  if (*held && (*held)->active() && (*held)->peerId == peer_id) (*held)->finish(canceled, std::string(forgotten_error));
}

Status update(Runtime& rt, const std::string& check_id, Change change) {
  auto held = rt.speed.lock();
  // A refused attach change closes the duplicate it carries as it goes.
  Session& s = *TRY(find_active(*held, check_id));
  if (auto* latency = std::get_if<LatencyChange>(&change)) {
    s.latencyMs = latency->ms;
  } else if (std::holds_alternative<CompletionChange>(change)) {
    s.finish(completed);
  } else {
    auto& attach = std::get<AttachChange>(change);
    s.socket = std::move(attach.socket);
    s.status = running;
    s.phase = latency_phase;
    s.localAddress = std::move(attach.local_address);
    s.remoteAddress = std::move(attach.remote_address);
    s.deadline = Clock::now() + timing().run;
  }
  return {};
}

Status metric(Runtime& rt, const std::string& check_id, bool upload, Metric m) {
  TRY(validate(m));
  auto held = rt.speed.lock();
  Session& s = *TRY(find_active(*held, check_id));
  (upload ? s.upload : s.download) = std::move(m);
  return {};
}

// ---- the page's operations ----------------------------------------------------------------

namespace {

void requester_thread(const RuntimeRef& rt, const model::Peer& peer, const std::string& check_id) {
  try {
    if (auto run = initiate(rt, peer, check_id); !run) fail(*rt, check_id, run.error());
  } catch (const std::exception& e) {
    fail(*rt, check_id, util::utf8::sanitize(e.what()));
  }
}

void cancel_notice(Runtime& rt, const std::string& peer_id, const std::string& check_id) {
  auto peer = rt.peer(peer_id);
  if (!peer) return;
  // Told once; an unreachable peer or a refusal ends silently.
  (void)network_client::request(rt, *peer, Sorted{{"checkId", check_id}, {"type", "speed_cancel"}});
}

}  // namespace

Result<std::string> start(const RuntimeRef& rt, const std::string& peer_id) {
  auto peer = TRY(rt->peer(peer_id));
  std::string check_id = model::id();
  TRY(reserve(*rt, peer_id, check_id, model::Direction::outgoing));
  util::spawn_detached_or_die([rt, peer = std::move(peer), check_id] { requester_thread(rt, peer, check_id); });
  return check_id;
}

Status decide(Runtime& rt, const std::string& check_id, std::string_view decision) {
  if (decision != accepted && decision != rejected && decision != canceled) return failure(bad_decision_error);
  auto held = rt.speed.lock();
  Session& s = *TRY(find_active(*held, check_id));
  if (decision == canceled) {
    s.finish(canceled);
    return {};
  }
  if (s.outgoing || s.status != offered) return failure(not_decidable_error);
  s.status = decision;
  s.deadline = Clock::now() + timing().decision;
  return {};
}

Status cancel(const RuntimeRef& rt, const std::string& check_id) {
  const auto view = snapshot(*rt);
  if (!view || view->checkId != check_id) return failure(not_found_error);
  TRY(decide(*rt, check_id, canceled));
  util::spawn_detached_or_die(
      [rt, peer_id = view->peerId, check_id] { cancel_notice(*rt, peer_id, check_id); });
  return {};
}

std::optional<View> snapshot(Runtime& rt) {
  auto held = rt.speed.lock();
  if (!*held) return std::nullopt;
  (*held)->expire();
  return static_cast<const View&>(**held);
}

// ---- the peer's requests ----------------------------------------------------------------

Result<Sorted> control(Runtime& rt, const std::string& peer_id, const Value& body) {
  const auto id = body.is_object() ? body.find("checkId") : std::nullopt;
  if (!id || !id->is_string()) return failure(check_id_missing);
  const auto type = body.find("type");
  const std::string_view kind = type && type->is_string() ? std::string_view(type->text()) : std::string_view();
  if (kind == "speed_status" || kind == "speed_cancel") {
    auto held = rt.speed.lock();
    Session* s = held->get();
    if (!s || s->checkId != id->text() || s->peerId != peer_id) return failure(unknown_check);
    s->expire();
    // A failure that the peer's cancel explains is shown as the cancel it was.
    if (kind == "speed_cancel" && (s->active() || s->status == failed)) s->finish(canceled);
    return Sorted{{"status", s->status}};
  }
  if (kind == "speed_offer") {
    TRY(reserve(rt, peer_id, std::string(id->text()), model::Direction::incoming));
    return Sorted{{"supported", true}};
  }
  return failure(network::unsupported_request_error);
}

// ---- the measurement connection -------------------------------------------------------------

ConnectionGuard::~ConnectionGuard() {
  if (!rt_) return;
  auto connections = rt_->connections.lock();
  // Erasing the entry closes its handle; it is not shut down.
  connections->erase(key_);
}

namespace {

Result<util::UniqueFd> duplicate(int fd) {
  util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(model::err(errno));
  return copy;
}

}  // namespace

Result<ConnectionGuard> attach(const RuntimeRef& rt, const std::string& check_id, util::tls::TlsStream& stream) {
  const int fd = stream.fd();
  TRY(protocol::prepare_socket(fd, identity::io_timeout, identity::io_timeout));
  const util::system::SocketAddress local = TRY(util::system::local_address(fd));
  const util::system::SocketAddress remote = TRY(util::system::peer_address(fd));
  auto for_record = TRY(duplicate(fd));
  auto for_registry = TRY(duplicate(fd));
  std::string key = std::string(connection_key_prefix) + check_id;
  // A replaced entry closes its handle.
  rt->connections.lock()->insert_or_assign(key, model::OpenConnection{local.text, std::move(for_registry)});
  ConnectionGuard guard(std::move(key), rt);
  TRY(update(*rt, check_id,
             AttachChange{util::system::endpoint_text(local), util::system::endpoint_text(remote), std::move(for_record)}));
  return guard;
}

// ---- the stream ---------------------------------------------------------------------------

namespace {

Result<std::uint32_t> read_u32(const Value& v) { return util::json::read_integer<std::uint32_t>(v); }


Status write_ok(protocol::Stream& stream) { return protocol::write(stream, Sorted{{"ok", true}}); }

// Reads the closing frame of the other side.
Status read_ok(protocol::Stream& stream) {
  const auto frame = TRY(protocol::read(stream));
  if (!is_true(frame.is_object() ? frame.find("ok") : std::nullopt)) return failure(unconfirmed_end_error);
  return {};
}

double milliseconds_since(Clock::time_point t0) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  const auto whole = ns / 1'000'000'000;
  const auto rest = ns % 1'000'000'000;
  return (static_cast<double>(whole) + static_cast<double>(rest) / 1e9) * 1000.0;
}

// The mean of the two middle samples.
double median(std::array<double, latency_samples> samples) {
  std::ranges::sort(samples, [](double a, double b) { return std::strong_order(a, b) < 0; });
  return (samples[latency_samples / 2 - 1] + samples[latency_samples / 2]) * 0.5;
}

// What the responder said about the check: true when it was accepted and the
// run goes on, false when the check ended without a failure.
Result<bool> await_decision(Runtime& rt, const model::Peer& peer, const std::string& check_id) {
  const Timing t = timing();
  for (;;) {
    TRY(alive(rt, check_id));
    const auto reply = TRY(network_client::request(rt, peer, Sorted{{"checkId", check_id}, {"type", "speed_status"}}));
    const auto status = reply.is_object() ? reply.find("status") : std::nullopt;
    if (!status || !status->is_string()) return failure(peer_could_not_start_error);
    const std::string_view word = status->text();
    if (word == offered) {
      std::this_thread::sleep_for(t.poll);
      continue;
    }
    if (word != expired && word != rejected && word != canceled && word != accepted) {
      return failure(peer_could_not_start_error);
    }
    auto held = rt.speed.lock();
    Session& s = *TRY(find_active(*held, check_id));
    if (word != accepted) {
      s.finish(word);
      return false;
    }
    s.status = accepted;
    s.phase = connecting_phase;
    s.deadline = Clock::now() + t.decision;
    return true;
  }
}

Status measure_latency(Runtime& rt, const std::string& check_id, protocol::Stream& stream) {
  std::array<double, latency_samples> samples{};
  for (std::uint32_t i = 0; i < latency_samples; ++i) {
    TRY(alive(rt, check_id));
    const auto t0 = Clock::now();
    TRY(protocol::write(stream, Sorted(i)));
    const std::uint32_t echo = TRY(protocol::read(stream, read_u32));
    if (echo != i) return failure(bad_echo_error);
    samples[i] = milliseconds_since(t0);
  }
  const double latency = median(samples);
  TRY(protocol::write(stream, Sorted(latency)));
  return update(rt, check_id, LatencyChange{latency});
}

// Steps after the attach, on the requester's end.
Status requester_run(Runtime& rt, const std::string& check_id, protocol::Stream& stream) {
  const Sorted run{{"checkId", check_id}, {"type", "speed_run"}};
  TRY(protocol::write(stream, network_client::envelope(rt, run)));
  const auto answer = TRY(protocol::read(stream));
  if (!is_true(answer.is_object() ? answer.find("ready") : std::nullopt)) {
    const auto error = answer.is_object() ? answer.find("error") : std::nullopt;
    // Bounded with the rest of the failure text when the check ends with it.
    if (error && error->is_string()) return std::unexpected(std::string(error->text()));
    return failure(run_not_started_error);
  }
  TRY(measure_latency(rt, check_id, stream));
  TRY(send(rt, check_id, stream, End::requester));
  TRY(receive(rt, check_id, stream, End::requester));
  TRY(read_ok(stream));
  TRY(write_ok(stream));
  return update(rt, check_id, CompletionChange{});
}

// Steps from the attach on, on the responder's end; `attached` tells the
// caller whether the connection was attached before a failure.
Status responder_run(const RuntimeRef& rt, const std::string& check_id, util::tls::TlsStream& stream,
                     bool& attached) {
  const auto guard = TRY(attach(rt, check_id, stream));
  attached = true;
  TRY(protocol::write(stream, Sorted{{"ready", true}}));
  for (std::uint32_t i = 0; i < latency_samples; ++i) {
    TRY(alive(*rt, check_id));
    const std::uint32_t echo = TRY(protocol::read(stream, read_u32));
    if (echo != i) return failure(bad_echo_request_error);
    TRY(protocol::write(stream, Sorted(i)));
  }
  const double latency = TRY(protocol::read(stream, util::json::read_double));
  if (!std::isfinite(latency) || latency < 0) return failure(bad_latency_error);
  TRY(update(*rt, check_id, LatencyChange{latency}));
  TRY(receive(*rt, check_id, stream, End::responder));
  TRY(send(*rt, check_id, stream, End::responder));
  TRY(write_ok(stream));
  TRY(read_ok(stream));
  return update(*rt, check_id, CompletionChange{});
}

}  // namespace

Status initiate(const RuntimeRef& rt, const model::Peer& peer, const std::string& check_id) {
  // Not TRY: a peer that does not know the offer is reported as outdated.
  if (auto offer = network_client::request(*rt, peer, Sorted{{"checkId", check_id}, {"type", "speed_offer"}}); !offer) {
    const bool outdated = offer.error() == network::unsupported_request_error;
    return std::unexpected(outdated ? std::string(outdated_peer_error) : offer.error());
  }
  // Not TRY: the peer is told to drop its check first.
  if (auto a = alive(*rt, check_id); !a) {
    // Canceled or expired while the offer was under way: the peer holds a check that nobody runs.
    (void)network_client::request(*rt, peer, Sorted{{"checkId", check_id}, {"type", "speed_cancel"}});
    return a;
  }
  const bool goes_on = TRY(await_decision(*rt, peer, check_id));
  if (!goes_on) return {};
  auto stream = TRY(identity::connect(*rt, peer));
  // Dropped before the stream: the registry entry goes before the connection closes.
  const auto guard = TRY(attach(rt, check_id, stream));
  return requester_run(*rt, check_id, stream);
}

std::expected<void, ServeFailure> serve(const RuntimeRef& rt, const std::string& peer_id, const Value& data,
                                        util::tls::TlsStream& stream) {
  const auto id = data.is_object() ? data.find("checkId") : std::nullopt;
  if (!id || !id->is_string()) return std::unexpected(ServeFailure{std::string(check_id_missing), true});
  const std::string check_id(id->text());
  {
    auto held = rt->speed.lock();
    if (!*held) return std::unexpected(ServeFailure{std::string(unknown_check), true});
    Session& s = **held;
    s.expire();
    if (s.checkId != check_id || s.peerId != peer_id || s.outgoing || s.status != accepted) {
      return std::unexpected(ServeFailure{std::string(not_accepted_error), true});
    }
    s.status = running;
  }
  bool attached = false;
  auto run = responder_run(rt, check_id, stream, attached);
  if (run) return {};
  // Not TRY: the failure is recorded, and told with whether the run had attached.
  fail(*rt, check_id, run.error());
  return std::unexpected(ServeFailure{std::move(run.error()), !attached});
}

// ---- the peer service ------------------------------------------------------------------

namespace {

// The measurement stream takes the connection over. A refusal reaches the
// requester as one error frame; once the run has attached the connection its
// failures shut the socket down, so nothing is written then.
Status serve_run(const RuntimeRef& rt, const std::string& peer_id, const Value& data, util::tls::TlsStream& stream) {
  auto served = serve(rt, peer_id, data, stream);
  if (served) return {};
  // Not TRY: a refusal is answered first.
  if (served.error().reply) (void)protocol::write(stream, network::error_reply(served.error().text));
  return std::unexpected(std::move(served.error().text));
}

}  // namespace

void register_requests(network::RequestTable& table) {
  const network::Reply control_reply = [](Runtime& rt, const std::string& peer_id, const Value& data,
                                          util::Stream&) { return control(rt, peer_id, data); };
  for (const char* type : {"speed_offer", "speed_status", "speed_cancel"}) table.reply(type, control_reply);
  table.take_over("speed_run", serve_run);
  table.before_stop.push_back(stop);
  // Reading the check expires it when due; nothing else times it out.
  table.tick.push_back([](Runtime& rt) { (void)snapshot(rt); });
}

}  // namespace speed
