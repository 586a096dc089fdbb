// The native open dialog, run without a nested main loop: it answers through
// its "response" signal, so the page's polls go on while it is open.
#include <memory>
#include <utility>

#include "shell/folders.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

namespace {

struct PendingChoice {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(DialogPaths)> done;
};

// The one chooser that is open, for a cancel that does not come from it.
PendingChoice* open_choice = nullptr;

DialogPaths chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    // File names as bytes: whether they are UTF-8 is the caller's question.
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
  if (open_choice == pending.get()) open_choice = nullptr;
  try {
    DialogPaths paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    pending->done(std::move(paths));
  } catch (...) {
    // The page's call stays unanswered rather than taking the process down.
  }
  g_object_unref(pending->chooser);
}

}  // namespace

void open_file_chooser(GtkWindow* parent, const DialogOptions& options, std::function<void(DialogPaths)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.directory ? "フォルダを選択" : "ファイルを選択", parent, action, "選択", "キャンセル");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Left alone, GTK opens on its recent files, where no folder can be chosen.
  if (const auto start = chooser_start_folder(options, process_environment())) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
  }
  auto* pending = new PendingChoice{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  open_choice = pending;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::optional<OpenChooser> open_chooser() {
  if (!open_choice) return std::nullopt;
  const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(open_choice->chooser));
  // None while it shows a list of its own, such as its recent files.
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(open_choice->chooser));
  OpenChooser shown{title ? title : "", folder ? std::optional<std::string>(folder) : std::nullopt};
  g_free(folder);
  return shown;
}

bool cancel_open_chooser() {
  if (!open_choice) return false;
  // Hiding aborts the dialog without a response, so the cancel is answered here.
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(open_choice->chooser);
  gtk_native_dialog_hide(dialog);
  on_response(dialog, GTK_RESPONSE_CANCEL, open_choice);
  return true;
}

}  // namespace shell::gtk
