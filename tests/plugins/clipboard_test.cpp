// The clipboard module on the headless back end's clipboard: refusals, text of every kind
// round-tripping byte for byte, HTML with its plain alternative, and images in and out (their
// files decoded by the real media helper, started from beside the test).
#include <gtest/gtest.h>

#include "manifest/permissions.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/clipboard_module.h"
#include "shell/headless/headless_clipboard.h"
#include "shell/image_codec.h"
#include "support/headless_app.h"
#include "support/images.h"

namespace zephyn {
namespace {

using nlohmann::json;

// Wraps a HeadlessApp whose builder installs a permission check and a single ClipboardModule. The
// module is given the passed clipboard, or null, and the owned media helper.
class ClipboardApp {
 public:
  // `clipboard`: one standing in for the back end's (none: the headless clipboard).
  explicit ClipboardApp(std::shared_ptr<shell::Clipboard> clipboard = nullptr)
      : app_({}, [this, clipboard](shell::AppContext& ctx, shell::AppBuilder& builder) {
          // Every invocation goes to manifest::check_plugin_invocation with the program's
          // permission table, so commands are allowed or refused by that same table.
          ctx.permission_check = [](std::string_view key, std::string_view window,
                                    std::string_view webview, bool local) {
            return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                     webview, local);
          };
          // The lambda reads helper_, which is declared before app_ and so is already built when
          // the builder runs.
          builder.module(std::make_unique<ClipboardModule>(clipboard, helper_));
        }) {}

  // Prefixes the module's command namespace and returns the reply as its serialized text.
  std::string call(const std::string& command, json args = json::object()) {
    return app_.call_text("plugin:clipboard-manager|" + command, std::move(args));
  }
  // What the headless clipboard holds, as its control request answers.
  std::string held() {
    // Casts the back end's clipboard to the headless one and serializes what its "clipboard"
    // control request answers.
    auto clipboard =
        std::dynamic_pointer_cast<shell::HeadlessClipboard>(app_.app().backend().clipboard());
    return shell::write_json(**clipboard->control(app_.app(), "clipboard", json::object()));
  }
  // The image a resource id of the page stands for.
  std::shared_ptr<shell::Image> image(const std::string& reply) {
    // Takes the resource id from the "ok" of a read_image reply and looks it up as an Image among
    // the "login" page's resources.
    return app_.app().resources("login").get<shell::Image>(
        json::parse(reply)["ok"].get<std::uint32_t>());
  }
  // Puts the image into the given page's resources and returns the id, which write_image accepts
  // in place of bytes.
  shell::ResourceId add(shell::Image image, const std::string& webview = "login") {
    return app_.app().resources(webview).add(std::make_shared<shell::Image>(std::move(image)));
  }

 private:
  media_ipc::MediaHelper helper_;
  testing::HeadlessApp app_;
};

// "x.png" and an array holding 256 (not a byte) are both of the wrong kind. 99 has the right kind
// but names no resource. [1,2,3,4] passes the kind check and fails only when decoded.
TEST(ClipboardRefusals, EachNamesItsArgument) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"write_text", R"({})",
       "command plugin:clipboard-manager|write_text missing required key text"},
      {"write_text", R"({"text":5})",
       "invalid args `text` for command `plugin:clipboard-manager|write_text`: invalid type: "
       "integer `5`, expected a string"},
      {"write_html", R"({"altText":"a"})",
       "command plugin:clipboard-manager|write_html missing required key html"},
      {"write_html", R"({"html":"<b>x</b>","altText":3})",
       "invalid args `altText` for command `plugin:clipboard-manager|write_html`: invalid type: "
       "integer `3`, expected a string"},
      {"write_image", R"({})",
       "command plugin:clipboard-manager|write_image missing required key image"},
      {"write_image", R"({"image":"x.png"})",
       "invalid args `image` for command `plugin:clipboard-manager|write_image`: expected an "
       "image resource id or the bytes of a PNG or JPEG image"},
      {"write_image", R"({"image":[137,80,256]})",
       "invalid args `image` for command `plugin:clipboard-manager|write_image`: expected an "
       "image resource id or the bytes of a PNG or JPEG image"},
      {"write_image", R"({"image":99})", "resource id 99 is invalid"},
      {"write_image", R"({"image":[1,2,3,4]})",
       "invalid image: not a PNG, JPEG, GIF, BMP or ICO image"},
  };
  ClipboardApp app;
  // Written first so that the last check can show none of the refused writes changed it.
  app.call("write_text", {{"text", "kept"}});
  for (const auto& [command, args, error] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    EXPECT_EQ(app.call(command, json::parse(args)), (json{{"error", error}}.dump()));
  }
  // A refused write leaves the clipboard as it was.
  EXPECT_EQ(app.call("read_text"), R"({"ok":"kept"})");
}

