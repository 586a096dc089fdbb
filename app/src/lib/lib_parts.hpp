#pragma once
// What the files of module lib share among themselves (lib.cpp,
// lib_arguments.cpp, lib_commands.cpp, lib_snapshot.cpp, lib_startup.cpp):
// one call as a body sees it, the replies every body builds, and the command
// table's entry; nothing outside the module includes it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/lib.hpp"

namespace lib {

// One call as its body sees it: the command's name (for error texts), the
// runtime (null only for the commands that need none), the arguments and
// the window shell (null in the headless host).
struct Call {
  std::string_view name;
  const model::RuntimeRef& rt;
  const util::json::Value& args;
  WindowShell* app;
};

// ---- replies ------------------------------------------------------------------------

inline constexpr std::string_view null_json = "null";

Reply null_reply(const model::Status& status);
Reply text_reply(const model::Result<std::string>& text);

// ---- the table ------------------------------------------------------------------------------

enum class Runs : std::uint8_t { at_once, on_pool };
enum class State : std::uint8_t { needed, not_needed };

struct Command {
  std::string_view name;
  Runs runs;
  State state;
  Reply (*run)(const Call&);
};

// Every command, in no particular order (the order of command_names).
std::span<const Command> command_table();

}  // namespace lib
