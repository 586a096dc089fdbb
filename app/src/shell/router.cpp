/*
 * Answers a page message after checking the sender's origin, then the message's shape and, for
 * operations, the window's grant. A command goes to lib::call with the managed runtime and the
 * pool, and its reply returns through a callback; an operation is answered from the configuration,
 * the listeners or the window system. The responder is moved along the path taken, so each branch
 * has to use it and return. Command replies and posted closes hold a pointer to the router, which
 * must outlive them.
 */
#include "shell/router.hpp"

#include <algorithm>
#include <utility>

#include "shell/envelope.hpp"
#include "shell/grants.hpp"
#include "shell/paths.hpp"
#include "util/utf8.hpp"

namespace shell {

using util::json::Sorted;
using util::json::Value;

namespace {

constexpr std::string_view bad_message_error = "a message names a command (`cmd`) or an operation (`op`)";

std::string bad_operation_args(std::string_view key, std::string_view arg, std::string_view description) {
  return "invalid args `" + std::string(arg) + "` for operation `" + std::string(key) + "`: " +
         std::string(description);
}

// An optional flag of an operation's arguments: absent means false.
model::Result<bool> optional_flag(const Value& args, std::string_view key, std::string_view operation) {
  // A value that is present but unreadable as a boolean is an error naming the operation and the
  // argument; it does not fall back to false.
  const auto v = args.find(key);
  if (!v) return false;
  auto flag = util::json::read_bool(*v);
  // Not TRY: the reader's error is told as the operation's.
  if (!flag) return std::unexpected(bad_operation_args(operation, key, flag.error()));
  return flag;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto authority_end = address.find_first_of("/?#", scheme_end + 3);
  std::string origin(address.substr(0, authority_end));
  if (origin.size() == scheme_end + 3) return {};
  std::ranges::transform(origin, origin.begin(), lower);
  return origin;
}

Router::Router(std::shared_ptr<Application> app, MainThread& main, Windows& windows, lib::TaskPool& pool,
               std::vector<std::string> trusted_origins)
    : app_(std::move(app)), main_(main), windows_(windows), pool_(pool), trusted_origins_(std::move(trusted_origins)) {}

// The comparison is exact, so the list has to spell its origins as callers do, including letter
// case and port.
bool Router::trusted(const Caller& caller) const {
  return std::ranges::find(trusted_origins_, caller.origin) != trusted_origins_.end();
}

void Router::handle(const Caller& caller, std::string_view message, Respond respond) {
  // Checked first: a foreign page learns nothing, not even whether its message parsed.
  if (!trusted(caller)) return respond(err_envelope(foreign_origin_error));
  auto parsed = util::json::parse(message);
  if (!parsed) return respond(err_envelope("invalid message: " + parsed.error()));
  if (!parsed->is_object()) return respond(err_envelope(bad_message_error));
  const auto args = parsed->find("args");
  // Missing arguments become an empty object here; a present value of another type passes through,
  // and only operations reject it below.
  const Value arguments = args.value_or(util::json::empty_object());
  // A message with both keys as strings runs as a command. A "cmd" that is not a string is passed
  // over, so "op" still gets its turn.
  if (const auto cmd = parsed->find("cmd"); cmd && cmd->is_string()) {
    return run_command(cmd->text(), arguments, std::move(respond));
  }
  if (const auto op = parsed->find("op"); op && op->is_string()) {
    return run_operation(caller, op->text(), arguments, std::move(respond));
  }
  respond(err_envelope(bad_message_error));
}

void Router::run_command(std::string_view name, const Value& args, Respond respond) {
  // Runs on whichever thread finishes the command. The envelope is built there, and only its text
  // crosses to the main thread. Both moves empty their source, so this callback can serve one
  // reply only.
  auto done = [this, respond = std::move(respond)](lib::Reply reply) mutable {
    std::string answer = envelope(std::move(reply));
    if (main_.is_current()) return respond(std::move(answer));
    main_.post([respond = std::move(respond), answer = std::move(answer)]() mutable { respond(std::move(answer)); });
  };
  lib::call(rt_, pool_, name, args, std::move(done), app_);
}

void Router::run_operation(const Caller& caller, std::string_view key, const Value& args, Respond respond) {
  // An unknown name is reported before the grant is consulted, so the two refusals stay distinct.
  if (!is_operation(key)) return respond(err_envelope(unknown_operation_text(key)));
  if (!allowed(caller.label, key)) return respond(err_envelope(not_allowed_text(key, caller.label)));
  if (!args.is_object()) {
    return respond(err_envelope("invalid args for operation `" + std::string(key) +
                                "`: " + util::json::invalid_type(args, "a map")));
  }
  const ProductConfig& config = app_->config();
  if (key == op::app_name) return respond(ok_envelope(Sorted(config.metadata.name)));
  if (key == op::app_version) return respond(ok_envelope(Sorted(config.metadata.version)));
  if (key == op::app_identifier) return respond(ok_envelope(Sorted(config.bundle_id)));
  if (key == op::window_label) return respond(ok_envelope(Sorted(caller.label)));
  if (key == op::window_title) {
    auto title = windows_.title(caller.label);
    // The title comes from the window system and is sanitized before it goes into the JSON
    // envelope.
    return respond(title ? ok_envelope(Sorted(util::utf8::sanitize(*title))) : err_envelope(title.error()));
  }
  if (key == op::window_inner_size) {
    auto size = windows_.inner_size(caller.label);
    return respond(size ? ok_envelope(Sorted{{"height", size->height}, {"width", size->width}})
                        : err_envelope(size.error()));
  }
  if (key == op::event_listen) {
    const auto event = args.find("event");
    if (!event) return respond(err_envelope(bad_operation_args(key, "event", "missing field")));
    auto name = util::json::read_string(*event);
    if (!name) return respond(err_envelope(bad_operation_args(key, "event", name.error())));
    return respond(ok_envelope(Sorted(app_->listeners().listen(caller.label, *name))));
  }
  if (key == op::event_unlisten) {
    const auto id = args.find("id");
    if (!id) return respond(err_envelope(bad_operation_args(key, "id", "missing field")));
    auto number = util::json::read_integer<std::uint64_t>(*id);
    if (!number) return respond(err_envelope(bad_operation_args(key, "id", number.error())));
    // The answer is null whatever the listeners make of this id.
    app_->listeners().unlisten(caller.label, *number);
    return respond(ok_json_envelope("null"));
  }
  if (key == op::dialog_open) return open_dialog(caller, args, std::move(respond));
  if (key == op::window_close) {
    // Answered first: the page goes with its window.
    respond(ok_json_envelope("null"));
    return close_later(caller.label);
  }
  // Reached by an operation that is known and granted but has no branch above, so a new operation
  // needs its own branch here.
  respond(err_envelope(unknown_operation_text(key)));
}

// A refused request is dropped silently, since this route carries no responder.
void Router::page_asks_to_close(const Caller& caller) {
  if (trusted(caller) && allowed(caller.label, op::window_close)) close_later(caller.label);
}

// The label is copied into the task because the caller's string may be gone when it runs. The
// status is discarded, as nobody is waiting for it by then.
void Router::close_later(const std::string& label) {
  main_.post([this, label] { (void)windows_.close(label); });
}

void Router::open_dialog(const Caller& caller, const Value& args, Respond respond) {
  auto multiple = optional_flag(args, "multiple", op::dialog_open);
  if (!multiple) return respond(err_envelope(multiple.error()));
  auto directory = optional_flag(args, "directory", op::dialog_open);
  if (!directory) return respond(err_envelope(directory.error()));
  const DialogOptions options{.multiple = *multiple, .directory = *directory};
  // The options and the responder are captured by value, since the chooser can finish long after
  // this call has returned. A canceled choice is still a success, with null as its result.
  windows_.open_dialog(caller.label, options, [options, respond = std::move(respond)](DialogPaths paths) {
    auto result = dialog_result(options, paths);
    respond(result ? ok_envelope(*result) : err_envelope(result.error()));
  });
}

}  // namespace shell
