// A child web view of the headless back end: where it is inside its window and what it
// shows, kept in memory.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/window.h"

namespace zephyn::shell {

class HeadlessChildWebview : public ChildWebview {
 public:
  explicit HeadlessChildWebview(std::string window_label, ChildWebviewOptions options)
      : window_label_(std::move(window_label)), options_(std::move(options)) {}

  const std::string& label() const override { return options_.label; }
  const std::string& window_label() const override { return window_label_; }
  std::string url() const override { return options_.url; }
  Result<void, std::string> eval(std::string_view script) override;
  WindowResult toggle_devtools() override;

  LogicalPosition position() const override;
  LogicalSize size() const override;
  WindowResult set_position(LogicalPosition position) override;
  WindowResult set_size(LogicalSize size) override;
  WindowResult close() override;
  bool is_alive() const override;

  // {"label","window","url","x","y","width","height","devtools"}: physical pixels.
  nlohmann::json state_json() const;

 private:
  WindowResult check_alive() const;

  const std::string window_label_;
  mutable std::mutex mu_;
  ChildWebviewOptions options_;  // position and size guarded by mu_
  bool alive_ = true;
  bool devtools_open_ = false;
};

}  // namespace zephyn::shell
