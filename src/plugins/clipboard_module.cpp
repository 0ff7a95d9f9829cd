/*
 * Implements the clipboard module's commands, plus the html_text function that turns HTML into
 * plain text. The constructor binds each command name to a free function that takes a Clip. Every
 * Clip shares the module's clipboard_ holder, so the clipboard that init fills in later is the one
 * the commands use. Text and HTML go straight to the clipboard, and the responder finishes on the
 * clipboard's callback. Image work is posted to the blocking pool: bytes from the page or from
 * another program are decoded by the media helper. An image read from the clipboard is added to
 * the page's resource table, and the page gets its id.
 */
#include "plugins/clipboard_module.h"

#include <fmt/format.h>

#include <cctype>

#include "base/async_runtime.h"
#include "base/json.h"
#include "base/text.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/image.h"
#include "shell/app.h"
#include "shell/byte_array.h"
#include "shell/image_codec.h"
#include "shell/invocation_args.h"

namespace zephyn {
namespace {

using Json = nlohmann::json;
using shell::App;
using shell::Invocation;
using shell::ModuleDone;

// Compares ASCII case-insensitively: the sizes are compared first, so "br" never equals "bra".
// Each char is cast to unsigned char because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // NUL, values past U+10FFFF (including the 0x110000 clamp in reference) and UTF-16 surrogates
  // all become U+FFFD; for example "&#xD800;" yields U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  text::append_utf8(out, cp);
}

// The character a reference at the start of `s` ("&amp;", "&#233;", "&#xE9;") stands for,
// and its length; nullopt for text that is not one.
std::optional<std::pair<std::string, std::size_t>> reference(std::string_view s) {
  // The ';' must come within the first ten characters, which bounds the name to nine. For "&amp;",
  // end is 4, the name is "amp" and the reference is 5 bytes long.
  const std::size_t end = s.find(';');
  if (end == std::string_view::npos || end > 10) return std::nullopt;
  const std::string_view name = s.substr(1, end - 1);
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& [n, text] : named)
    if (name == n) return std::pair{std::string(text), end + 1};
  // Numeric references: "&#233;" gives digits "233" and cp 233, written as two UTF-8 bytes.
  // "&#xE9;" reads the same value in hex. A bare "&#;" or "&#x;" has no digits and is not a
  // reference.
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
      // A digit counts in both bases, a-f/A-F only in hex; any other character makes the whole
      // reference invalid.
      const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(c))
                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                        : -1;
      if (v < 0) return std::nullopt;
      // The clamp keeps the running value bounded however many digits follow; any clamped value is
      // out of range and is replaced by U+FFFD.
      cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v), 0x110000);
    }
    std::string out;
    append_utf8(out, cp);
    return std::pair{std::move(out), end + 1};
  }
  return std::nullopt;
}

// An image argument: a resource id of the calling page's image, or the bytes of one.
struct ImageArg {
  std::optional<shell::ResourceId> rid;
  std::vector<std::uint8_t> bytes;
};

// An unsigned number that fits a ResourceId is taken as an id. Anything else must convert through
// bytes_from_json, or the command is refused with one fixed message.
Result<ImageArg, std::string> image_arg(const Invocation& inv) {
  auto refusal = [&] {
    return fmt::format(
        "invalid args `image` for command `{}`: expected an image resource id or the bytes of a "
        "PNG or JPEG image",
        inv.command);
  };
  auto it = inv.args.find("image");
  if (it == inv.args.end()) return Err(inv.missing_key_text("image"));
  ImageArg out;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > std::numeric_limits<shell::ResourceId>::max())
      return Err(refusal());
    out.rid = it->get<shell::ResourceId>();
    return out;
  }
  auto bytes = shell::bytes_from_json(*it);
  if (!bytes) return Err(refusal());
  out.bytes = std::move(*bytes);
  return out;
}

struct ImageSpec {
  using value_type = ImageArg;
  // Wraps image_arg for the command table, turning its text error into an invalid-argument error.
  static Result<ImageArg, shell::ModuleError> take(const shell::Call& call) {
    auto r = image_arg(call.inv);
    if (!r) return Err(shell::ModuleError::invalid_argument(std::move(r).error()));
    return std::move(*r);
  }
};

