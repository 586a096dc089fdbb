// A start-up's fatal error on the screen. Started from a desktop menu, the
// program has no terminal, and its line on standard error reaches nobody;
// a start that ended there showed nothing at all.
//
// The dialog runs its own loop (gtk_dialog_run) on the main thread. It may
// be called before the shell exists or while its first callback runs; the
// caller has withdrawn the shell's windows by then, so the loop hands
// nothing to the half-built application.
#include <string>

#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

namespace {

constexpr const char* close_label = "閉じる";

// GTK takes UTF-8 only; a system's error text or a path may be other bytes.
std::string displayable(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

#ifdef TLM_AUTOMATION
// What the dialog's two labels hold, as the dialog itself reports them.
void expose_dialog_text(GtkWidget* dialog) {
  gchar* lead = nullptr;
  gchar* detail = nullptr;
  g_object_get(dialog, "text", &lead, "secondary-text", &detail, nullptr);
  const std::string shown = std::string(lead ? lead : "") + "\n" + (detail ? detail : "");
  g_free(lead);
  g_free(detail);
  expose_shown_text(dialog, shown);
}
#endif

}  // namespace

bool show_fatal_error(std::string_view title, std::string_view lead, std::string_view text) {
  // Both when GTK is up already and when the error came before it was.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string lead_text = displayable(lead);
  const std::string detail = displayable(text);
  // Plain texts, never markup: an error text may hold "<" or "&".
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", lead_text.c_str());
  // An empty label would leave a blank line under the lead.
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), displayable(title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), close_label, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
#ifdef TLM_AUTOMATION
  expose_dialog_text(dialog);
#endif
  // Returns on the button, on Escape and on the window manager's close.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

}  // namespace shell::gtk
