// File dialogs through GtkFileChooserNative (the desktop portal where one runs, GTK's own
// dialog elsewhere) and message dialogs through GtkMessageDialog, modal to the calling window.
// Both are shown and answered from the main loop; nothing runs a nested loop.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "shell/dialogs.h"
#include "shell/gtk/gtk_internal.h"

namespace zephyn::shell::gtk {
namespace {

// "*.[jJ][pP][gG]": GTK's patterns match case, file names on Linux come in either.
std::string pattern_of(const std::string& extension) {
  // A lone "*" stays as it is, so an "all files" filter matches every name.
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c));
    const char upper = static_cast<char>(g_ascii_toupper(c));
    // Characters without case, such as digits and '.', are copied, and glob characters get a
    // backslash: "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]", and "a?" gives "*.[aA]\?".
    if (lower == upper) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
    } else {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    }
  }
  return out;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  // Info, and any value outside the three cases, shows as an information message.
  return GTK_MESSAGE_INFO;
}

}  // namespace

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(std::weak_ptr<GtkBackend::Impl> backend) : backend_(std::move(backend)) {}

  ~GtkDialogs() override {
    // Taken out first: a dialog's own destroy handler erases from the map.
    std::map<DialogId, Open> left;
    left.swap(open_);
    // Dialogs still open are taken down without their callbacks being called.
    for (auto& [id, d] : left) take_down(d);
  }

  Result<DialogId, std::string> show_file_dialog(App&, const std::string& window,
                                                 FileDialogRequest request,
                                                 FilesDone done) override {
    auto parent = parent_of(window);
    // When the window can't be found, no dialog is made and no id is used.
    if (!parent) return Err(parent.error());
    const bool save = request.mode == FileDialogRequest::Mode::Save;
    // Save mode wins over request.directory; only an open dialog can pick a folder.
    const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = request.title;
    if (title.empty())
      title = save ? "Save File" : request.directory ? "Select Folder" : "Open File";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), *parent, action,
                                                               save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // Multiple selection is turned on only for opening.
    gtk_file_chooser_set_select_multiple(chooser, !save && request.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, pattern_of(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    if (request.default_path && !request.default_path->empty())
      place(chooser, *request.default_path, save);

    // Ids start at 1 and only grow, so an old id never points at a later dialog.
    const DialogId id = next_id_++;
    // The entry owns the reference from gtk_file_chooser_native_new until on_file_response or
    // take_down releases it.
    open_[id] = Open{G_OBJECT(native), std::move(done), {}};
    // The context is freed when this handler goes away with the native dialog.
    g_signal_connect_data(
        native, "response", G_CALLBACK(on_file_response), new Context{this, id},
        [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return id;
  }

  Result<DialogId, std::string> show_message_dialog(App&, const std::string& window,
                                                    MessageDialogRequest request,
                                                    ButtonDone done) override {
    auto parent = parent_of(window);
    if (!parent) return Err(parent.error());
    // The message goes through "%s", so a '%' in it is printed as it is and never read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        *parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // Each button answers with its index: the third button gives response 2, which the callback
    // receives as index 2.
    for (std::size_t i = 0; i < request.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
    const DialogId id = next_id_++;
    open_[id] = Open{G_OBJECT(dialog), {}, std::move(done)};
    // One context serves both handlers; only the destroy handler's notify frees it, so it is freed
    // once.
    auto* context = new Context{this, id};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), context, nullptr,
                          GConnectFlags(0));
    // Taken down with its window: forgotten without an answer (the module answers then).
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(on_message_destroyed), context,
        [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
    return id;
  }

  void dismiss(DialogId id) override {
    // An unknown or already answered id does nothing, and no callback is called.
    if (auto open = take(id)) take_down(*open);
  }

 private:
  // A file dialog sets files_done and a message dialog sets button_done; the other stays empty.
  struct Open {
    GObject* dialog;  // a GtkFileChooserNative (held) or a GtkMessageDialog widget
    FilesDone files_done;
    ButtonDone button_done;
  };
  struct Context {
    GtkDialogs* self;
    DialogId id;
  };

  // The dialog leaves the list of open ones; nullopt when it has already.
  std::optional<Open> take(DialogId id) {
    auto it = open_.find(id);
    if (it == open_.end()) return std::nullopt;
    Open d = std::move(it->second);
    open_.erase(it);
    return d;
  }

  static void take_down(Open& d) {
    // A native dialog is not a widget: it is destroyed and then the reference held since creation
    // is dropped.
    if (GTK_IS_NATIVE_DIALOG(d.dialog)) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d.dialog));
      g_object_unref(d.dialog);
    } else {
      // Destroying the widget runs on_message_destroyed, whose erase finds nothing once the entry
      // has been taken.
      gtk_widget_destroy(GTK_WIDGET(d.dialog));
    }
  }

  Result<GtkWindow*, std::string> parent_of(const std::string& window) const {
    // A back end that has gone gives the same "window not found" error as an unknown label.
    auto backend = backend_.lock();
    auto w = backend ? backend->find_window(window) : nullptr;
    if (!w || w->widget() == nullptr) return Err(fmt::format("window not found: {}", window));
    return GTK_WINDOW(w->widget());
  }

  // The folder, file or name the dialog starts at.
  static void place(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
      return;
    }
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    // A folder is set only for an absolute path whose folder exists; a relative "report.txt"
    // leaves the folder as it is.
    if (g_path_is_absolute(path.c_str()) && g_file_test(folder, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, folder);
    // When saving, the base name is offered as the new name; when opening, a file is preselected
    // only if it exists.
    if (save)
      gtk_file_chooser_set_current_name(chooser, name);
    else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
      gtk_file_chooser_set_filename(chooser, path.c_str());
    g_free(folder);
    g_free(name);
  }

  static void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* context = static_cast<Context*>(data);
    // If dismiss() or the destructor took the entry first, the answer is dropped.
    auto open = context->self->take(context->id);
    if (!open) return;
    Open& d = *open;
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      paths.emplace();
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
      for (GSList* f = files; f != nullptr; f = f->next) {
        // Files with no local path are skipped; if none is left, the result is nullopt, as for a
        // cancel.
        if (gchar* path = g_file_get_path(G_FILE(f->data))) {
          paths->push_back(path);
          g_free(path);
        }
      }
      g_slist_free_full(files, g_object_unref);
      if (paths->empty()) paths.reset();
    }
    gtk_native_dialog_destroy(native);
    g_object_unref(d.dialog);  // the emission holds its own reference until it returns
    // The callback runs last, after the entry and the dialog are gone, so it can open or dismiss
    // dialogs itself.
    d.files_done(std::move(paths));
  }

  static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* context = static_cast<Context*>(data);
    auto open = context->self->take(context->id);
    if (!open) return;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Negative responses, such as GTK's own for a closed dialog, mean that no button was chosen.
    open->button_done(response >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(response))
                                    : std::nullopt);
  }

  static void on_message_destroyed(GtkWidget*, gpointer data) {
    auto* context = static_cast<Context*>(data);
    // The dialog went with its parent window: the entry is dropped and button_done is never
    // called.
    context->self->open_.erase(context->id);
  }

  std::weak_ptr<GtkBackend::Impl> backend_;
  DialogId next_id_ = 1;
  std::map<DialogId, Open> open_;  // main thread only
};

std::shared_ptr<Dialogs> GtkBackend::dialogs() {
  // Built on the first call and shared after that; it holds the back end only weakly.
  if (!dialogs_) dialogs_ = std::make_shared<GtkDialogs>(impl_);
  return dialogs_;
}

}  // namespace zephyn::shell::gtk