// A picture the helper did not decode, in the words the clipboard's callers know: the size
// refused as image_size_check() words it, bytes of no known format named as such.
std::string clipboard_failure_text(const media_ipc::JobFailure& f) {
  // When the helper refuses the picture's size, the message is rebuilt from the width and height
  // the helper reported, so it reads exactly like a refusal of a resource id's image.
  if (f.step == media_ipc::FailureStep::TooLarge &&
      f.reason == media_ipc::FailureReason::ImageTooLarge) {
    return shell::image_size_check(static_cast<std::uint64_t>(f.width),
                                   static_cast<std::uint64_t>(f.height))
        .error();
  }
  if (f.step == media_ipc::FailureStep::Decode &&
      f.reason == media_ipc::FailureReason::UnknownImageFormat) {
    return "invalid image: not a PNG, JPEG, GIF, BMP or ICO image";
  }
  return picture_failure_text(f);
}

// What the commands share: the clipboard (filled in at start) and the media helper.
struct Clip {
  // A pointer to a shared pointer: every copy of Clip sees the clipboard that init stores later.
  // clipboard() dereferences it, so commands rely on init having filled it in.
  std::shared_ptr<std::shared_ptr<shell::Clipboard>> holder;
  // Called each time the helper is needed, rather than holding a reference.
  std::function<media_ipc::MediaHelper&()> helper;

  shell::Clipboard& clipboard() const { return **holder; }
};

// Copies the responder into a callback that finishes it with the clipboard's result.
std::function<void(Result<void, std::string>)> done_to(const shell::Responder& responder) {
  return [responder](Result<void, std::string> r) { responder.finish(r); };
}

void write_text(Clip clip, std::string text, shell::Call& call) {
  clip.clipboard().write_text(std::move(text), done_to(call.inv.responder));
}

void read_text(Clip clip, shell::Call& call) {
  clip.clipboard().read_text([responder = call.inv.responder](Result<std::string, std::string> r) {
    if (!r) return (void)responder.reject(r.error());
    responder.resolve(std::move(*r));
  });
}

void write_html(Clip clip, std::string html, std::optional<std::string> alt, shell::Call& call) {
  // altText, when given, is the plain form; otherwise the plain form is derived with html_text.
  std::string plain = alt ? std::move(*alt) : html_text(html);
  clip.clipboard().write_html(std::move(html), std::move(plain), done_to(call.inv.responder));
}

void write_image(Clip clip, ImageArg arg, shell::Call& call) {
  App& app = call.app;
  const Invocation& inv = call.inv;
  // A resource id is looked up in the calling webview's table. An unknown id answers not_found,
  // and an image over the size limit answers a limit error. Only after both checks is the image
  // copied into a blocking-pool task.
  if (arg.rid) {
    auto image = app.resources(inv.webview_label).get<shell::Image>(*arg.rid);
    if (!image)
      return (void)shell::send_reply(inv.responder,
                                     ModuleDone(Err(shell::ModuleError::not_found(
                                         fmt::format("resource id {} is invalid", *arg.rid)))));
    if (auto ok = shell::image_size_check(image->width, image->height); !ok)
      return (void)shell::send_reply(
          inv.responder, ModuleDone(Err(shell::ModuleError::limit(std::move(ok).error()))));
    // Written as PNG by the clipboard: not on the main thread.
    return app.runtime().post_blocking([clip, image = *image, responder = inv.responder] {
      clip.clipboard().write_image(image, done_to(responder));
    });
  }
  // The helper's answer is waited for: not on the main thread.
  app.runtime().post_blocking([clip, bytes = std::move(arg.bytes), responder = inv.responder] {
    auto image = decode_picture(clip.helper(), bytes);
    if (!image) return (void)responder.reject(clipboard_failure_text(image.error()));
    clip.clipboard().write_image(std::move(*image), done_to(responder));
  });
}

// There are two hops on the blocking pool. The first asks the clipboard for bytes; the second
// decodes them, counts the image against the table, and resolves with the new resource id.
void read_image(Clip clip, shell::Call& call) {
  App& app = call.app;
  // The table, not the application: the page may go while the helper decodes.
  auto got = [table = app.resource_table(call.inv.webview_label), helper = clip.helper,
              runtime = &app.runtime(), responder = call.inv.responder](
                 Result<std::vector<std::uint8_t>, std::string> r) mutable {
    // A clipboard read failure rejects with the clipboard's own text.
    if (!r) return (void)responder.reject(r.error());
    // Another program's picture: decoded by the helper, never here.
    runtime->post_blocking([table = std::move(table), helper, responder = std::move(responder),
                            bytes = std::move(*r)] {
      auto image = decode_picture(helper(), bytes);
      if (!image) return (void)responder.reject(clipboard_failure_text(image.error()));
      // The decoded image is checked against the table before it is added; a refusal rejects with
      // its text.
      auto counted = counted_image(*table, std::move(*image));
      if (!counted) return (void)responder.reject(counted.error());
      responder.resolve(table->add(std::make_shared<shell::Image>(std::move(*counted))));
    });
  };
  // Asked from a worker: a clipboard that holds pixels of its own writes them as a file there,
  // not on the main thread.
  app.runtime().post_blocking(
      [clip, got = std::move(got)]() mutable { clip.clipboard().read_image(std::move(got)); });
}

