#pragma once
// The window system behind the shell's interfaces: GTK3 windows, one
// WebKitGTK 4.1 web view per window, the own-origin scheme, the command
// channel, file drops and the native choosers.
//
// Threads: GTK and WebKit are touched on the main thread only. `post` is the
// one entry from other threads; it queues onto the default main context and
// never waits. Every GTK or WebKit callback ends in a catch-all, since an
// exception escaping into C code would end the process.
//
// Ownership: the shell lives until the process ends (it is never destroyed
// while worker threads might still post to it). Each window owns its GTK
// window, its web view and its own user content manager, which is how a
// page's message tells which window sent it.
//
// pkg-config modules: gtk+-3.0, webkit2gtk-4.1, libsoup-3.0.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/application.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/page_recovery.hpp"
#include "shell/paths.hpp"
#include "shell/platform.hpp"
#include "shell/router.hpp"

namespace shell::gtk {

// Whether this build lets WebKitWebDriver attach to its views (test builds).
#ifdef TLM_AUTOMATION
inline constexpr bool automation = true;
#else
inline constexpr bool automation = false;
#endif

// Whether the main window loads the front end's development server.
#ifdef TLM_DEV_SERVER
inline constexpr bool dev_server = true;
#else
inline constexpr bool dev_server = false;
#endif

// The origins whose pages may call the commands.
std::vector<std::string> trusted_origins();

class Shell;

// A main-loop source that goes with its holder unless it has run.
class PendingSource {
 public:
  PendingSource() = default;
  ~PendingSource() { cancel(); }
  PendingSource(const PendingSource&) = delete;
  PendingSource& operator=(const PendingSource&) = delete;

  void hold(guint id) {
    cancel();
    id_ = id;
  }
  // Called by the source's own callback, which then removes it.
  void ran() { id_ = 0; }
  void cancel() {
    if (id_ != 0) g_source_remove(id_);
    id_ = 0;
  }

 private:
  guint id_ = 0;
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// One window: its label, the GTK window and the web view it holds.
struct Window {
  Shell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool takes_file_drops = false;
  // Set by a drag's first motion; cleared when it leaves or drops.
  bool drag_inside = false;
  // When its page's web process ends: whether and when the page loads again,
  // and the reload that waits for its time.
  PageRecovery recovery;
  PendingSource pending_reload;
  // Once the window gives its page up, a native text takes the view's place;
  // the view is kept here, out of the window, so that `view` stays valid.
  std::unique_ptr<WebKitWebView, ObjectUnref> given_up_view;
};

class Shell final : public MainThread, public Windows {
 public:
  // After gtk_init. Builds the one web context and its own-origin scheme.
  Shell(const ProductConfig& config, const AssetTable& assets);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Where page messages go and which application handle events reach.
  void attach(Router& router, Application& app);

  // MainThread.
  void post(std::function<void()> task) override;
  bool is_current() const override;

  // Windows.
  bool exists(std::string_view label) override;
  model::Status create(const lib::WindowOptions& options) override;
  model::Status show(std::string_view label) override;
  model::Status focus(std::string_view label) override;
  model::Status close(std::string_view label) override;
  model::Result<std::string> title(std::string_view label) override;
  model::Result<InnerSize> inner_size(std::string_view label) override;
  void deliver(std::string_view label, std::string_view event, std::string_view payload_json) override;
  void open_dialog(std::string_view label, const DialogOptions& options,
                   std::function<void(DialogPaths)> done) override;

  // The configured windows that open by themselves (here "main").
  model::Status create_startup_windows();

  // Runs the main loop; returns the exit status the exit request carried.
  int run();
  // For a fatal error's report, which runs a loop of its own: hides every
  // window and hands no further page message to the application.
  void withdraw();
  // Ends the main loop with this status; the first request wins.
  void request_exit(int status);

  // Called from the GTK callbacks.
  void on_page_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  // A page's own request to close its window (WebKitWebView::close).
  void on_page_close_request(Window& window);
  // The window-event hook, for a window's close request.
  void on_window_close_request(Window& window);
  void on_window_destroyed(Window& window);
  void on_files_dropped(Window& window, DropStage stage, const std::vector<std::string>& paths);
  void serve_request(WebKitURISchemeRequest* request);
  [[nodiscard]] bool may_navigate(std::string_view uri) const;
  WebKitWebView* main_view();

  const ProductConfig& config() const { return config_; }
  WebKitWebContext* context() const { return context_; }

 private:
  Window* find(std::string_view label);
  model::Result<std::string> page_url(std::string_view page) const;

  const ProductConfig& config_;
  const AssetTable& assets_;
  const std::string policy_text_;
  const std::thread::id main_thread_;
  const std::vector<std::string> origins_;
  WebKitWebContext* context_ = nullptr;
  Router* router_ = nullptr;
  Application* app_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  int exit_status_ = 0;
  bool exit_requested_ = false;

#ifdef TLM_AUTOMATION
 public:
  // Answers the next chooser instead of the user (test builds only).
  void script_next_choice(DialogPaths paths) { scripted_choice_ = std::move(paths); }

 private:
  std::optional<DialogPaths> scripted_choice_;
#endif
};

// Unsets the web engine's variables that would serve its remote inspector
// (web_view.cpp). Only before any thread exists: changing the environment
// races every reader of it.
void forbid_remote_inspection();
// Asks GTK and the web engine for classic scrollbars, which take their width
// beside what they scroll, unless the environment already chooses
// (web_view.cpp). Only before any thread exists, as above.
void prefer_classic_scrollbars();

// The GTK and WebKit pieces of one window's web view (web_view.cpp).
WebKitWebContext* make_web_context(Shell& shell);
void wire_web_view(Window& window);

// Shows a start-up's fatal error in a modal message dialog (its title, the
// lead, the error text beneath it unless it is empty, one button) and
// returns once the user has closed it; false, showing nothing, when no
// display can be opened (fatal_dialog.cpp). Runs a loop of its own on the
// main thread.
bool show_fatal_error(std::string_view title, std::string_view lead, std::string_view text);

// The local paths of file URIs; other URIs are left out.
std::vector<std::string> local_paths(gchar** uris);
// Where a finished drop enters, whoever made it.
void take_drop(Window& window, const std::vector<std::string>& paths);

// The native chooser (file_chooser.cpp).
void open_file_chooser(GtkWindow* parent, const DialogOptions& options, std::function<void(DialogPaths)> done);
// The chooser that is open now, if any: its title and the folder it shows.
struct OpenChooser {
  std::string title;
  std::optional<std::string> folder;
};
std::optional<OpenChooser> open_chooser();
// Closes the open chooser as a user's cancel would; false when none is open.
bool cancel_open_chooser();

#ifdef TLM_AUTOMATION
// Test builds only (testing/test_channel.cpp): lets a test answer the next
// chooser and make a drop, through the message handler "tovikTest".
void add_test_channel(Window& window, WebKitUserContentManager* content);
// Puts the text that a native widget of this top-level window shows on its X
// window (the property _TOVIK_SHOWN_TEXT), where a test reads it.
void expose_shown_text(GtkWidget* toplevel, std::string_view text);
#endif

}  // namespace shell::gtk
