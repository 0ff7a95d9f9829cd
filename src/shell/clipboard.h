// The system clipboard (the CLIPBOARD selection on X11) as the "clipboard-manager" module
// reaches it: text, HTML with its plain alternative, and images.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/geometry.h"

namespace zephyn::shell {

// "clipboard holds no text" / "clipboard holds no image"
inline constexpr std::string_view kClipboardNoText = "clipboard holds no text";
inline constexpr std::string_view kClipboardNoImage = "clipboard holds no image";

// A call may come from any thread; what touches the system's clipboard runs on the main
// thread. Its answer comes later through `done`, on the main thread or any other, never by
// running a nested loop.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  using Done = std::function<void(Result<void, std::string>)>;
  using TextDone = std::function<void(Result<std::string, std::string>)>;
  // The bytes of a picture file (PNG where the clipboard offers it), not yet decoded.
  using ImageDone = std::function<void(Result<std::vector<std::uint8_t>, std::string>)>;

  // Takes the clipboard with this content alone; the text is offered byte for byte.
  virtual void write_text(std::string text, Done done) = 0;
  // Offers text/html and, for programs that want plain text, `alt_text`.
  virtual void write_html(std::string html, std::string alt_text, Done done) = 0;
  // The picture is written as a file (PNG) on the calling thread: call it off the main thread.
  virtual void write_image(Image image, Done done) = 0;
  // The clipboard's text, or kClipboardNoText.
  virtual void read_text(TextDone done) = 0;
  // The clipboard's image as another program offers it, or kClipboardNoImage. The bytes come
  // from outside: the caller has them decoded in the media helper, never in this process.
  virtual void read_image(ImageDone done) = 0;
  virtual void clear(Done done) = 0;
};

}  // namespace zephyn::shell
