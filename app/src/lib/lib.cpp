// The command dispatcher and the command bodies.
//
// Map (section: the thread that runs it)
//   texts, replies, arguments: any caller's thread
//   snapshot, service, peer, conversation, settings, speed check and transfer
//     commands: the caller's thread for the commands the table marks
//     `at_once`, a thread of the caller's TaskPool for those marked `on_pool`
//     (adding a peer and choosing an interface wait on the network)
//   the settings window: a TaskPool thread; the window itself is the shell's
//   the table and `call`: the caller's thread, which finds the command,
//     reads its arguments and runs or posts its body
//
// Threads: synchronous bodies run on the caller's thread; asynchronous ones on
// the caller's TaskPool. A worker a body starts itself (the announcement after
// a name or presence change) is detached and holds its own reference to the
// runtime; failing to create it ends the process.
//
// Locks: each body takes the runtime's mutexes one at a time, except the
// snapshot, which holds `db` while it reads the unread counts, takes the
// transfers' listing (transfer takes `transfers` inside it) and copies the
// settings (db before transfers before settings, the runtime's order). The settings changes hold
// `settings` across the file write, so concurrent changes are serialised and
// memory changes only once the file holds the new record.
#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "features/chat/chat.hpp"
#include "network/discovery.hpp"
#include "network/identity.hpp"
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
using network_client::RuntimeRef;
using util::json::Ordered;
using util::json::Sorted;
using util::json::Value;

