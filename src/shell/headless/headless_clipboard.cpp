/*
 * Holds one clipboard content (text, HTML and image) behind a mutex and replaces it whole on every
 * write or clear. Reads copy the wanted part under the lock and call the callback after releasing
 * it. control() lets a driver see the content as JSON text, or put plain text there as another
 * program would.
 */
#include "shell/headless/headless_clipboard.h"

#include "shell/image_codec.h"
#include "shell/ipc.h"

namespace zephyn::shell {

// Each write replaces all three parts, so writing an image drops earlier text and HTML, and
// clear() stores a Content with all three absent.
void HeadlessClipboard::take(Content content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}

void HeadlessClipboard::write_text(std::string text, Done done) {
  take({std::move(text), std::nullopt, std::nullopt});
  done({});
}

// The alternative text is stored as the text, so read_text after write_html yields alt_text, not
// the markup.
void HeadlessClipboard::write_html(std::string html, std::string alt_text, Done done) {
  take({std::move(alt_text), std::move(html), std::nullopt});
  done({});
}

void HeadlessClipboard::write_image(Image image, Done done) {
  take({std::nullopt, std::nullopt, std::move(image)});
  done({});
}

void HeadlessClipboard::read_text(TextDone done) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mu_);
    // done is called only after the lock is released, so a callback that writes to the clipboard
    // again does not block on the non-recursive mu_.
    text = content_.text;
  }
  if (!text) return done(Err(std::string(kClipboardNoText)));
  done(std::move(*text));
}

void HeadlessClipboard::read_image(ImageDone done) {
  std::optional<Image> image;
  {
    std::lock_guard lock(mu_);
    image = content_.image;
  }
  if (!image) return done(Err(std::string(kClipboardNoImage)));
  // Handed over as a file, as another program would offer it.
  done(encode_png(*image));
}

void HeadlessClipboard::clear(Done done) {
  take({});
  done({});
}

std::optional<ControlReply> HeadlessClipboard::control(App&, std::string_view name,
                                                       const nlohmann::json& request) {
  if (name == "clipboard") {
    std::lock_guard lock(mu_);
    auto text_of = [](const std::optional<std::string>& s) {
      return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
    };
    // Built by hand: text and html go through write_json and are null when absent, and the image
    // shows only its size, e.g. {"text":"hi","html":null,"image":{"width":2,"height":3}}.
    std::string out = "{\"text\":" + write_json(text_of(content_.text)) +
                      ",\"html\":" + write_json(text_of(content_.html)) + ",\"image\":";
    if (content_.image) {
      out += "{\"width\":" + std::to_string(content_.image->width) +
             ",\"height\":" + std::to_string(content_.image->height) + "}";
    } else {
      out += "null";
    }
    out += '}';
    return ControlReply(raw_json(std::move(out)));
  }
  if (name == "set_clipboard") {
    auto text = request.find("text");
    // A missing key or another type is an error; null empties the text, and either way HTML and
    // image are dropped.
    if (text == request.end() || !(text->is_string() || text->is_null()))
      return ControlReply(Err(std::string("`text` must be a string or null")));
    take({text->is_string() ? std::optional<std::string>(text->get<std::string>()) : std::nullopt,
          std::nullopt, std::nullopt});
    return ControlReply(nullptr);
  }
  return std::nullopt;
}

}  // namespace zephyn::shell
