/*
 * Keeps each dialog the shell opens as a record in a map keyed by a rising id, so a driver can
 * list dialogs and answer them. The show methods draw nothing: they only store the request and its
 * completion callback under the mutex. An answer_dialog request is checked against the stored
 * record while locked, then the record is removed and its callback is called outside the lock.
 */
#include "shell/headless/headless_dialogs.h"

#include <fmt/format.h>

#include <filesystem>

namespace zephyn::shell {

using nlohmann::json;

Result<Dialogs::DialogId, std::string> HeadlessDialogs::show_file_dialog(App&,
                                                                         const std::string& window,
                                                                         FileDialogRequest request,
                                                                         FilesDone done) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and only grow, so none is given twice and the map's order is the order of
  // opening.
  const DialogId id = next_id_++;
  Open o;
  o.window = window;
  // Any kind other than "message" is answered with paths, so "open" and "save" differ only in the
  // listing and in `multiple`.
  o.kind = request.mode == FileDialogRequest::Mode::Save ? "save" : "open";
  o.options = std::move(request.page_options);
  // Only an open dialog may take several paths; a save dialog takes exactly one.
  o.multiple = request.mode == FileDialogRequest::Mode::Open && request.multiple;
  o.files_done = std::move(done);
  open_.emplace(id, std::move(o));
  return id;
}

Result<Dialogs::DialogId, std::string> HeadlessDialogs::show_message_dialog(
    App&, const std::string& window, MessageDialogRequest request, ButtonDone done) {
  std::lock_guard lock(mu_);
  const DialogId id = next_id_++;
  Open o;
  o.window = window;
  o.kind = "message";
  o.options = std::move(request.page_options);
  o.buttons = std::move(request.buttons);
  o.button_done = std::move(done);
  open_.emplace(id, std::move(o));
  return id;
}

void HeadlessDialogs::dismiss(DialogId id) {
  std::lock_guard lock(mu_);
  // An unknown or already answered id is a no-op; an erased record's callback is destroyed without
  // being called.
  open_.erase(id);
}

std::optional<ControlReply> HeadlessDialogs::control(App&, std::string_view name,
                                                     const json& request) {
  if (name == "dialogs") {
    json out = json::array();
    std::lock_guard lock(mu_);
    for (const auto& [id, o] : open_) {
      out.push_back(
          json{{"id", id}, {"window", o.window}, {"kind", o.kind}, {"options", o.options}});
    }
    return ControlReply(std::move(out));
  }
  if (name == "answer_dialog") return answer(request);
  return std::nullopt;
}

std::optional<ControlReply> HeadlessDialogs::answer(const json& request) {
  const json& id_field = control_target(request, "dialog");
  // A negative integer is refused here, before it is read as a DialogId.
  if (!id_field.is_number_integer() || id_field.get<std::int64_t>() < 0)
    return ControlReply(Err(std::string("`dialog` must be a dialog's id")));
  const DialogId id = id_field.get<DialogId>();
  Open o;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return ControlReply(Err(fmt::format("no dialog {} is open", id)));
    // Checked before the dialog is taken down, so that a wrong answer leaves it open.
    if (it->second.kind == "message") {
      auto button = request.find("button");
      if (button == request.end() || !(button->is_string() || button->is_null()))
        return ControlReply(Err(std::string("`button` must be a label or null")));
      if (button->is_string()) {
        const auto& labels = it->second.buttons;
        if (std::find(labels.begin(), labels.end(), button->get<std::string>()) == labels.end())
          return ControlReply(Err(fmt::format("dialog {} has no button {}", id, button->dump())));
      }
    } else {
      auto paths = request.find("paths");
      if (paths == request.end() || !(paths->is_array() || paths->is_null()))
        return ControlReply(Err(std::string("`paths` must be a list of paths or null")));
      if (paths->is_array()) {
        // An empty list is always refused; two paths for a dialog without `multiple` give "dialog
        // 3 takes exactly one path".
        if (paths->empty() || (paths->size() > 1 && !it->second.multiple))
          return ControlReply(
              Err(fmt::format("dialog {} takes {}", id,
                              it->second.multiple ? "at least one path" : "exactly one path")));
        for (const auto& p : *paths) {
          if (!p.is_string() || !std::filesystem::path(p.get<std::string>()).is_absolute())
            return ControlReply(Err(std::string("every path must be absolute")));
        }
      }
    }
    // Removed while still locked, so a second answer to the same id finds nothing and fails.
    o = std::move(it->second);
    open_.erase(it);
  }
  // Answered outside the lock: the answer may open the next dialog.
  if (o.kind == "message") {
    const json& button = request["button"];
    if (button.is_null()) {
      o.button_done(std::nullopt);
    } else {
      const auto& labels = o.buttons;
      // The label was checked to be among the buttons, so this is its index: with ["Yes","No"],
      // "No" gives 1. A label listed twice gives its first place.
      o.button_done(static_cast<std::size_t>(
          std::find(labels.begin(), labels.end(), button.get<std::string>()) - labels.begin()));
    }
  } else {
    const json& paths = request["paths"];
    if (paths.is_null()) {
      o.files_done(std::nullopt);
    } else {
      // Each element was checked to be an absolute path string, so this conversion holds.
      o.files_done(paths.get<std::vector<std::string>>());
    }
  }
  return ControlReply(nullptr);
}

}  // namespace zephyn::shell
