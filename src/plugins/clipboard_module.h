// The "clipboard-manager" module: the page copies and pastes text, HTML and images through
// the system clipboard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/clipboard.h"
#include "shell/core_modules.h"

namespace zephyn {

namespace media_ipc {
class MediaHelper;
}

class ClipboardModule : public shell::Module {
 public:
  // `clipboard`: the clipboard to use; none: the back end's (the start fails without one).
  // `media`: the media helper that decodes pictures.
  ClipboardModule(std::shared_ptr<shell::Clipboard> clipboard, media_ipc::MediaHelper& media);
  std::string_view name() const override { return "clipboard-manager"; }
  Result<void, std::string> init(shell::ModuleContext& ctx) override;
  void invoke(shell::App& app, shell::Invocation& inv, std::string_view command) override;

 private:
  std::shared_ptr<std::shared_ptr<shell::Clipboard>> clipboard_;  // filled in by init
  shell::TableModule commands_{"clipboard-manager"};
};

// The text an HTML fragment shows: tags dropped (line breaks for <br> and the ends of blocks),
// script and style left out, character references decoded, runs of white space made one.
std::string html_text(std::string_view html);

}  // namespace zephyn
