/*
 * Implements the dialog module's open, save and message commands around one shared State. Each
 * command first claims the calling window in State::open, so a second dialog in the same window is
 * answered "already open". A claim has a token and a DialogGuard resource in the page's table.
 * Whichever comes first ends the claim: the dialog's callback, a failure to show the dialog, or
 * the guard's destruction. The other paths then find the token gone and do nothing, so the page
 * gets one reply. Paths picked in file dialogs widen the fs module's scope.
 */
#include "plugins/dialog_module.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/json.h"
#include "plugins/fs_module.h"
#include "shell/app.h"
#include "shell/invocation_args.h"

namespace zephyn {
namespace {

using Json = nlohmann::json;
using shell::App;
using shell::Invocation;
using shell::ModuleDone;

// One file-type filter the page passes: a display name and its extensions.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Reads a DialogFilter from the JSON keys named here.
const json::RecordInfo& describe(json::Tag<DialogFilter>) {
  static const json::RecordInfo info =
      json::record("DialogFilter",
                   {json::field<&DialogFilter::name>("name"),
                    json::field<&DialogFilter::extensions>("extensions")},
                   {.array_form = false});
  return info;
}

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<bool> recursive;
  std::optional<std::vector<DialogFilter>> filters;
};

// Maps the page's camelCase keys, e.g. "defaultPath", onto the option fields.
const json::RecordInfo& describe(json::Tag<FileDialogOptions>) {
  static const json::RecordInfo info =
      json::record("DialogOptions",
                   {json::field<&FileDialogOptions::title>("title"),
                    json::field<&FileDialogOptions::default_path>("defaultPath"),
                    json::field<&FileDialogOptions::directory>("directory"),
                    json::field<&FileDialogOptions::multiple>("multiple"),
                    json::field<&FileDialogOptions::recursive>("recursive"),
                    json::field<&FileDialogOptions::filters>("filters")},
                   {.array_form = false});
  return info;
}

enum class Role { Ok, Cancel, Yes, No };

struct Button {
  Role role;
  std::string label;
};

// The return after the switch covers values outside the enum.
std::string_view default_label(Role role) {
  switch (role) {
    case Role::Ok:
      return "Ok";
    case Role::Cancel:
      return "Cancel";
    case Role::Yes:
      return "Yes";
    case Role::No:
      return "No";
  }
  return "Ok";
}

// The buttons of a message dialog, from `buttons` and the older label keys.
Result<std::vector<Button>, std::string> message_buttons(const Invocation& inv) {
  auto refusal = [&](const char* key, std::string_view why) {
    return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, why));
  };
  // A label argument of the wrong type fails the whole command with its error.
  auto ok_label = inv.arg<std::optional<std::string>>("okButtonLabel");
  if (!ok_label) return Err(ok_label.error());
  auto cancel_label = inv.arg<std::optional<std::string>>("cancelButtonLabel");
  if (!cancel_label) return Err(cancel_label.error());
  auto with_roles = [](std::initializer_list<Role> roles) {
    std::vector<Button> out;
    for (Role r : roles) out.push_back({r, std::string(default_label(r))});
    return out;
  };
  std::vector<Button> buttons;
  auto it = inv.args.find("buttons");
  if (it == inv.args.end() || it->is_null()) {
    buttons = *cancel_label ? with_roles({Role::Ok, Role::Cancel}) : with_roles({Role::Ok});
  } else if (it->is_string()) {
    const std::string kind = it->get<std::string>();
    if (kind == "Ok")
      buttons = with_roles({Role::Ok});
    else if (kind == "OkCancel")
      buttons = with_roles({Role::Ok, Role::Cancel});
    else if (kind == "YesNo")
      buttons = with_roles({Role::Yes, Role::No});
    else if (kind == "YesNoCancel")
      buttons = with_roles({Role::Yes, Role::No, Role::Cancel});
    else
      return refusal("buttons", fmt::format("unknown buttons `{}`, expected one of Ok, OkCancel, "
                                            "YesNo, YesNoCancel or an object of labels",
                                            kind));
  } else if (it->is_object()) {
    // Custom labels: the buttons named, affirmative ones first.
    for (auto [key, role] : {std::pair{"yes", Role::Yes}, std::pair{"no", Role::No},
                             std::pair{"ok", Role::Ok}, std::pair{"cancel", Role::Cancel}}) {
      auto label = it->find(key);
      if (label == it->end() || label->is_null()) continue;
      if (!label->is_string())
        return refusal("buttons", fmt::format("the label `{}` must be a string", key));
      buttons.push_back({role, label->get<std::string>()});
    }
    // Refusing an object that names no button keeps the list non-empty, which closing_label's
    // front() relies on.
    if (buttons.empty()) return refusal("buttons", "names no button");
  } else {
    return refusal("buttons", "expected a string or an object of labels");
  }
  for (Button& b : buttons) {
    if (b.role == Role::Ok && *ok_label) b.label = **ok_label;
    if (b.role == Role::Cancel && *cancel_label) b.label = **cancel_label;
  }
  return buttons;
}

