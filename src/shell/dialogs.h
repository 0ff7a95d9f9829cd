// File and message dialogs as the "dialog" module asks for them: modal to one window, shown
// without a nested loop, their answer delivered later.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zephyn::shell {

class App;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogRequest {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string title;  // empty: the dialog's own
  std::optional<std::string> default_path;
  bool directory = false;  // Open: pick folders instead of files
  bool multiple = false;   // Open: more than one
  std::vector<FileFilter> filters;
  nlohmann::json page_options;  // as the page sent them, for a back end that lists its dialogs
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogRequest {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::Info;
  // The buttons' labels, in the order shown.
  std::vector<std::string> buttons;
  nlohmann::json page_options;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  using DialogId = std::uint64_t;
  // The chosen paths (absolute), or nullopt when the dialog was cancelled.
  using FilesDone = std::function<void(std::optional<std::vector<std::string>>)>;
  // The index of the button chosen, or nullopt when the dialog was closed without one.
  using ButtonDone = std::function<void(std::optional<std::size_t>)>;

  // Shows a dialog modal to window `window` and returns at once; `done` runs once, on the main
  // thread, unless the dialog is dismissed first. Main thread.
  virtual Result<DialogId, std::string> show_file_dialog(App& app, const std::string& window,
                                                         FileDialogRequest request,
                                                         FilesDone done) = 0;
  virtual Result<DialogId, std::string> show_message_dialog(App& app, const std::string& window,
                                                            MessageDialogRequest request,
                                                            ButtonDone done) = 0;
  // Takes a dialog down without an answer: its `done` never runs. Main thread.
  virtual void dismiss(DialogId id) = 0;
};

}  // namespace zephyn::shell
