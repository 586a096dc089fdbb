// The test build's own channel (never in the program the run command
// builds): a page of the own origin may answer the next native chooser, see
// and cancel an open one, and make a file drop that enters where a real drop
// enters. Reached as window.webkit.messageHandlers.tovikTest.postMessage(text)
// with one of
//   {"choose": ["/path", ...]}   {"choose": null}      the next chooser's answer
//   {"drop": ["file:///...", ...]}                     a drop of these URIs
//   {"chooser": "state"}   {"chooser": "cancel"}       the chooser that is open
//     (its state: {"open": true, "title": "...", "folder": "/path" or null})
// Where no page can answer (a fatal error's dialog, a window whose page was
// given up), the text a native widget shows is put on its X window instead.
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "util/json.hpp"

namespace shell::gtk {

namespace {

void reply_json(JSCValue* message, WebKitScriptMessageReply* reply, const util::json::Sorted& value) {
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(message), util::json::dump(value).c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

std::vector<std::string> texts(const util::json::Value& list) {
  std::vector<std::string> out;
  for (const util::json::Value& item : list.items()) out.emplace_back(item.text());
  return out;
}

void handle(Window& window, const util::json::Value& request, JSCValue* message, WebKitScriptMessageReply* reply) {
  using util::json::Sorted;
  if (const auto choose = request.find("choose")) {
    window.shell->script_next_choice(choose->is_null() ? DialogPaths{} : DialogPaths{texts(*choose)});
    return reply_json(message, reply, Sorted(true));
  }
  if (const auto drop = request.find("drop")) {
    std::vector<std::string> uris = texts(*drop);
    std::vector<gchar*> list;
    for (std::string& uri : uris) list.push_back(uri.data());
    list.push_back(nullptr);
    take_drop(window, local_paths(list.data()));
    return reply_json(message, reply, Sorted(true));
  }
  if (const auto chooser = request.find("chooser")) {
    if (chooser->text() == "cancel") return reply_json(message, reply, Sorted(cancel_open_chooser()));
    const auto shown = open_chooser();
    if (!shown) return reply_json(message, reply, Sorted{{"open", false}, {"title", ""}, {"folder", nullptr}});
    return reply_json(message, reply,
                      Sorted{{"open", true},
                             {"title", shown->title},
                             {"folder", shown->folder ? Sorted(*shown->folder) : Sorted(nullptr)}});
  }
  reply_json(message, reply, Sorted(false));
}

gboolean on_test_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* window = static_cast<Window*>(data);
  try {
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto request = util::json::parse(text ? text : "");
    g_free(text);
    if (!request || !request->is_object() || !window->shell->may_navigate(webkit_web_view_get_uri(window->view))) {
      webkit_script_message_reply_return_error_message(reply, "not a test request");
      return TRUE;
    }
    handle(*window, *request, message, reply);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "the test request failed");
  }
  return TRUE;
}

}  // namespace

void expose_shown_text(GtkWidget* toplevel, std::string_view text) {
  gtk_widget_realize(toplevel);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (!window) return;
  gdk_property_change(window, gdk_atom_intern_static_string("_TOVIK_SHOWN_TEXT"),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

void add_test_channel(Window& window, WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tovikTest", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tovikTest", G_CALLBACK(on_test_message), &window);
}

}  // namespace shell::gtk
