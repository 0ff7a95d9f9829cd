// The clipboard of the headless back end: held in the process, shown and set by a driver
// through control requests as another program would.
#pragma once

#include <mutex>
#include <optional>

#include "shell/clipboard.h"
#include "shell/headless/headless_controls.h"

namespace zephyn::shell {

class HeadlessClipboard : public Clipboard, public HeadlessControls {
 public:
  void write_text(std::string text, Done done) override;
  void write_html(std::string html, std::string alt_text, Done done) override;
  void write_image(Image image, Done done) override;
  void read_text(TextDone done) override;
  void read_image(ImageDone done) override;
  void clear(Done done) override;

  // {"control":"clipboard"} -> {"text":..,"html":..,"image":{"width","height"} or null};
  // {"control":"set_clipboard","text":..}: another program copies this text.
  std::optional<ControlReply> control(App& app, std::string_view name,
                                      const nlohmann::json& request) override;

 private:
  struct Content {
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<Image> image;
  };
  void take(Content content);

  std::mutex mu_;
  Content content_;
};

}  // namespace zephyn::shell
