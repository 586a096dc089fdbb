// Module lib, the commands: the body of every named command and the table
// that names them, says which run on the caller's TaskPool and which need
// the runtime.
//
// Map (section: the thread that runs it)
//   texts, replies: any caller's thread
//   service, peer, conversation, settings, speed check and transfer
//     commands: the caller's thread for the commands the table marks
//     `at_once`, a thread of the caller's TaskPool for those marked `on_pool`
//     (adding a peer and choosing an interface wait on the network)
//   the settings window: a TaskPool thread; the window itself is the shell's
//   the table: read by the dispatcher (lib.cpp) on the caller's thread
//
// Threads: a worker a body starts itself (the announcement after a name or
// presence change) is detached and holds its own reference to the runtime;
// failing to create it ends the process.
//
// Locks: each body takes the runtime's mutexes one at a time. The settings
// changes hold `settings` across the file write, so concurrent changes are
// serialised and memory changes only once the file holds the new record.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "features/chat/chat.hpp"
#include "network/discovery.hpp"
#include "network/identity.hpp"
#include "lib/lib_arguments.hpp"
#include "lib/lib_parts.hpp"
#include "base/settings.hpp"
#include "features/speed/speed.hpp"
#include "storage/storage.hpp"
#include "base/store.hpp"
#include "features/transfer/transfer.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace lib {

using model::Result;
using model::Status;
using model::RuntimeRef;
using util::json::Ordered;
using util::json::Sorted;

namespace {

// ---- texts ------------------------------------------------------------------------

inline constexpr std::string_view forget_self_error = "自分の端末は登録解除できません";
inline constexpr std::string_view self_certificate_mismatch_error = "端末の接続情報が一致しません";
inline constexpr std::string_view unknown_interface_error = "インターフェースが見つかりません。表示を更新してください";

inline constexpr std::string_view bad_display_name_error = "名前は空白以外の文字を含む256バイト以内で入力してください";

}  // namespace

// ---- replies ------------------------------------------------------------------------

Reply null_reply(const Status& status) {
  TRY(status);
  return std::string(null_json);
}

Reply text_reply(const Result<std::string>& text) {
  return util::json::dump(Sorted(TRY(text)));
}