// Ten MiB of 'x' with every 4099th byte set from its offset. For example, offset 4099 gets 'a' +
// 4099 % 26 = 'a' + 17 = 'r'.
TEST(ClipboardText, EveryTextComesBackByteForByte) {
  std::string big(10 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // "NUL inside" is given length 12 so the string keeps the NUL and what follows it. The empty
  // text must round-trip too.
  const std::pair<const char*, std::string> cases[] = {
      {"ascii", "hello, world"},
      {"emoji and scripts", "😀 héllo 世界 مرحبا"},
      {"NUL inside", std::string("before\0after", 12)},
      {"line ends kept", "a\r\nb\nc\r"},
      {"empty", ""},
      {"10 MB", big},
  };
  ClipboardApp app;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(app.call("write_text", {{"text", text}}), R"({"ok":null})");
    // The expected reply goes through the same JSON dump, so NUL, CR and non-ASCII text are
    // escaped the same way on both sides.
    EXPECT_EQ(app.call("read_text"), (json{{"ok", text}}.dump()));
  }
}

// After clear, all three parts are null and read_text gives the same refusal as on a fresh
// clipboard.
TEST(ClipboardText, NothingToReadIsSaidSo) {
  ClipboardApp app;
  const std::string none = R"({"error":"clipboard holds no text"})";
  EXPECT_EQ(app.call("read_text"), none);
  app.call("write_text", {{"text", "x"}});
  EXPECT_EQ(app.call("clear"), R"({"ok":null})");
  EXPECT_EQ(app.call("read_text"), none);
  EXPECT_EQ(app.held(), R"({"text":null,"html":null,"image":null})");
  // An image alone is no text.
  app.call("write_image", {{"image", app.add(testing::pattern_image(2, 2))}});
  EXPECT_EQ(app.call("read_text"), none);
}

// The HTML's own text is kept beside it. &amp; is decoded, each list item gets its own line, the
// script's content is dropped, and &#x1F600; becomes the emoji.
TEST(ClipboardHtml, OffersTheHtmlAndItsTextOrTheGivenAlternative) {
  ClipboardApp app;
  ASSERT_EQ(app.call("write_html", {{"html",
                                     "<p>Tom &amp; Jerry</p><ul><li>one</li><li>two</li></ul>"
                                     "<script>alert(1)</script>&#x1F600;"}}),
            R"({"ok":null})");
  EXPECT_EQ(app.held(),
            R"({"text":"Tom & Jerry\none\ntwo\n😀","html":"<p>Tom &amp; Jerry</p><ul><li>one</li>)"
            R"(<li>two</li></ul><script>alert(1)</script>&#x1F600;","image":null})");
  EXPECT_EQ(app.call("read_text"), R"({"ok":"Tom & Jerry\none\ntwo\n😀"})");
  // With altText given, read_text answers it rather than text drawn from the HTML.
  app.call("write_html", {{"html", "<b>bold</b>"}, {"altText", "plain words"}});
  EXPECT_EQ(app.call("read_text"), R"({"ok":"plain words"})");
}

