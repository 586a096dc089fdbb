#pragma once
// The router of the page's messages: every call that a page makes arrives
// here, with the label of the window that sent it and the origin of the page
// that window shows at that moment.
//
//   {"cmd": "<command>", "args": {...}}   one of the program's commands
//   {"op": "<group>:<name>", "args": {...}}  one of the shell's operations
//
// Only pages of the application's own origin are served at all: the page
// can send any readable file to a peer, so no other page may reach the
// commands. Commands are open to every such window; an operation runs only
// when the calling window's grant lists it. Every message is answered
// exactly once, on the main thread, with an envelope.
//
// Threads: `handle` runs on the main thread. Synchronous commands answer
// before it returns; asynchronous ones answer from the task pool, and their
// envelope is posted back to the main thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/lib.hpp"
#include "shell/application.hpp"
#include "shell/platform.hpp"

namespace shell {

inline constexpr std::string_view foreign_origin_error = "このページからは操作できません";

// Receives the envelope text of one call, on the main thread.
using Respond = std::function<void(std::string envelope)>;

struct Caller {
  std::string label;
  // scheme://host[:port] of the page the window shows now.
  std::string origin;
};

class Router {
 public:
  Router(std::shared_ptr<Application> app, MainThread& main, Windows& windows, lib::TaskPool& pool,
         std::vector<std::string> trusted_origins);

  // The one state that commands receive; until it is set they are refused.
  void manage(model::RuntimeRef rt) { rt_ = std::move(rt); }
  const model::RuntimeRef& managed() const { return rt_; }

  void handle(const Caller& caller, std::string_view message, Respond respond);

  // A page's own request to close its window (window.close() in its script):
  // the operation window:close by another way in, so the window's grant
  // decides, as for the operation. "main" is closed only by its user.
  void page_asks_to_close(const Caller& caller);

 private:
  [[nodiscard]] bool trusted(const Caller& caller) const;
  void run_command(std::string_view name, const util::json::Value& args, Respond respond);
  void run_operation(const Caller& caller, std::string_view key, const util::json::Value& args, Respond respond);
  void open_dialog(const Caller& caller, const util::json::Value& args, Respond respond);
  // Posted to the main thread, so that the page's call is answered before its window goes.
  void close_later(const std::string& label);

  std::shared_ptr<Application> app_;
  MainThread& main_;
  Windows& windows_;
  lib::TaskPool& pool_;
  std::vector<std::string> trusted_origins_;
  model::RuntimeRef rt_;
};

// The origin of an absolute address: its scheme, "://" and its authority, in
// lower case; empty when the address has no authority.
std::string origin_of(std::string_view address);

}  // namespace shell