// What closing the dialog answers: the cancel label, else the no label, else the only one.
std::string closing_label(const std::vector<Button>& buttons) {
  for (Role r : {Role::Cancel, Role::No}) {
    for (const Button& b : buttons)
      if (b.role == r) return b.label;
  }
  return buttons.front().label;
}

// Lives in the calling page's resource table while its dialog is open: the table goes when
// the window closes, and with it the dialog.
struct DialogGuard {
  std::function<void()> on_window_gone;
  ~DialogGuard() {
    if (on_window_gone) on_window_gone();
  }
};

}  // namespace

// Shared so that callbacks and guards can hold weak pointers; mu guards open and next_token.
struct DialogModule::State : std::enable_shared_from_this<State> {
  std::shared_ptr<shell::Dialogs> dialogs;
  // Set by init; claim and widen_scope use it.
  App* app = nullptr;

  std::mutex mu;
  struct Open {
    std::uint64_t token;
    // 0 means the dialog is not yet shown, so there is nothing to dismiss.
    shell::Dialogs::DialogId id = 0;
    // 0 means the guard is not yet in the table, so there is nothing to close.
    shell::ResourceId guard = 0;
    std::string webview;
    Json cancelled_reply;  // what the page gets when the window goes first
    shell::Responder responder;
  };
  // At most one entry per window: the busy rule.
  std::map<std::string, Open, std::less<>> open;  // by window label
  // Starts at 1 because 0 means the window is busy.
  std::uint64_t next_token = 1;

  // Claims the window for a dialog; the token names the claim, 0 when the window has one.
  std::uint64_t claim(const Invocation& inv, Json cancelled_reply,
                      const std::shared_ptr<State>& self) {
    // The lock is held only to check and insert; the guard is added to the table after the lock is
    // released.
    std::uint64_t token;
    {
      std::lock_guard lock(mu);
      if (open.contains(inv.window_label)) return 0;
      token = next_token++;
      open.emplace(inv.window_label,
                   Open{token, 0, 0, inv.webview_label, std::move(cancelled_reply), inv.responder});
    }
    auto guard = std::make_shared<DialogGuard>();
    std::weak_ptr<State> weak = self;
    // A weak pointer, so the guard never keeps State alive. The token stops an old guard from
    // ending a newer claim in the same window.
    guard->on_window_gone = [weak, window = inv.window_label, token] {
      if (auto state = weak.lock()) state->window_gone(window, token);
    };
    const shell::ResourceId rid = app->resources(inv.webview_label).add(std::move(guard));
    std::lock_guard lock(mu);
    // The guard's id is recorded only if this claim is still the window's entry.
    if (auto it = open.find(inv.window_label); it != open.end() && it->second.token == token)
      it->second.guard = rid;
    return token;
  }

  // Records the dialog id so window_gone can dismiss it; this is a no-op if the claim already
  // ended.
  void shown(const std::string& window, std::uint64_t token, shell::Dialogs::DialogId id) {
    std::lock_guard lock(mu);
    if (auto it = open.find(window); it != open.end() && it->second.token == token)
      it->second.id = id;
  }

  // Ends the claim; false when it already ended (the window went first).
  bool release(const std::string& window, std::uint64_t token) {
    // The entry is erased before the guard is closed. If closing runs the guard's callback,
    // window_gone then finds no entry and does nothing.
    Open o;
    {
      std::lock_guard lock(mu);
      auto it = open.find(window);
      if (it == open.end() || it->second.token != token) return false;
      o = std::move(it->second);
      open.erase(it);
    }
    if (o.guard != 0) app->resources(o.webview).close(o.guard);
    return true;
  }