namespace {

// ---- texts ------------------------------------------------------------------------

inline constexpr std::string_view forget_self_error = "自分の端末は登録解除できません";
inline constexpr std::string_view self_certificate_mismatch_error = "端末の接続情報が一致しません";
inline constexpr std::string_view unknown_interface_error = "インターフェースが見つかりません。表示を更新してください";

inline constexpr std::string_view bad_display_name_error = "名前は空白以外の文字を含む256バイト以内で入力してください";

std::string unknown_command(std::string_view name) {
  return "command `" + util::utf8::sanitize(name) + "` not found";
}

std::string unmanaged_state(std::string_view name) {
  return "state not managed for field `rt` on command `" + std::string(name) + "`";
}

std::string bad_args_text(std::string_view name, std::string_view description) {
  return "invalid args for command `" + std::string(name) + "`: " + std::string(description);
}

// ---- replies ------------------------------------------------------------------------

constexpr std::string_view null_json = "null";

Reply null_reply(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return std::string(null_json);
}

Reply text_reply(const Result<std::string>& text) {
  if (!text) return std::unexpected(text.error());
  return util::json::dump(Sorted(*text));
}

// ---- arguments ------------------------------------------------------------------------

// One argument: its key and how its value is read. No value means the key is
// missing; only a reader that allows that may accept it.
template <class T>
struct Arg {
  std::string_view key;
  Result<T> (*read)(const std::optional<Value>&);
};

std::unexpected<std::string> missing() { return std::unexpected(std::string("missing field")); }

Result<std::string> text(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_string(*v);
}

Result<std::uint16_t> port(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_integer<std::uint16_t>(*v);
}

Result<bool> flag(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_bool(*v);
}

// Missing and null both mean "no value".
Result<std::optional<std::int64_t>> optional_integer(const std::optional<Value>& v) {
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto r = util::json::read_integer<std::int64_t>(*v);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::int64_t>(*r);
}

// As the Settings record reads it: a word, or a one-key object whose value is
// null; the same record through "save_settings" takes the same forms.
Result<model::Presence> presence(const std::optional<Value>& v) {
  if (!v) return missing();
  return model::read_presence(*v);
}

Result<model::Settings> settings_record(const std::optional<Value>& v) {
  if (!v) return missing();
  return settings::read_settings(*v);
}

struct Call {
  std::string_view name;
  const RuntimeRef& rt;
  const Value& args;
  WindowShell* app;
};

template <class T>
Result<T> read_argument(const Call& call, const Arg<T>& arg) {
  auto refuse = [&](std::string_view description) {
    return std::unexpected("invalid args `" + std::string(arg.key) + "` for command `" + std::string(call.name) +
                           "`: " + std::string(description));
  };
  if (!call.args.is_object()) return refuse(util::json::invalid_type(call.args, "a map"));
  std::optional<Value> found;
  for (const util::json::Member& m : call.args.members()) {
    if (m.key != arg.key) continue;
    // Which of two values the caller meant cannot be known; refuse rather than pick one.
    if (found) return refuse("duplicate field `" + std::string(arg.key) + "`" + util::json::position(m.value));
    found = m.value;
  }
  auto value = arg.read(found);
  if (!value) return refuse(value.error());
  return value;
}

// Reads every argument in order, stopping at the first that cannot be read.
template <class... T>
Result<std::tuple<T...>> decode(const Call& call, const Arg<T>&... args) {
  std::optional<std::string> error;
  auto read_one = [&]<class U>(const Arg<U>& arg) -> std::optional<U> {
    if (error) return std::nullopt;
    auto value = read_argument(call, arg);
    if (!value) {
      error = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  };
  // A braced list is evaluated left to right, which keeps the first failure first.
  std::tuple<std::optional<T>...> values{read_one(args)...};
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, values);
}

// Decodes the arguments, then runs `body` with them; the body never runs
// when an argument cannot be read.
template <class Body, class... T>
Reply with_args(const Call& call, Body&& body, const Arg<T>&... args) {
  auto values = decode(call, args...);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::apply(std::forward<Body>(body), std::move(*values));
}

// ---- snapshot ------------------------------------------------------------------------

bool name_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The own device first, the others by display name, bytewise.
void order_peers(std::vector<model::Peer>& peers, const std::string& own_id) {
  std::stable_sort(peers.begin(), peers.end(), [&](const model::Peer& a, const model::Peer& b) {
    const bool a_own = a.deviceId == own_id;
    const bool b_own = b.deviceId == own_id;
    if (a_own != b_own) return a_own;
    return name_before(a.displayName, b.displayName);
  });
}

Result<std::uint64_t> unread_count(store::UnreadCounter& counter, std::string_view peer_id) {
  const std::int64_t count = TRY(counter.count(peer_id));
  if (count < 0) return std::unexpected("out of range integral type conversion attempted: " + std::to_string(count));
  return static_cast<std::uint64_t>(count);
}

Reply run_snapshot(const Call& call) {
  auto value = snapshot(*call.rt);
  if (!value) return std::unexpected(value.error());
  return util::json::dump(*value);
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
  auto list = interface_list::interfaces();
  if (!list) return std::unexpected(list.error());
  Ordered out = Ordered::array();
  for (const auto& i : *list) out.push_back(to_ordered(i));
  return util::json::dump(out);
}

// ---- peer commands ----------------------------------------------------------------------

Result<model::Peer> add_peer(const RuntimeRef& rt, const std::string& host, std::uint16_t port) {
  auto probed = identity::inspect(host, port);
  if (!probed) return std::unexpected(probed.error());
  if (probed->deviceId == rt->identity.device_id) {
    if (probed->certificate == rt->identity.certificate) return interface_list::self_peer(*rt);
    return std::unexpected(std::string(self_certificate_mismatch_error));
  }
  // Names only the endpoint to authenticate; the registration stores the
  // peer, under the spelling it is known by when it is known already.
  const model::Peer target{
      .deviceId = identity::known_spelling(*rt, probed->deviceId),
      .displayName = probed->displayName,
      .presence = probed->presence,
      .host = host,
      .port = port,
      .trusted = false,
      .latencyMs = std::nullopt,
      .lastSeen = 0,
      .unread = 0,
  };
  if (auto reply = network_client::request(*rt, target, Sorted{{"type", "ping"}}); !reply) {
    return std::unexpected(reply.error());
  }
  return rt->peer(identity::known_spelling(*rt, target.deviceId));
}

Status forget_peer(model::Runtime& rt, const std::string& peer_id) {
  if (peer_id == rt.identity.device_id) return std::unexpected(std::string(forget_self_error));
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
        auto peer = add_peer(call.rt, host, port);
        if (!peer) return std::unexpected(peer.error());
        return model::to_text(*peer);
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
      [&](const std::string& peer_id, std::optional<std::int64_t> before) -> Reply {
        auto page = storage::messages(*call.rt, peer_id, before);
        if (!page) return std::unexpected(page.error());
        return model::to_text(*page);
      },
      Arg<std::string>{"peerId", text}, Arg<std::optional<std::int64_t>>{"before", optional_integer});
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
        return null_reply(store::delete_messages(*call.rt->db.lock(), peer_id));
      },
      Arg<std::string>{"peerId", text});
}