TEST(ClipboardImage, PngAndJpegBytesAndResourceIdsComeBackAsImages) {
  ClipboardApp app;
  const shell::Image picture = testing::pattern_image(40, 30);

  ASSERT_EQ(app.call("write_image", {{"image", testing::image_file(picture, "png")}}),
            R"({"ok":null})");
  EXPECT_EQ(app.held(), R"({"text":null,"html":null,"image":{"width":40,"height":30}})");
  auto png = app.image(app.call("read_image"));
  ASSERT_TRUE(png);
  // PNG is lossless, so every RGBA byte must match the source picture.
  EXPECT_EQ(*png->rgba, *picture.rgba);  // lossless

  ASSERT_EQ(app.call("write_image", {{"image", testing::image_file(picture, "jpeg")}}),
            R"({"ok":null})");
  auto jpeg = app.image(app.call("read_image"));
  ASSERT_TRUE(jpeg);
  // JPEG is lossy, so only the size is checked: width * 1000 + height packs 40 and 30 into 40030.
  EXPECT_EQ(jpeg->width * 1000 + jpeg->height, 40030u);

  // A page's own image by its resource id; one of another page is not its to use.
  ASSERT_EQ(app.call("write_image", {{"image", app.add(testing::pattern_image(3, 1))}}),
            R"({"ok":null})");
  EXPECT_EQ(*app.image(app.call("read_image"))->rgba, *testing::pattern_image(3, 1).rgba);
  // (Numbered past the ids this page holds, so that it names none of them.)
  shell::ResourceId foreign = 0;
  // Only the eighth id is kept; all eight belong to "home".
  for (int i = 0; i < 8; ++i) foreign = app.add(testing::pattern_image(1, 1), "home");
  EXPECT_EQ(app.call("write_image", {{"image", foreign}}),
            (json{{"error", "resource id " + std::to_string(foreign) + " is invalid"}}.dump()));
}

TEST(ClipboardImage, NothingToReadIsSaidSo) {
  ClipboardApp app;
  EXPECT_EQ(app.call("read_image"), R"({"error":"clipboard holds no image"})");
  app.call("write_text", {{"text", "words"}});
  EXPECT_EQ(app.call("read_image"), R"({"error":"clipboard holds no image"})");
}

// A PNG that says it is width x height; nothing after its header.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  // Width and height are appended big-endian, four bytes each: 16385 becomes 0, 0, 64, 1.
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  for (std::uint32_t v : {width, height})
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// A JPEG whose frame header says width x height, after an application segment.
std::vector<std::uint8_t> jpeg_header(std::uint32_t width, std::uint32_t height) {
  // The frame header holds height before width, two bytes each, big-endian: a height of 20000 is
  // written as 78, 32.
  return {0xFF,
          0xD8,
          0xFF,
          0xE0,
          0,
          4,
          'J',
          'F',
          0xFF,
          0xC0,
          0,
          11,
          8,
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          3};
}

// These buffers hold no pixel data, so the refusal comes from the header's size alone. 9000x8000
// is 72,000,000 pixels, which at four bytes each is 288,000,000 bytes, over 256 MiB (268,435,456).
TEST(ClipboardImage, OversizedImagesAreRefusedFromTheirHeaderNamingTheSize) {
  const std::tuple<const char*, std::vector<std::uint8_t>, const char*> cases[] = {
      {"too wide", png_header(16385, 1),
       "image of 16385x1 pixels is too large: at most 16384x16384 and 256 MiB of pixels"},
      {"too many pixels", png_header(9000, 8000),
       "image of 9000x8000 pixels is too large: at most 16384x16384 and 256 MiB of pixels"},
      {"jpeg too tall", jpeg_header(100, 20000),
       "image of 100x20000 pixels is too large: at most 16384x16384 and 256 MiB of pixels"},
  };
  ClipboardApp app;
  for (const auto& [name, bytes, error] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.call("write_image", {{"image", bytes}}), (json{{"error", error}}.dump()));
  }
}

// Each side may be up to 16384. 8192x8192 is 67,108,864 pixels, which at four bytes each is
// exactly 256 MiB, so it passes. 16384x4096 has the same count and passes, while 8193x8192 is one
// column over.
TEST(ImageSize, TheLimitsAreInclusive) {
  const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
      {16384, 1, true},   {16385, 1, false},   {1, 16385, false},
      {8192, 8192, true}, {8193, 8192, false}, {16384, 4096, true},
  };
  for (const auto& [w, h, ok] : cases)
    EXPECT_EQ(shell::image_size_check(w, h).ok(), ok) << w << "x" << h;
}