  // The page's table went first: the dialog is dismissed if it was shown, and the page gets the
  // stored reply. That reply is null for file dialogs and the closing label for messages.
  void window_gone(const std::string& window, std::uint64_t token) {
    Open o;
    {
      std::lock_guard lock(mu);
      auto it = open.find(window);
      if (it == open.end() || it->second.token != token) return;
      o = std::move(it->second);
      open.erase(it);
    }
    if (o.id != 0) dialogs->dismiss(o.id);
    o.responder.resolve(o.cancelled_reply);
  }

  // The fs module may reach what the user picked, for the rest of the run: to read what was
  // picked to open, to write the one file picked to save. Picking a file to open never lets
  // the page change or remove it, nor anything in a picked folder.
  void widen_scope(const std::vector<std::string>& paths, bool directories, bool recursive,
                   manifest::ScopeAccess access) {
    // Without an fs module nothing is widened; each allow call's result is discarded.
    auto* fs = app->module_as<FsModule>("fs");
    if (fs == nullptr) return;
    for (const auto& p : paths) {
      if (directories)
        (void)fs->scope().allow_directory(p, recursive, access);
      else
        (void)fs->scope().allow_file(p, access);
    }
  }

  // The commands: one dialog at a time in a window, answered when it closes.
  static void busy(const Invocation& inv) {
    shell::send_reply(
        inv.responder,
        ModuleDone(Err(shell::ModuleError::failed("a dialog is already open in this window"))));
  }

  // directory and multiple apply only in Open mode; a save dialog always picks one file. The raw
  // options object is passed through as page_options, or an empty object if there is none.
  void file_dialog(shell::FileDialogRequest::Mode mode, std::optional<FileDialogOptions> o,
                   shell::Call& call) {
    const Invocation& inv = call.inv;
    FileDialogOptions options = o.value_or(FileDialogOptions{});
    shell::FileDialogRequest request;
    request.mode = mode;
    request.title = options.title.value_or("");
    request.default_path = options.default_path;
    const bool open_mode = mode == shell::FileDialogRequest::Mode::Open;
    request.directory = open_mode && options.directory.value_or(false);
    request.multiple = open_mode && options.multiple.value_or(false);
    for (auto& f : options.filters.value_or(std::vector<DialogFilter>{}))
      request.filters.push_back({std::move(f.name), std::move(f.extensions)});
    auto page = inv.args.find("options");
    request.page_options = page != inv.args.end() && page->is_object() ? *page : Json::object();

    const auto self = shared_from_this();
    // The claim comes before showing, so a busy window never opens a second dialog. A window that
    // goes resolves null.
    const std::uint64_t token = claim(inv, nullptr, self);
    if (token == 0) return busy(inv);
    const bool directories = request.directory, multiple = request.multiple;
    const bool recursive = options.recursive.value_or(false);
    const auto access = open_mode ? manifest::ScopeAccess::Read : manifest::ScopeAccess::Write;
    auto on_picked = [weak = std::weak_ptr<State>(self), window = inv.window_label, token,
                      directories, multiple, recursive, access,
                      responder = inv.responder](std::optional<std::vector<std::string>> paths) {
      auto state = weak.lock();
      // A dead State or a failed release means the claim already ended, so no second reply is
      // sent.
      if (!state || !state->release(window, token)) return;
      // Cancel, or an empty pick, resolves null.
      if (!paths || paths->empty()) return (void)responder.resolve(nullptr);
      state->widen_scope(*paths, directories, recursive, access);
      // Resolves an array when multiple is set, else the first path, e.g. "/home/a.txt".
      responder.resolve(multiple ? Json(*paths) : Json(paths->front()));
    };
    auto shown_id = dialogs->show_file_dialog(call.app, inv.window_label, std::move(request),
                                              std::move(on_picked));
    if (!shown_id) {
      // The claim is dropped so the window can open another dialog.
      release(inv.window_label, token);
      return (void)shell::send_reply(
          inv.responder, ModuleDone(Err(shell::ModuleError::unavailable(shown_id.error()))));
    }
    // If the callback already ran inside show_file_dialog, the claim is gone and shown does
    // nothing.
    shown(inv.window_label, token, *shown_id);
  }

