// Dialogs of the headless back end: listed and answered by a driver through control requests.
#pragma once

#include <map>
#include <mutex>

#include "shell/dialogs.h"
#include "shell/headless/headless_controls.h"

namespace zephyn::shell {

class HeadlessDialogs : public Dialogs, public HeadlessControls {
 public:
  Result<DialogId, std::string> show_file_dialog(App& app, const std::string& window,
                                                 FileDialogRequest request,
                                                 FilesDone done) override;
  Result<DialogId, std::string> show_message_dialog(App& app, const std::string& window,
                                                    MessageDialogRequest request,
                                                    ButtonDone done) override;
  void dismiss(DialogId id) override;

  // {"control":"dialogs"} -> the open dialogs, oldest first: {"id","window","kind","options"}
  // with kind "open", "save" or "message".
  // {"control":"answer_dialog","id":n,"paths":[..]|null}: a file dialog's choice (null:
  // cancelled); {"control":"answer_dialog","id":n,"button":"<label>"|null}: a message dialog's
  // button (null: closed).
  std::optional<ControlReply> control(App& app, std::string_view name,
                                      const nlohmann::json& request) override;

 private:
  struct Open {
    std::string window;
    std::string kind;
    nlohmann::json options;
    bool multiple = false;
    std::vector<std::string> buttons;
    FilesDone files_done;
    ButtonDone button_done;
  };
  std::optional<ControlReply> answer(const nlohmann::json& request);

  std::mutex mu_;
  DialogId next_id_ = 1;
  std::map<DialogId, Open> open_;
};

}  // namespace zephyn::shell
