// The page's text prompts (window.prompt), asked in a dialog of the
// program's own. The engine's own dialog is drawn inside the web view, so in
// a window whose outline follows the page's boxes it was cut into strips, and
// it was titled with the page's address. This one is a window of its own,
// titled for its task; a prompt that asks for a file has a file chooser
// beside its path field. The page's call and its answer stay as they are:
// the typed text, or no answer when cancelled.
#include "gtk_internal.hpp"

namespace ramparo::shell {
namespace {

using ScriptDialogRef = Owned<WebKitScriptDialog, webkit_script_dialog_unref>;

struct Prompt {
  ScriptDialogRef script;
  GtkPanelWindow* panel;
  GtkWidget* dialog = nullptr;  // owned by GTK until destroyed
  GtkWidget* entry = nullptr;
  std::string chooser_title;
};

// The folder the chooser opens in: the typed path's own, when it has one.
void set_chooser_folder(GtkFileChooser* chooser, const char* typed) {
  if (typed && g_path_is_absolute(typed)) {
    GCharPtr folder(g_file_test(typed, G_FILE_TEST_IS_DIR) ? g_strdup(typed)
                                                           : g_path_get_dirname(typed));
    if (g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, folder.get());
      if (g_file_test(typed, G_FILE_TEST_IS_REGULAR))
        gtk_file_chooser_select_filename(chooser, typed);
      return;
    }
  }
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
}

void add_filter(GtkFileChooser* chooser, const char* name,
                std::initializer_list<const char*> patterns, const char* mime_type) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const char* pattern : patterns) gtk_file_filter_add_pattern(filter, pattern);
  if (mime_type) gtk_file_filter_add_mime_type(filter, mime_type);
  gtk_file_chooser_add_filter(chooser, filter);
}

void choose_file(GtkButton*, gpointer data) {
  auto* prompt = static_cast<Prompt*>(data);
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      prompt->chooser_title.c_str(), GTK_WINDOW(prompt->dialog), GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // A path is what the page is given: local files only.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  add_filter(GTK_FILE_CHOOSER(chooser), "Text files", {"*.txt", "*.list", "hosts"}, "text/plain");
  add_filter(GTK_FILE_CHOOSER(chooser), "All files", {"*"}, nullptr);
  set_chooser_folder(GTK_FILE_CHOOSER(chooser), gtk_entry_get_text(GTK_ENTRY(prompt->entry)));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkDialog* chooser, int response, gpointer d) {
                     auto* prompt = static_cast<Prompt*>(d);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
                       if (path) {
                         gtk_entry_set_text(GTK_ENTRY(prompt->entry), path.get());
                         gtk_editable_set_position(GTK_EDITABLE(prompt->entry), -1);
                       }
                     }
                     gtk_widget_destroy(GTK_WIDGET(chooser));
                     gtk_widget_grab_focus(prompt->entry);
                   }),
                   prompt);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(chooser), TRUE);
  gtk_widget_show(chooser);
}

void answer(GtkDialog*, int response, gpointer data) {
  auto* prompt = static_cast<Prompt*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    webkit_script_dialog_prompt_set_text(prompt->script.get(),
                                         gtk_entry_get_text(GTK_ENTRY(prompt->entry)));
  }
  webkit_script_dialog_close(prompt->script.get());
  gtk_widget_destroy(prompt->dialog);
  prompt->panel->end_dialog();
  delete prompt;
}

}  // namespace

bool ask_prompt(GtkPanelWindow& panel, WebKitScriptDialog* script,
                const std::vector<FilePrompt>& file_prompts, const std::string& app_name) {
  if (webkit_script_dialog_get_dialog_type(script) != WEBKIT_SCRIPT_DIALOG_PROMPT) return false;
  std::string message = webkit_script_dialog_get_message(script);
  const FilePrompt* file = nullptr;
  for (const FilePrompt& candidate : file_prompts) {
    if (candidate.message == message) file = &candidate;
  }

  auto* prompt =
      new Prompt{ScriptDialogRef(webkit_script_dialog_ref(script)), &panel, nullptr, nullptr, {}};
  GtkWindow* parent = panel.begin_dialog();
  prompt->dialog = gtk_dialog_new_with_buttons(
      file ? file->title.c_str() : app_name.c_str(), parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL), "_Cancel",
      GTK_RESPONSE_CANCEL, file ? file->accept.c_str() : "_OK", GTK_RESPONSE_ACCEPT, nullptr);
  GtkWindow* window = GTK_WINDOW(prompt->dialog);
  // Above other windows, as the panel it belongs to is.
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_position(window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(prompt->dialog), GTK_RESPONSE_ACCEPT);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* label = gtk_label_new(message.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  prompt->entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(prompt->entry),
                     webkit_script_dialog_prompt_get_default_text(script));
  gtk_entry_set_activates_default(GTK_ENTRY(prompt->entry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(prompt->entry), 40);
  gtk_widget_set_hexpand(prompt->entry, TRUE);
  // The label names the field, for screen readers too.
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), prompt->entry);
  gtk_box_pack_start(GTK_BOX(row), prompt->entry, TRUE, TRUE, 0);
  if (file) {
    prompt->chooser_title = file->chooser_title;
    GtkWidget* choose = gtk_button_new_with_mnemonic("_Browse…");
    gtk_widget_set_tooltip_text(choose, file->chooser_title.c_str());
    g_signal_connect(choose, "clicked", G_CALLBACK(choose_file), prompt);
    gtk_box_pack_start(GTK_BOX(row), choose, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(prompt->dialog))), box, TRUE,
                     TRUE, 0);
  g_signal_connect(prompt->dialog, "response", G_CALLBACK(answer), prompt);
  gtk_widget_show_all(prompt->dialog);
  gtk_window_present(window);
  return true;
}

}  // namespace ramparo::shell