void clear(Clip clip, shell::Call& call) { clip.clipboard().clear(done_to(call.inv.responder)); }

}  // namespace

// Walks the HTML once, appending visible characters to out. Tags only add line breaks, and white
// space is held back in a flag until the next visible character. For example, "<p>a</p><p> b</p>"
// gives "a\nb".
std::string html_text(std::string_view html) {
  std::string out;
  bool space = false;  // white space seen and not yet written
  // A line break ends the line; the end of a block ends it unless it just ended.
  auto newline = [&](bool block) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && !(block && out.back() == '\n')) out += '\n';
    space = false;
  };
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const std::size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;  // a cut tag shows nothing
      std::string_view tag = html.substr(i + 1, close - i - 1);
      const bool ending = !tag.empty() && tag.front() == '/';
      if (ending) tag.remove_prefix(1);
      const std::size_t name_end = tag.find_first_of(" \t\r\n/");
      const std::string_view name = tag.substr(0, name_end);
      i = close + 1;
      // Only an opening script or style tag starts the skip. The text up to the matching end tag,
      // compared case-insensitively, and that tag itself are dropped; with no end tag, the rest of
      // the input is dropped.
      if (!ending && (iequals(name, "script") || iequals(name, "style"))) {
        // Left out to its end tag.
        const std::string end = fmt::format("</{}", name);
        std::size_t at = i;
        while (at < html.size() && !iequals(html.substr(at, end.size()), end)) ++at;
        const std::size_t gt = html.find('>', at);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      static constexpr std::string_view blocks[] = {"p",  "div", "li",    "tr",  "h1",
                                                    "h2", "h3",  "h4",    "h5",  "h6",
                                                    "ul", "ol",  "table", "pre", "blockquote"};
      if (iequals(name, "br"))
        newline(false);
      else if (ending && std::any_of(std::begin(blocks), std::end(blocks),
                                     [&](std::string_view b) { return iequals(name, b); }))
        newline(true);
      continue;
    }
    // White space is only noted, so a run like " \n\t " becomes at most one space.
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      ++i;
      continue;
    }
    // The held space is written only between text on the same line: none at the start of the
    // output or after a line break.
    if (space && !out.empty() && out.back() != '\n') out += ' ';
    space = false;
    // An '&' that starts no valid reference is kept literally, so "a & b" stays "a & b".
    if (c == '&') {
      if (auto ref = reference(html.substr(i))) {
        out += ref->first;
        i += ref->second;
        continue;
      }
    }
    out += c;
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

// Each command name gets its function; the Clip is copied into each binding, and every copy shares
// clipboard_.
ClipboardModule::ClipboardModule(std::shared_ptr<shell::Clipboard> clipboard,
                                 media_ipc::MediaHelper& media)
    : clipboard_(std::make_shared<std::shared_ptr<shell::Clipboard>>(std::move(clipboard))) {
  const auto clip =
      bind::given(Clip{clipboard_, [m = &media]() -> media_ipc::MediaHelper& { return *m; }});
  commands_.on<&write_text>("write_text", clip, bind::arg<std::string, "text">)
      .on<&read_text>("read_text", clip)
      .on<&write_html>("write_html", clip, bind::arg<std::string, "html">,
                       bind::arg<std::optional<std::string>, "altText">)
      .on<&write_image>("write_image", clip, ImageSpec{})
      .on<&read_image>("read_image", clip)
      .on<&clear>("clear", clip);
}

Result<void, std::string> ClipboardModule::init(shell::ModuleContext& ctx) {
  // The back end's clipboard is used only when the constructor was given none.
  if (!*clipboard_) *clipboard_ = ctx.app().backend().clipboard();
  // Every back end has a clipboard; one without it is a fault of the build, found at start.
  if (!*clipboard_) return Err(std::string("clipboard-manager needs a back end with a clipboard"));
  return {};
}

// Dispatches by command name through the bound table.
void ClipboardModule::invoke(App& app, Invocation& inv, std::string_view command) {
  commands_.invoke(app, inv, command);
}

}  // namespace zephyn
