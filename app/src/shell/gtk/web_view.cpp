// The web context and each window's web view: the own-origin scheme, the
// in-shell marker, the command channel, what a page may not do (navigate
// away, open windows, get permissions, inspect itself), file drops taken
// before WebKit sees them, and the page brought back when its web process
// ends.
#include <libsoup/soup.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

namespace {

// The name under which pages reach the native side:
// window.webkit.messageHandlers.tovik.postMessage(text).
constexpr const char* message_handler = "tovik";
// Marks the pages the shell hosts, before any of their scripts runs.
constexpr const char* in_shell_marker = "window.__TOVIK_SHELL__ = true;";
constexpr const char* uri_list_target = "text/uri-list";
// What the web engine reads to serve its remote inspector: its own protocol,
// which WebKitWebDriver attaches through, and HTTP for other browsers' tools.
// Through either, a script could be run in the page and call every command.
constexpr std::array remote_inspector_variables{"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};
// What GTK and the web engine read to choose overlay scrollbars ("1") or
// classic ones ("0"), in the program and in every web process it starts.
constexpr const char* overlay_scrolling_variable = "GTK_OVERLAY_SCROLLING";

// ---- the own-origin scheme ---------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    static_cast<Shell*>(data)->serve_request(request);
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset request failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

// ---- policies ----------------------------------------------------------------------

// Only the own origin is ever shown: a page elsewhere would reach the
// command channel. New windows are never made for a page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  try {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !window->shell->may_navigate(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keeps copy and paste but drops the entries that would reload, navigate or inspect.
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// ---- the command channel -------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    window->shell->on_page_message(*window, message, reply);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "the shell could not handle the message");
  }
  return TRUE;
}

// window.close() of a page, and a WebDriver window close: the page asks, and
// its window's grant decides. The user closes a window through the window
// manager (delete-event below).
void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    window->shell->on_page_close_request(*window);
  } catch (...) {
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    window->shell->on_window_close_request(*window);
  } catch (...) {
  }
  return FALSE;  // the window closes as usual
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    // The view goes with the window; a reload due later must not reach it.
    window->pending_reload.cancel();
    window->shell->on_window_destroyed(*window);
  } catch (...) {
  }
}

// ---- the end of a page's web process ----------------------------------------------
// Without a process the view is a grey rectangle that answers nothing; its
// page comes back only when it is loaded again (which starts a new process).

gboolean reload_page(gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->pending_reload.ran();
  webkit_web_view_reload(window->view);
  return G_SOURCE_REMOVE;
}

constexpr int cannot_resume_margin = 24;

// The page is given up: a native text in the view's place tells the user
// what to do, since nothing of the page can.
void show_cannot_resume(Window& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  window.given_up_view.reset(WEBKIT_WEB_VIEW(g_object_ref(view)));
  gtk_container_remove(GTK_CONTAINER(window.window), view);
  GtkWidget* label = gtk_label_new(std::string(cannot_resume_text).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(label, cannot_resume_margin);
  gtk_widget_set_margin_end(label, cannot_resume_margin);
  gtk_container_add(GTK_CONTAINER(window.window), label);
  gtk_widget_show(label);
#ifdef TLM_AUTOMATION
  expose_shown_text(window.window, gtk_label_get_text(GTK_LABEL(label)));
#endif
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    if (gtk_widget_in_destruction(window->window) || window->given_up_view) return;
    const auto delay = window->recovery.delay_after_end(PageRecovery::Clock::now());
    if (!delay) return show_cannot_resume(*window);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*delay);
    window->pending_reload.hold(g_timeout_add(static_cast<guint>(wait.count()), reload_page, window));
  } catch (...) {
  }
}

// ---- file drops ----------------------------------------------------------------------
// Taken at the GTK level and stopped there: left to WebKit, a dropped file
// would become the page.

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths = local_paths(uris);
  g_strfreev(uris);
  return paths;
}

bool offers_files(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (gdk_atom_intern_static_string(uri_list_target) == GDK_POINTER_TO_ATOM(target->data)) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-motion");
  auto* window = static_cast<Window*>(data);
  try {
    if (!window->takes_file_drops || !offers_files(context)) {
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    const bool entering = !window->drag_inside;
    window->drag_inside = true;
    window->shell->on_files_dropped(*window, entering ? DropStage::enter : DropStage::over, {});
  } catch (...) {
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* window = static_cast<Window*>(data);
  try {
    if (!window->drag_inside) return;
    window->drag_inside = false;
    window->shell->on_files_dropped(*window, DropStage::leave, {});
  } catch (...) {
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-drop");
  auto* window = static_cast<Window*>(data);
  if (!window->takes_file_drops || !offers_files(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(uri_list_target), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* window = static_cast<Window*>(data);
  try {
    take_drop(*window, dropped_paths(selection));
  } catch (...) {
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace

std::vector<std::string> local_paths(gchar** uris) {
  std::vector<std::string> paths;
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (!path) continue;  // not a local file
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

void take_drop(Window& window, const std::vector<std::string>& paths) {
  window.drag_inside = false;
  if (window.takes_file_drops) window.shell->on_files_dropped(window, DropStage::drop, paths);
}

void forbid_remote_inspection() {
  for (const char* name : remote_inspector_variables) ::unsetenv(name);
}

// An overlay scrollbar keeps the web process drawing for as long as the
// pointer rests over a scrolling area that can show one, and a chat window
// sits under the pointer for hours. A classic scrollbar costs nothing at
// rest. A value that the user set stays.
void prefer_classic_scrollbars() { ::setenv(overlay_scrolling_variable, "0", 0); }

WebKitWebContext* make_web_context(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_new();
  // A page that never needs more than its own documents keeps little in memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), on_scheme_request, &shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that the page has the asynchronous clipboard; CORS-enabled, so
  // that its module script loads with its crossorigin attribute.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
  if constexpr (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  return context;
}

namespace {

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(shell->config().metadata.package_name).c_str());
  const SemanticVersion& version = shell->config().semantic_version;
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell);
}

void restrict_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A test build shows the page's console on standard output, for the test's logs.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
}

void add_in_shell_marker(WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(in_shell_marker, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

void wire_web_view(Window& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_in_shell_marker(content);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tovik", G_CALLBACK(on_script_message), &window);
#ifdef TLM_AUTOMATION
  add_test_channel(window, content);
#endif

  // Construct-only: the web context, the content manager, and whether a
  // WebDriver session may drive the view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", window.shell->context(),
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  restrict_settings(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &window);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &window);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &window);
  g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete_event), &window);
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
  window.content = content;
  window.view = view;
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
}

}  // namespace shell::gtk
