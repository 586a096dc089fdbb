// Module lib, the dispatcher: `call` finds the command in the table
// (lib_commands.cpp), reads the argument text and runs the body on the
// caller's thread or posts it whole to the caller's TaskPool. The other
// files of the module: the argument decoder (lib_arguments.hpp and .cpp),
// the command bodies and their table (lib_commands.cpp), the snapshot
// (lib_snapshot.cpp), the start-up (lib_startup.cpp).
//
// Threads: the caller's, and for the commands marked `on_pool` one of its
// TaskPool's. The dispatcher keeps no state and takes no lock; the bodies
// rely on the runtime's own locks.
#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "lib/lib_parts.hpp"
#include "util/utf8.hpp"

namespace lib {

using model::RuntimeRef;
using util::json::Value;

namespace {

// ---- texts ------------------------------------------------------------------------

std::string unknown_command(std::string_view name) {
  return "command `" + util::utf8::sanitize(name) + "` not found";
}

std::string unmanaged_state(std::string_view name) {
  return "state not managed for field `rt` on command `" + std::string(name) + "`";
}

std::string bad_args_text(std::string_view name, std::string_view description) {
  return "invalid args for command `" + std::string(name) + "`: " + std::string(description);
}

// ---- the table ------------------------------------------------------------------------------

const Command* find_command(std::string_view name) {
  const std::span<const Command> commands = command_table();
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

bool is_async(std::string_view name) {
  const Command* command = find_command(name);
  return command && command->runs == Runs::on_pool;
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

}  // namespace lib