Reply run_mark_read(const Call& call) {
  return with_args(
      call,
      [&](const std::string& peer_id) {
        return null_reply(store::mark_read(*call.rt->db.lock(), peer_id));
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
  if (auto r = settings::persist(rt, next); !r) return std::unexpected(r.error());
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
  if (!model::valid_display_name(name)) return std::unexpected(std::string(bad_display_name_error));
  return std::string(name);
}

Reply run_set_presence(const Call& call) {
  return with_args(
      call,
      [&](model::Presence value) -> Reply {
        auto changed = change_settings(*call.rt, [&](model::Settings& s) { s.presence = value; });
        if (!changed) return std::unexpected(changed.error());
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
        auto name = valid_display_name(raw);
        if (!name) return std::unexpected(name.error());
        auto changed = change_settings(*call.rt, [&](model::Settings& s) { s.displayName = *name; });
        if (!changed) return std::unexpected(changed.error());
        call.rt->changed();
        announce_in_background(call.rt);
        return util::json::dump(settings::to_ordered(*changed));
      },
      Arg<std::string>{"displayName", text});
}

Reply run_save_settings(const Call& call) {
  return with_args(
      call,
      [&](const model::Settings& wanted) -> Reply {
        // Of the record only the port is taken: the other fields have their own commands.
        if (wanted.port == 0) return std::unexpected(std::string(network::bad_port_error));
        auto changed = change_settings(*call.rt, [&](model::Settings& s) { s.port = wanted.port; });
        if (!changed) return std::unexpected(changed.error());
        call.rt->changed();
        return null_reply(network::start(call.rt));
      },
      Arg<model::Settings>{"settings", settings_record});
}

Reply run_set_interface_enabled(const Call& call) {
  return with_args(
      call,
      [&](const std::string& name, bool enabled) -> Reply {
        auto all = interface_list::interfaces();
        if (!all) return std::unexpected(all.error());
        if (std::ranges::none_of(*all, [&](const interface::Interface& i) { return i.name == name; })) {
          return std::unexpected(std::string(unknown_interface_error));
        }
        auto changed =
            change_settings(*call.rt, [&](model::Settings& s) { settings::set_interface(s, name, enabled); });
        if (!changed) return std::unexpected(changed.error());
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

Result<std::vector<std::string>> texts(const std::optional<Value>& v) {
  if (!v) return missing();
  return util::json::read_strings(*v);
}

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
  if (!call.app) return std::unexpected(std::string(settings_window_unavailable_error));
  WindowShell& app = *call.app;
  if (app.has_window(settings_window_label)) {
    if (auto shown = app.show_window(settings_window_label); !shown) return std::unexpected(shown.error());
    return null_reply(app.focus_window(settings_window_label));
  }
  return null_reply(app.create_window(settings_window_options(app.product_name())));
}

// ---- the table ------------------------------------------------------------------------------

enum class Runs : std::uint8_t { at_once, on_pool };
enum class State : std::uint8_t { needed, not_needed };

struct Command {
  std::string_view name;
  Runs runs;
  State state;
  Reply (*run)(const Call&);
};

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

const Command* find_command(std::string_view name) {
  const auto it = std::ranges::find(commands, name, &Command::name);
  return it == commands.end() ? nullptr : &*it;
}

// Runs one command to its answer; nothing escapes as an exception.
Reply run(const Command& command, const RuntimeRef& rt, const Value& args, WindowShell* app) {
  if (command.state == State::needed && !rt) return std::unexpected(unmanaged_state(command.name));
  try {
    return command.run(Call{command.name, rt, args, app});
  } catch (const std::exception& e) {
    return std::unexpected(util::utf8::sanitize(e.what()));
  } catch (...) {
    return std::unexpected("command `" + std::string(command.name) + "` failed");
  }
}

}  // namespace

std::span<const std::string_view> command_names() { return names; }

bool is_async(std::string_view name) {
  const Command* command = find_command(name);
  return command && command->runs == Runs::on_pool;
}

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

bool call(const RuntimeRef& rt, TaskPool& pool, std::string_view name, const Value& args, Completion done,
          std::shared_ptr<WindowShell> app) {
  const Command* command = find_command(name);
  if (!command) {
    done(std::unexpected(unknown_command(name)));
    return false;
  }
  if (command->runs == Runs::on_pool) {
    // The task outlives the text the arguments were read from. Shared: a pool
    // task is copyable.
    auto owned = std::make_shared<const util::json::Document>(util::json::copy_of(args));
    pool.post([command, rt, owned = std::move(owned), done = std::move(done), app = std::move(app)] {
      done(run(*command, rt, *owned, app.get()));
    });
  } else {
    done(run(*command, rt, args, app.get()));
  }
  return true;
}

bool call(const RuntimeRef& rt, TaskPool& pool, std::string_view name, std::string_view args_json, Completion done,
          std::shared_ptr<WindowShell> app) {
  const Command* command = find_command(name);
  if (!command) {
    done(std::unexpected(unknown_command(name)));
    return false;
  }
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return call(rt, pool, name, util::json::empty_object(), std::move(done), std::move(app));
  }
  auto args = util::json::parse(args_json);
  if (!args) {
    done(std::unexpected(bad_args_text(command->name, args.error())));
    return true;
  }
  return call(rt, pool, name, *args, std::move(done), std::move(app));
}

Result<Sorted> snapshot(model::Runtime& rt) {
  auto interfaces = network::interface_status(rt);
  if (!interfaces) return std::unexpected(interfaces.error());
  const std::optional<std::string> discovery_error = network::discovery_error(rt);
  const std::string& own_id = rt.identity.device_id;
  std::vector<model::Peer> peers;
  {
    auto map = rt.peers.lock();
    peers.reserve(map->size() + 1);
    for (const auto& [id, peer] : *map) {
      if (peer.deviceId != own_id) peers.push_back(peer);
    }
  }
  peers.push_back(interface_list::self_peer(rt));

  auto db = rt.db.lock();
  auto count_unread = store::UnreadCounter::prepare(*db);
  if (!count_unread) return std::unexpected(count_unread.error());
  for (model::Peer& peer : peers) {
    auto count = unread_count(*count_unread, peer.deviceId);
    if (!count) return std::unexpected(count.error());
    peer.unread = *count;
  }
  order_peers(peers, own_id);

  Sorted transfer_list = Sorted::array();
  for (const model::Transfer& transfer : transfer::listing(rt)) transfer_list.push_back(model::to_value(transfer));

  Sorted out = Sorted::object();
  out["identity"] = model::to_value(identity::public_identity(rt));
  out["settings"] = settings::to_value(*rt.settings.lock());
  out["running"] = rt.running.load();
  Sorted peer_list = Sorted::array();
  for (const model::Peer& peer : peers) peer_list.push_back(model::to_value(peer));
  out["peers"] = std::move(peer_list);
  out["transfers"] = std::move(transfer_list);
  out["now"] = model::now();
  Sorted interface_list = Sorted::array();
  for (const network::InterfaceStatus& status : *interfaces) interface_list.push_back(network::to_value(status));
  out["interfaces"] = std::move(interface_list);
  out["discoveryError"] = discovery_error ? Sorted(*discovery_error) : Sorted(nullptr);
  return out;
}

void register_requests(model::Runtime& rt) {
  network::RequestTable table;
  chat::register_requests(table);
  transfer::register_requests(table);
  speed::register_requests(table);
  network::install(rt, std::move(table));
}

}  // namespace lib
