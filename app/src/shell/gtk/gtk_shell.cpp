#include "shell/gtk/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "shell/envelope.hpp"
#include "shell/paths.hpp"

namespace shell::gtk {

namespace {

// ---- the main loop's queue -------------------------------------------------------------

gboolean run_posted(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    // A posted task answers its own caller; one that throws is dropped.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- replies to the page ----------------------------------------------------------------

// The envelope's bytes as GBytes without a copy: the bytes own the text and
// free it when the last holder lets go.
GBytes* bytes_owning(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

// Holds what a reply needs until the envelope is ready, which may be after
// the page's window has gone: then the reply is simply dropped.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // The envelope goes across as the JSON text the native side serialised,
  // and the page parses it once. Built as a value here instead, it would be
  // parsed into this process's own script context, serialised by WebKit and
  // rebuilt in the web process, all on the main thread. Made from bytes of a
  // given length, not from a C string: an all-ASCII text then becomes a
  // string with no conversion, where the C-string form converts every
  // character. The text is valid UTF-8, and a string is never run as script.
  void send(std::string envelope) {
    GBytes* bytes = bytes_owning(ascii_json(std::move(envelope)));
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    if (!value) {
      webkit_script_message_reply_return_error_message(reply_, "the shell's reply could not be made");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? origin_of(uri) : std::string();
}

std::string window_exists_error(std::string_view label) {
  return "a window labelled `" + std::string(label) + "` already exists";
}

std::string no_window_error(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

GdkPixbuf* window_icon() {
  static const std::vector<std::uint8_t> pixels = window_icon_rgba();
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size, window_icon_size,
                                  window_icon_size * 4, nullptr, nullptr);
}

}  // namespace

std::vector<std::string> trusted_origins() {
  std::vector<std::string> origins{std::string(app_origin)};
  if constexpr (dev_server) origins.emplace_back(dev_server_origin);
  return origins;
}

// ---- the shell ------------------------------------------------------------------------------

Shell::Shell(const ProductConfig& config, const AssetTable& assets)
    : config_(config),
      assets_(assets),
      policy_text_(config.content_policy.text()),
      main_thread_(std::this_thread::get_id()),
      origins_(trusted_origins()) {
  GdkPixbuf* icon = window_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  context_ = make_web_context(*this);
}

Shell::~Shell() {
  if (context_) g_object_unref(context_);
}

void Shell::attach(Router& router, Application& app) {
  router_ = &router;
  app_ = &app;
}

void Shell::post(std::function<void()> task) {
  auto* queued = new std::function<void()>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, queued, free_posted);
}

bool Shell::is_current() const { return std::this_thread::get_id() == main_thread_; }

Window* Shell::find(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool Shell::exists(std::string_view label) { return find(label) != nullptr; }

model::Result<std::string> Shell::page_url(std::string_view page) const {
  if constexpr (dev_server) return std::string(config_.dev_server_url) + std::string(page);
  return app_url(page);
}

model::Status Shell::create(const lib::WindowOptions& options) {
  if (exists(options.label)) return std::unexpected(window_exists_error(options.label));
  const std::string url = TRY(page_url(options.page));

  auto window = std::make_unique<Window>();
  window->shell = this;
  window->label = options.label;
  window->takes_file_drops = options.label == "main";
  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(options.width), static_cast<int>(options.height));
  GdkGeometry minimum{};
  minimum.min_width = static_cast<int>(options.min_width);
  minimum.min_height = static_cast<int>(options.min_height);
  gtk_window_set_geometry_hints(gtk_window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  wire_web_view(*window);
  webkit_web_view_load_uri(window->view, url.c_str());
  gtk_widget_show_all(window->window);
  windows_.emplace(options.label, std::move(window));
  return {};
}

model::Status Shell::create_startup_windows() {
  for (const WindowSpec& spec : config_.windows) {
    const lib::WindowOptions options{
        .label = std::string(spec.label),
        .page = std::string(spec.page),
        .title = std::string(spec.title),
        .width = spec.width,
        .height = spec.height,
        .min_width = spec.min_width,
        .min_height = spec.min_height,
    };
    TRY(create(options));
  }
  return {};
}

model::Status Shell::show(std::string_view label) {
  Window* window = find(label);
  if (!window) return std::unexpected(no_window_error(label));
  gtk_widget_show(window->window);
  gtk_window_deiconify(GTK_WINDOW(window->window));
  return {};
}

model::Status Shell::focus(std::string_view label) {
  Window* window = find(label);
  if (!window) return std::unexpected(no_window_error(label));
  gtk_window_present_with_time(GTK_WINDOW(window->window), GDK_CURRENT_TIME);
  if (!window->given_up_view) gtk_widget_grab_focus(GTK_WIDGET(window->view));
  return {};
}

model::Status Shell::close(std::string_view label) {
  Window* window = find(label);
  if (!window) return std::unexpected(no_window_error(label));
  // As a click on the title bar's close button: the close request runs first.
  gtk_window_close(GTK_WINDOW(window->window));
  return {};
}

model::Result<std::string> Shell::title(std::string_view label) {
  Window* window = find(label);
  if (!window) return std::unexpected(no_window_error(label));
  const char* text = gtk_window_get_title(GTK_WINDOW(window->window));
  return std::string(text ? text : "");
}

model::Result<InnerSize> Shell::inner_size(std::string_view label) {
  Window* window = find(label);
  if (!window) return std::unexpected(no_window_error(label));
  InnerSize size;
  gtk_window_get_size(GTK_WINDOW(window->window), &size.width, &size.height);
  return size;
}

void Shell::deliver(std::string_view label, std::string_view event, std::string_view payload_json) {
  Window* window = find(label);
  // A page given up has no process that could take it.
  if (!window || window->given_up_view) return;
  // A fixed body; the event's name and payload travel as its arguments, so
  // nothing of them is ever read as script.
  static constexpr const char* body =
      "if (typeof window.__TOVIK_SHELL_EVENT__ === 'function') window.__TOVIK_SHELL_EVENT__(name, payload);";
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
  webkit_web_view_call_async_javascript_function(window->view, body, -1, g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void Shell::open_dialog(std::string_view label, const DialogOptions& options, std::function<void(DialogPaths)> done) {
#ifdef TLM_AUTOMATION
  if (scripted_choice_) {
    DialogPaths paths = std::move(*scripted_choice_);
    scripted_choice_.reset();
    // Answered from the main loop, as the chooser's response would be.
    post([done = std::move(done), paths = std::move(paths)] { done(paths); });
    return;
  }
#endif
  Window* window = find(label);
  open_file_chooser(window ? GTK_WINDOW(window->window) : nullptr, options, std::move(done));
}

int Shell::run() {
  gtk_main();
  return exit_status_;
}

void Shell::withdraw() {
  router_ = nullptr;
  for (const auto& [label, window] : windows_) gtk_widget_hide(window->window);
}

void Shell::request_exit(int status) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_status_ = status;
  gtk_main_quit();
}

WebKitWebView* Shell::main_view() {
  Window* main = find("main");
  return main ? main->view : nullptr;
}

// ---- callbacks ---------------------------------------------------------------------------

void Shell::on_page_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  auto respond = [page_reply](std::string envelope) { page_reply->send(std::move(envelope)); };
  if (!router_) return respond(err_envelope("the application is not ready"));
  if (!jsc_value_is_string(message)) return respond(err_envelope("a message is a JSON text"));
  gchar* text = jsc_value_to_string(message);
  const std::string body = text ? text : "";
  g_free(text);
  router_->handle(Caller{window.label, page_origin(window.view)}, body, std::move(respond));
}

void Shell::on_page_close_request(Window& window) {
  if (router_) router_->page_asks_to_close(Caller{window.label, page_origin(window.view)});
}

// Closing "main" ends the application, also while other windows are open;
// any other window just closes.
void Shell::on_window_close_request(Window& window) {
  if (window.label == "main") request_exit(0);
}

void Shell::on_window_destroyed(Window& window) {
  const auto it = windows_.find(window.label);
  if (it == windows_.end() || it->second.get() != &window) return;
  if (app_) app_->listeners().forget(window.label);
  // Freed once GTK is done destroying it: its widgets' handlers point at it.
  std::shared_ptr<Window> closing(std::move(it->second));
  windows_.erase(it);
  post([closing] {});
  if (window.label == "main") request_exit(0);
}

void Shell::on_files_dropped(Window& window, DropStage stage, const std::vector<std::string>& paths) {
  if (app_) app_->send(window.label, drag_drop_event, drop_payload(stage, paths));
}

bool Shell::may_navigate(std::string_view uri) const {
  return std::ranges::find(origins_, origin_of(uri)) != origins_.end();
}

void Shell::serve_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin(app_origin);
  auto fail = [&](const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  // Another host under the scheme is not the application's origin.
  if (origin_of(uri) != origin) return fail("not the application's origin");
  auto response = serve_asset(assets_, policy_text_, std::string_view(uri).substr(origin.size()));
  if (!response) return fail(response.error().c_str());

  const std::size_t length = response->body.size();
  GBytes* bytes = g_bytes_new(response->body.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(answer, std::string(response->media_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(response->media_type).c_str());
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

}  // namespace shell::gtk
