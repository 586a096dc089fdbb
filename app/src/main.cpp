// The desktop application's entry point: wires the window shell to the
// commands and runs it.
//
// Start-up, on the main thread: build the application context (the
// configuration, the grants and the embedded assets) on a thread of its own
// with an 8 MiB stack, open the display, build the shell, and enter the main
// loop. Its first callback creates the window "main" and runs the set-up
// hook, so no page message is handled before the runtime exists. Closing
// "main" (by its user: its page cannot), SIGTERM and SIGINT end the loop;
// then the peer service stops once and the process ends with _exit, so no
// static destructor runs under the worker threads that may still be running.
// A build without automation first drops the web engine's remote-inspector
// variables from its environment; every build asks for classic scrollbars
// unless its environment already chooses.
//
// A fatal error ends the start with status 101 and one line on standard
// error; where a display can be opened, the same text is also shown in a
// dialog, and the process ends once its user has closed it. The dialog
// leads with "アプリを初期化できませんでした" over the text, except for a
// second start while a copy runs: nothing failed then, and its text alone
// is the lead.
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "shell/application.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/folders.hpp"
#include "shell/grants.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/router.hpp"
#include "shell/startup.hpp"
#include "shell/task_pool.hpp"

namespace {

constexpr int fatal_status = 101;
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
constexpr std::string_view init_failure_lead = "アプリを初期化できませんでした";

// The shell, once it exists. The signal sources are dispatched only by its
// main loop, so they never see it unset.
shell::gtk::Shell* running_shell = nullptr;
// Set while a fatal error's dialog is up: an exit signal then ends the
// process at once, as the dialog's closing would.
bool reporting_fatal_error = false;

// Nobody reads the standard error of a program started from a desktop menu.
// The dialog's loop must not reach the application, half built as it is.
void show_on_display(std::string_view lead, std::string_view detail) noexcept {
  try {
    reporting_fatal_error = true;
    if (running_shell) running_shell->withdraw();
    shell::gtk::show_fatal_error(shell::product_config().product_name, lead, detail);
  } catch (...) {
    // The line on standard error stands alone.
  }
}

// `line` on standard error, and `lead` over `detail` in the dialog.
[[noreturn]] void end_start(std::string_view line, std::string_view lead, std::string_view detail) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  show_on_display(lead, detail);
  _exit(fatal_status);
}

[[noreturn]] void die(std::string_view line) { end_start(line, init_failure_lead, line); }

[[noreturn]] void die_at_setup(const shell::StartFailure& failure) {
  if (failure.another_copy) end_start(failure.text, failure.text, "");
  die(failure.text);
}

struct AppContext {
  const shell::ProductConfig* config = nullptr;
  const shell::AssetTable* assets = nullptr;
  bool built = false;
};

// What the shell is built from. Checked here, where a broken build shows at
// once, rather than as a blank window.
void* build_context(void* out) {
  auto* context = static_cast<AppContext*>(out);
  try {
    context->config = &shell::product_config();
    context->assets = &shell::embedded_assets();
    const bool has_index = shell::find_asset(*context->assets, shell::index_document_path) != nullptr;
    const bool dev_server_parses = !shell::origin_of(context->config->dev_server_url).empty();
    const bool grants_known = !shell::window_grants().empty();
    context->built = has_index && dev_server_parses && grants_known && !context->config->windows.empty();
  } catch (...) {
    context->built = false;
  }
  return nullptr;
}

AppContext build_context_on_large_stack() {
  AppContext context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack_bytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context, &context);
  pthread_attr_destroy(&attributes);
  if (created != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  pthread_join(thread, nullptr);
  if (!context.built) die("the generated application context failed during its creation");
  return context;
}

gboolean on_exit_signal(gpointer) {
  if (reporting_fatal_error) _exit(fatal_status);
  if (running_shell) running_shell->request_exit(0);
  return G_SOURCE_CONTINUE;
}

struct StartUp {
  shell::gtk::Shell* gtk = nullptr;
  std::shared_ptr<shell::Application> app;
  shell::Router* router = nullptr;
};

// The main loop's first callback: the window "main", then the set-up hook.
gboolean start_up(gpointer data) {
  auto* start = static_cast<StartUp*>(data);
  try {
    if (auto made = start->gtk->create_startup_windows(); !made) die(made.error());
    auto ready = shell::setup(start->gtk->config(), shell::process_environment(), start->app, *start->router);
    if (!ready) die_at_setup(ready.error());
  } catch (const std::exception& e) {
    die(e.what());
  } catch (...) {
    die("start-up failed");
  }
  return G_SOURCE_REMOVE;
}

[[noreturn]] void run() {
  const AppContext context = build_context_on_large_stack();
  // As early as can be: a SIGTERM during start-up still takes the clean way out.
  g_unix_signal_add(SIGTERM, on_exit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_exit_signal, nullptr);
  // The windows' WM_CLASS, which the desktop entry's StartupWMClass names:
  // fixed here, not taken from however the program was started.
  g_set_prgname(std::string(context.config->metadata.package_name).c_str());
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string text = std::string(init_failure_lead) + ": " + (error ? error->message : "no display");
    if (error) g_error_free(error);
    die(text);
  }

  // Never destroyed: worker threads may post to them until the process ends.
  auto* gtk = new shell::gtk::Shell(*context.config, *context.assets);
  auto* pool = new shell::TaskPool();
  auto app = std::make_shared<shell::Application>(*context.config, *gtk, *gtk);
  auto* router = new shell::Router(app, *gtk, *gtk, *pool, shell::gtk::trusted_origins());
  gtk->attach(*router, *app);
  running_shell = gtk;

  auto* start = new StartUp{gtk, app, router};
  g_idle_add_full(G_PRIORITY_HIGH, start_up, start, nullptr);

  const int status = gtk->run();
  shell::shut_down(*router);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main() {
  // First, while no thread can read the environment: a launcher or a
  // developer's profile that names an inspector address must not open the
  // page to it. Test builds keep it, since WebDriver attaches through it.
  if constexpr (!shell::gtk::automation) shell::gtk::forbid_remote_inspection();
  // Also before any thread: a window at rest under the pointer spends nothing
  // on its scrollbars.
  shell::gtk::prefer_classic_scrollbars();
  // Before any thread exists: a write to a socket that the peer reset must
  // fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  run();
}