// cut keeps the first half of a valid PNG. spoilt XORs every byte from offset 40 up to 12 before
// the end, leaving those ends untouched. Either way the reply must begin with "invalid image: ".
TEST(ClipboardImage, ACutOrSpoiltImageIsInvalid) {
  auto png = testing::image_file(testing::pattern_image(16, 16), "png");
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  auto spoilt = png;
  for (std::size_t i = 40; i < spoilt.size() - 12; ++i) spoilt[i] ^= 0x5A;
  ClipboardApp app;
  for (const auto& [name, bytes] : {std::pair{"cut", cut}, std::pair{"spoilt", spoilt}}) {
    SCOPED_TRACE(name);
    const std::string r = app.call("write_image", {{"image", bytes}});
    EXPECT_TRUE(r.starts_with(R"({"error":"invalid image: )")) << r;
  }
}

// Another program's clipboard offering these bytes as its picture.
class OfferedPicture : public shell::Clipboard {
 public:
  std::vector<std::uint8_t> bytes;
  std::string text = "still here";

  void write_text(std::string t, Done done) override {
    text = std::move(t);
    done({});
  }
  void write_html(std::string, std::string, Done done) override { done({}); }
  void write_image(shell::Image, Done done) override { done({}); }
  void read_text(TextDone done) override { done(text); }
  void read_image(ImageDone done) override { done(bytes); }
  void clear(Done done) override { done({}); }
};

// For the cut PNG, only the start of the text is fixed. The reply must be longer than error plus
// the 12 characters of {"error":" and "}, so the decoder's own reason has to follow.
TEST(ClipboardImage, AnotherProgramsBadPictureIsRefusedAndTheProgramGoesOn) {
  auto png = testing::image_file(testing::pattern_image(16, 16), "png");
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  // The refusal's text, whole or (the decoder's own reason following) its start.
  const std::tuple<const char*, std::vector<std::uint8_t>, std::string, bool> cases[] = {
      {"too wide", png_header(16385, 1),
       "image of 16385x1 pixels is too large: at most 16384x16384 and 256 MiB of pixels", true},
      {"too many pixels", png_header(9000, 8000),
       "image of 9000x8000 pixels is too large: at most 16384x16384 and 256 MiB of pixels", true},
      {"no picture",
       {'<', 's', 'v', 'g', '>'},
       "invalid image: not a PNG, JPEG, GIF, BMP or ICO image",
       true},
      {"cut", cut, "invalid image: ", false},
  };
  auto clipboard = std::make_shared<OfferedPicture>();
  ClipboardApp app(clipboard);
  for (const auto& [name, bytes, error, whole] : cases) {
    SCOPED_TRACE(name);
    clipboard->bytes = bytes;
    const std::string r = app.call("read_image");
    if (whole)
      EXPECT_EQ(r, (json{{"error", error}}.dump()));
    else
      EXPECT_TRUE(r.starts_with(R"({"error":")" + error) && r.size() > error.size() + 12) << r;
    // Nothing of it stays: the page's other calls are answered as before.
    EXPECT_EQ(app.call("read_text"), R"({"ok":"still here"})");
  }
  // A good picture after them is read as ever.
  clipboard->bytes = png;
  auto image = app.image(app.call("read_image"));
  ASSERT_TRUE(image);
  EXPECT_EQ(*image->rgba, *testing::pattern_image(16, 16).rgba);
}

// br tags and closing divs become line ends, and runs of white space collapse to one space with
// the ends trimmed. Style content is dropped. Named and numeric entities are decoded, while an
// unknown one and a lone & stay. A tag cut off at the end is dropped with the space before it.
TEST(HtmlText, TagsGoAndTheirTextStays) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a<br>b<BR/>c", "a\nb\nc"},
      {"<div>one</div><div>two</div>", "one\ntwo"},
      {"  lots   of\n\twhite  space ", "lots of white space"},
      {"<style>p{color:red}</style><p>shown</p>", "shown"},
      {"&lt;tag&gt; &quot;q&quot; &#65;&#x42; &unknown; &", "<tag> \"q\" AB &unknown; &"},
      {"<a href=\"x\">link</a> text", "link text"},
      {"cut <b", "cut"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_text(html), text) << html;
}

}  // namespace
}  // namespace zephyn