namespace {

// ---- the snapshot command ------------------------------------------------------------

Reply run_snapshot(const Call& call) {
  const auto value = TRY(snapshot(*call.rt));
  return util::json::dump(value);
}

// ---- service commands ------------------------------------------------------------------

Reply start_service(const Call& call) { return null_reply(network::start(call.rt)); }

Reply stop_service(const Call& call) {
  network::stop(*call.rt);
  return std::string(null_json);
}

Reply refresh_peers(const Call& call) { return null_reply(discovery::announce(*call.rt)); }

Ordered to_ordered(const interface::Interface& i) {
  Ordered o = Ordered::object();
  o["name"] = i.name;
  o["address"] = i.address;
  o["broadcast"] = i.broadcast;
  o["netmask"] = i.netmask;
  return o;
}

Reply list_interfaces(const Call&) {
  const auto list = TRY(interface_list::interfaces());
  Ordered out = Ordered::array();
  for (const auto& i : list) out.push_back(to_ordered(i));
  return util::json::dump(out);
}

// ---- peer commands ----------------------------------------------------------------------

Result<model::Peer> add_peer(const RuntimeRef& rt, const std::string& host, std::uint16_t port) {
  const auto probed = TRY(identity::inspect(host, port));
  if (probed.deviceId == rt->identity.device_id) {
    if (probed.certificate == rt->identity.certificate) return interface_list::self_peer(*rt);
    return util::failure(self_certificate_mismatch_error);
  }
  // Names only the endpoint to authenticate; the registration stores the
  // peer, under the spelling it is known by when it is known already.
  const model::Peer target{
      .deviceId = identity::known_spelling(*rt, probed.deviceId),
      .displayName = probed.displayName,
      .presence = probed.presence,
      .host = host,
      .port = port,
      .trusted = false,
      .latencyMs = std::nullopt,
      .lastSeen = 0,
      .unread = 0,
  };
  // The user named this address: pairing there is no flood to bound.
  TRY(network_client::request(*rt, target, Sorted{{"type", "ping"}}, identity::Pairing::asked_by_user));
  return rt->peer(identity::known_spelling(*rt, target.deviceId));
}

Status forget_peer(model::Runtime& rt, const std::string& peer_id) {
  if (peer_id == rt.identity.device_id) return util::failure(forget_self_error);
  {
    TRY(store::delete_peer(*rt.db.lock(), peer_id));
  }
  speed::forget_peer(rt, peer_id);
  {
    auto peers = rt.peers.lock();
    if (const auto it = peers->find(peer_id); it != peers->end()) it->second.trusted = false;
  }
  transfer::forget_peer(rt, peer_id);
  rt.changed();
  return {};
}

Reply run_add_peer(const Call& call) {
  return with_args(
      call,
      [&](const std::string& host, std::uint16_t port) -> Reply {
        return model::to_text(TRY(add_peer(call.rt, host, port)));
      },
      Arg<std::string>{"host", text}, Arg<std::uint16_t>{"port", lib::port});
}

Reply run_forget_peer(const Call& call) {
  return with_args(
      call, [&](const std::string& peer_id) { return null_reply(forget_peer(*call.rt, peer_id)); },
      Arg<std::string>{"peerId", text});
}

// ---- conversation commands ------------------------------------------------------------------

Reply run_list_messages(const Call& call) {
  return with_args(
      call,
      [&](const std::string& peer_id, std::optional<std::int64_t> before, std::optional<std::int64_t> after) -> Reply {
        return model::to_text(TRY(storage::messages(*call.rt, peer_id, before, after)));
      },
      Arg<std::string>{"peerId", text}, Arg<std::optional<std::int64_t>>{"before", optional_integer},
      Arg<std::optional<std::int64_t>>{"after", optional_integer});
}

Reply run_send_message(const Call& call) {
  return with_args(
      call, [&](const std::string& peer_id, const std::string& body) { return text_reply(chat::send(call.rt, peer_id, body)); },
      Arg<std::string>{"peerId", text}, Arg<std::string>{"text", text});
}

Reply run_retry_message(const Call& call) {
  return with_args(
      call,
      [&](const std::string& peer_id, const std::string& message_id) -> Reply {
        return null_reply(chat::retry(call.rt, peer_id, message_id));
      },
      Arg<std::string>{"peerId", text}, Arg<std::string>{"messageId", text});
}

Reply run_delete_history(const Call& call) {
  return with_args(
      call,
      [&](const std::string& peer_id) {
        return null_reply(storage::delete_history(*call.rt, peer_id));
      },
      Arg<std::string>{"peerId", text});
}

Reply run_mark_read(const Call& call) {
  return with_args(
      call,
      [&](const std::string& peer_id) {
        return null_reply(storage::mark_read(*call.rt, peer_id));
      },
      Arg<std::string>{"peerId", text});
}

// ---- settings commands ------------------------------------------------------------------

// Applies `edit` to a copy of the settings, writes the copy to settings.json
// and only then makes it the settings in memory; the lock is held throughout,
// so no concurrent change is lost. The new record, or the write's error.
template <class Edit>
Result<model::Settings> change_settings(model::Runtime& rt, Edit&& edit) {
  auto current = rt.settings.lock();
  model::Settings next = *current;
  edit(next);
  TRY(settings::persist(rt, next));
  *current = next;
  return next;
}

// Tells the local network about a new name or presence, once; nothing waits
// for it and its failure is of no consequence.
void announce_in_background(const RuntimeRef& rt) {
  if (!rt->running.load()) return;
  util::spawn_detached_or_die([rt] { (void)discovery::announce(*rt); });
}

// The name as it is stored: trimmed of White_Space, then held to the rule.
Result<std::string> valid_display_name(std::string_view raw) {
  const std::string_view name = util::utf8::trim(raw);
  if (!model::valid_display_name(name)) return util::failure(bad_display_name_error);
  return std::string(name);
}

Reply run_set_presence(const Call& call) {
  return with_args(
      call,
      [&](model::Presence value) -> Reply {
        TRY(change_settings(*call.rt, [&](model::Settings& s) { s.presence = value; }));
        call.rt->changed();
        announce_in_background(call.rt);
        return std::string(null_json);
      },
      Arg<model::Presence>{"presence", presence});
}

Reply run_set_display_name(const Call& call) {
  return with_args(
      call,
      [&](const std::string& raw) -> Reply {
        const auto name = TRY(valid_display_name(raw));
        const auto changed = TRY(change_settings(*call.rt, [&](model::Settings& s) { s.displayName = name; }));
        call.rt->changed();
        announce_in_background(call.rt);
        return util::json::dump(settings::to_ordered(changed));
      },
      Arg<std::string>{"displayName", text});
}

Reply run_save_settings(const Call& call) {
  return with_args(
      call,
      [&](const model::Settings& wanted) -> Reply {
        // Of the record only the port is taken: the other fields have their own commands.
        if (wanted.port == 0) return util::failure(network::bad_port_error);
        TRY(change_settings(*call.rt, [&](model::Settings& s) { s.port = wanted.port; }));
        call.rt->changed();
        return null_reply(network::start(call.rt));
      },
      Arg<model::Settings>{"settings", settings_record});
}

Reply run_set_interface_enabled(const Call& call) {
  return with_args(
      call,
      [&](const std::string& name, bool enabled) -> Reply {
        const auto all = TRY(interface_list::interfaces());
        if (std::ranges::none_of(all, [&](const interface::Interface& i) { return i.name == name; })) {
          return util::failure(unknown_interface_error);
        }
        TRY(change_settings(*call.rt, [&](model::Settings& s) { settings::set_interface(s, name, enabled); }));
        return null_reply(network::start(call.rt));
      },
      Arg<std::string>{"name", text}, Arg<bool>{"enabled", flag});
}

// ---- speed check commands ----------------------------------------------------------------

Reply run_start_speed_check(const Call& call) {
  return with_args(
      call, [&](const std::string& peer_id) { return text_reply(speed::start(call.rt, peer_id)); },
      Arg<std::string>{"peerId", text});
}

// "canceled" also tells the peer; the other decisions only answer its next status request.
Reply run_decide_speed_check(const Call& call) {
  return with_args(
      call,
      [&](const std::string& check_id, const std::string& decision) {
        if (decision == "canceled") return null_reply(speed::cancel(call.rt, check_id));
        return null_reply(speed::decide(*call.rt, check_id, decision));
      },
      Arg<std::string>{"checkId", text}, Arg<std::string>{"decision", text});
}

Reply run_speed_snapshot(const Call& call) {
  const auto view = speed::snapshot(*call.rt);
  return view ? speed::to_text(*view) : std::string(null_json);
}

// ---- end of speed check commands ---------------------------------------------------------

// ---- transfer commands ----------------------------------------------------------------------

Reply run_offer_files(const Call& call) {
  return with_args(
      call,
      [&](const std::string& peer_id, const std::vector<std::string>& paths) {
        return text_reply(transfer::offer(call.rt, peer_id, paths));
      },
      Arg<std::string>{"peerId", text}, Arg<std::vector<std::string>>{"paths", texts});
}

Reply run_accept_transfer(const Call& call) {
  return with_args(
      call,
      [&](const std::string& transfer_id, const std::string& directory) {
        return null_reply(transfer::accept(*call.rt, transfer_id, directory));
      },
      Arg<std::string>{"transferId", text}, Arg<std::string>{"directory", text});
}

Reply run_reject_transfer(const Call& call) {
  return with_args(
      call, [&](const std::string& transfer_id) { return null_reply(transfer::reject(*call.rt, transfer_id)); },
      Arg<std::string>{"transferId", text});
}

Reply run_cancel_transfer(const Call& call) {
  return with_args(
      call,
      [&](const std::string& transfer_id) -> Reply {
        transfer::cancel(call.rt, transfer_id);
        return std::string(null_json);
      },
      Arg<std::string>{"transferId", text});
}

Reply run_remove_transfer(const Call& call) {
  return with_args(
      call, [&](const std::string& transfer_id) { return null_reply(transfer::remove(*call.rt, transfer_id)); },
      Arg<std::string>{"transferId", text});
}

Reply run_clear_finished_transfers(const Call& call) { return null_reply(transfer::clear_finished(*call.rt)); }

// ---- end of transfer commands -------------------------------------------------------------------

// ---- the settings window -------------------------------------------------------------------

// Shows the one settings window, making it when there is none. A failed show
// is not followed by the focus request; nothing is retried.
Reply open_settings(const Call& call) {
  if (!call.app) return util::failure(settings_window_unavailable_error);
  WindowShell& app = *call.app;
  if (app.has_window(settings_window_label)) {
    TRY(app.show_window(settings_window_label));
    return null_reply(app.focus_window(settings_window_label));
  }
  return null_reply(app.create_window(settings_window_options(app.product_name())));
}

// ---- the table ------------------------------------------------------------------------------

constexpr std::array commands{
    Command{"snapshot", Runs::at_once, State::needed, run_snapshot},
    Command{"add_peer", Runs::on_pool, State::needed, run_add_peer},
    Command{"forget_peer", Runs::at_once, State::needed, run_forget_peer},
    Command{"list_messages", Runs::at_once, State::needed, run_list_messages},
    Command{"send_message", Runs::at_once, State::needed, run_send_message},
    Command{"retry_message", Runs::at_once, State::needed, run_retry_message},
    Command{"delete_history", Runs::at_once, State::needed, run_delete_history},
    Command{"mark_read", Runs::at_once, State::needed, run_mark_read},
    Command{"set_presence", Runs::at_once, State::needed, run_set_presence},
    Command{"set_display_name", Runs::at_once, State::needed, run_set_display_name},
    Command{"save_settings", Runs::at_once, State::needed, run_save_settings},
    Command{"set_interface_enabled", Runs::on_pool, State::needed, run_set_interface_enabled},
    Command{"open_settings", Runs::on_pool, State::not_needed, open_settings},
    Command{"start_service", Runs::at_once, State::needed, start_service},
    Command{"stop_service", Runs::at_once, State::needed, stop_service},
    Command{"refresh_peers", Runs::at_once, State::needed, refresh_peers},
    Command{"list_interfaces", Runs::at_once, State::not_needed, list_interfaces},
    // transfers
    Command{"offer_files", Runs::at_once, State::needed, run_offer_files},
    Command{"accept_transfer", Runs::at_once, State::needed, run_accept_transfer},
    Command{"reject_transfer", Runs::at_once, State::needed, run_reject_transfer},
    Command{"cancel_transfer", Runs::at_once, State::needed, run_cancel_transfer},
    Command{"remove_transfer", Runs::at_once, State::needed, run_remove_transfer},
    Command{"clear_finished_transfers", Runs::at_once, State::needed, run_clear_finished_transfers},
    // speed check
    Command{"start_speed_check", Runs::at_once, State::needed, run_start_speed_check},
    Command{"decide_speed_check", Runs::at_once, State::needed, run_decide_speed_check},
    Command{"speed_snapshot", Runs::at_once, State::needed, run_speed_snapshot},
};

constexpr auto names = [] {
  std::array<std::string_view, commands.size()> out{};
  for (std::size_t i = 0; i < commands.size(); ++i) out[i] = commands[i].name;
  return out;
}();

}  // namespace

std::span<const Command> command_table() { return commands; }

std::span<const std::string_view> command_names() { return names; }

WindowOptions settings_window_options(std::string_view product_name) {
  return WindowOptions{
      .label = std::string(settings_window_label),
      .page = std::string(settings_window_page),
      .title = "アプリ設定 — " + std::string(product_name),
      .width = 680,
      .height = 760,
      .min_width = 560,
      .min_height = 520,
  };
}

}  // namespace lib