  void message(std::string text, std::optional<std::string> title, std::optional<std::string> kind,
               shell::Call& call) {
    const Invocation& inv = call.inv;
    auto refuse = [&](shell::ModuleError e) {
      shell::send_reply(inv.responder, ModuleDone(Err(std::move(e))));
    };
    shell::MessageDialogRequest request;
    // Without a kind, "info" is used; the kind is checked before the buttons.
    const std::string kind_name = kind.value_or("info");
    if (kind_name == "info") {
      request.kind = shell::MessageKind::Info;
    } else if (kind_name == "warning") {
      request.kind = shell::MessageKind::Warning;
    } else if (kind_name == "error") {
      request.kind = shell::MessageKind::Error;
    } else {
      return refuse(shell::ModuleError::invalid_argument(
          fmt::format("invalid args `kind` for command `{}`: unknown kind `{}`, expected "
                      "info, warning or error",
                      inv.command, kind_name)));
    }
    auto buttons = message_buttons(inv);
    if (!buttons) return refuse(shell::ModuleError::invalid_argument(buttons.error()));
    request.message = std::move(text);
    // Without a title, the application's name is used.
    request.title = title.value_or(call.app.info().name);
    for (const Button& b : *buttons) request.buttons.push_back(b.label);
    request.page_options = {{"message", request.message},
                            {"title", request.title},
                            {"kind", kind_name},
                            {"buttons", request.buttons}};

    const std::string closed = closing_label(*buttons);
    const auto self = shared_from_this();
    // The closing label is stored as the reply for a window that goes, so that case answers like
    // closing the dialog.
    const std::uint64_t token = claim(inv, closed, self);
    if (token == 0) return busy(inv);
    auto on_chosen = [weak = std::weak_ptr<State>(self), window = inv.window_label, token,
                      labels = *buttons, closed,
                      responder = inv.responder](std::optional<std::size_t> chosen) {
      auto state = weak.lock();
      if (!state || !state->release(window, token)) return;
      // An index in range gives that button's label: YesNoCancel with 1 gives "No". No choice, or
      // an index past the end, gives the closing label.
      responder.resolve(chosen && *chosen < labels.size() ? labels[*chosen].label : closed);
    };
    auto shown_id = dialogs->show_message_dialog(call.app, inv.window_label, std::move(request),
                                                 std::move(on_chosen));
    if (!shown_id) {
      release(inv.window_label, token);
      return refuse(shell::ModuleError::unavailable(shown_id.error()));
    }
    shown(inv.window_label, token, *shown_id);
  }
};

// Binds open and save to one function, with the mode given, and message to the message arguments.
DialogModule::DialogModule(std::shared_ptr<shell::Dialogs> dialogs)
    : state_(std::make_shared<State>()) {
  state_->dialogs = std::move(dialogs);
  using Mode = shell::FileDialogRequest::Mode;
  State* state = state_.get();  // lives as long as the table
  const auto options = bind::arg<std::optional<FileDialogOptions>, "options">;
  commands_.on<&State::file_dialog>("open", state, bind::given(Mode::Open), options)
      .on<&State::file_dialog>("save", state, bind::given(Mode::Save), options)
      .on<&State::message>("message", state, bind::arg<std::string, "message">,
                           bind::arg<std::optional<std::string>, "title">,
                           bind::arg<std::optional<std::string>, "kind">);
}

Result<void, std::string> DialogModule::init(shell::ModuleContext& ctx) {
  // The application pointer is set here; claim and widen_scope dereference it.
  state_->app = &ctx.app();
  // The back end's dialogs are used only when the constructor was given none.
  if (!state_->dialogs) state_->dialogs = ctx.app().backend().dialogs();
  // Every back end has dialogs; one without them is a fault of the build, found at start.
  if (!state_->dialogs) return Err(std::string("dialog needs a back end with dialogs"));
  return {};
}

// Dispatches by command name through the bound table.
void DialogModule::invoke(App& app, Invocation& inv, std::string_view command) {
  commands_.invoke(app, inv, command);
}

}  // namespace zephyn
