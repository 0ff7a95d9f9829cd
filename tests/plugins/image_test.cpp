// The image module with the real media helper: each format decoded to its pixels, damaged and
// oversized pictures refused (the oversized ones before decoding, naming their size), images
// from files in the scope but never through a link, and images made from pixels.
#include "plugins/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "manifest/permissions.h"
#include "plugins/fs_module.h"
#include "shell/resources.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// 3×2 opaque pixels, each of another colour.
const Bytes kPixels{255, 0,   0, 255, 0, 255, 0,   255, 0,   0,   255, 255,
                    255, 255, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255};

// One colour for JPEG: its colour planes are kept at half resolution, so neighbours of
// another colour would bleed into each other in a picture this small.
const Bytes kSolid{0, 128, 255, 255, 0, 128, 255, 255, 0, 128, 255, 255,
                   0, 128, 255, 255, 0, 128, 255, 255, 0, 128, 255, 255};

// `pixels` (3×2 RGBA unless said; RGB without `alpha`) written by gdk-pixbuf in `type`.
Bytes encoded(const char* type, const Bytes& pixels = kPixels, int width = 3, int height = 2,
              bool alpha = true) {
  // Wraps `pixels` without a destroy function, so the vector keeps ownership and must outlive the
  // pixbuf. The row stride is 4 or 3 bytes per pixel, so 3 wide RGBA gives 12 bytes per row.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, alpha, 8, width,
                                               height, width * (alpha ? 4 : 3), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // JPEG is saved at the highest quality so that its lossy error stays within the tolerance of 8
  // used for the JPEG case.
  const bool saved = type == std::string("jpeg")
                         ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error,
                                                     "quality", "100", nullptr)
                         : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  g_object_unref(pixbuf);
  // EXPECT rather than ASSERT, since the helper returns a value; a failed save gives an empty
  // result, which the callers then see as a wrong decode.
  EXPECT_TRUE(saved) << type << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  // Copies the buffer that glib allocated into a vector, so it can be released with g_free right
  // after.
  Bytes out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// A 1×1 red GIF (two-colour table, one LZW-coded pixel).
const Bytes kGif{'G', 'I', 'F', '8', '9',  'a',  1, 0, 1, 0,    0x80, 0, 0,    0xff, 0,
                 0,   0,   0,   0,   0x21, 0xf9, 4, 0, 0, 0,    0,    0, 0x2c, 0,    0,
                 0,   0,   1,   0,   1,    0,    0, 2, 2, 0x44, 1,    0, 0x3b};

// Appends `v` as four bytes, most significant first, so 0x01020304 becomes 01 02 03 04.
void put_be(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends the low `n` bytes of `v`, least significant first, so 0x0102 with n=2 becomes 02 01.
void put_le(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Headers that declare a size and hold no pixels: decoding them could only fail as truncated,
// so a refusal that names the size was made before decoding.
Bytes png_header(std::uint32_t w, std::uint32_t h) {
  Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // Width, then height, each written as four bytes, most significant first.
  put_be(b, w);
  put_be(b, h);
  // Fixed trailing bytes with no pixel data after them, so a decoder could only stop at the end of
  // the data.
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return b;
}
Bytes bmp_header(std::int32_t w, std::int32_t h) {
  Bytes b{'B', 'M'};
  put_le(b, 54, 4);
  put_le(b, 0, 4);
  put_le(b, 54, 4);
  put_le(b, 40, 4);
  // The cast keeps the two's-complement bits, so a height of -20000 is written as its 32-bit
  // pattern. The size test expects 3×20000 back.
  put_le(b, static_cast<std::uint32_t>(w), 4);
  put_le(b, static_cast<std::uint32_t>(h), 4);
  put_le(b, 1, 2);
  put_le(b, 32, 2);
  // Pads with zeros up to 54 bytes, so every field not written above is zero.
  b.resize(54, 0);
  return b;
}
Bytes gif_header(std::uint16_t w, std::uint16_t h) {
  Bytes b{'G', 'I', 'F', '8', '9', 'a'};
  // Width, then height, each written as two bytes, least significant first.
  put_le(b, w, 2);
  put_le(b, h, 2);
  b.insert(b.end(), {0, 0, 0});
  return b;
}
Bytes jpeg_header(std::uint16_t w, std::uint16_t h) {
  // Height comes before width here, each written as two bytes, most significant first.
  return {0xff,
          0xd8,
          0xff,
          0xe0,
          0,
          4,
          'J',
          'F',
          0xff,
          0xc0,
          0,
          11,
          8,
          static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h),
          static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w),
          1,
          1,
          0x11,
          0};
}

class Images : public ::testing::Test {
 protected:
  // HOME and TMPDIR point into the temporary directory, so paths the page reaches stay under
  // `dir_`.
  Images()
      : h_({{"HOME", (dir_ / "home").string()}, {"TMPDIR", (dir_ / "tmp").string()}},
           [this](shell::AppContext& ctx, shell::AppBuilder& builder) {
             // Each invocation is checked against the manifest's permission table, as it would be
             // outside the tests.
             ctx.permission_check = [](std::string_view key, std::string_view window,
                                       std::string_view webview, bool local) {
               return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                        webview, local);
             };
             builder.module(std::make_unique<FsModule>(manifest::permission_table()));
             // The image module is handed `helper_`, which is a fixture member and so lives as
             // long as `h_`.
             builder.core_module(image_module(helper_));
           }) {
    // Downloads holds the files of the from_path test. Both directories must exist before any
    // call.
    fs::create_directories(dir_ / "home/Downloads");
    fs::create_directories(dir_ / "tmp");
  }

  json call(const std::string& command, json args) {
    return h_.call("plugin:image|" + command, std::move(args));
  }
  std::string call_text(const std::string& command, json args) {
    return h_.call_text("plugin:image|" + command, std::move(args));
  }
  // The image's size and pixels as the page reads them back.
  std::pair<std::string, Bytes> read_back(const json& rid) {
    // Pixels are read before size. An error reply gives empty pixels, so the comparison fails
    // instead of throwing on a missing "ok".
    auto pixels = call("rgba", {{"rid", rid}});
    return {call_text("size", {{"rid", rid}}),
            pixels.contains("ok") ? pixels["ok"].get<Bytes>() : Bytes{}};
  }

  // Members are built in declaration order, so `dir_` and `helper_` exist before `h_`, whose
  // constructor uses both.
  testing::TempDir dir_{"zephyn-image"};
  media_ipc::MediaHelper helper_;
  testing::HeadlessApp h_;
};

TEST_F(Images, EachFormatDecodesToItsPixels) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string size;
    Bytes pixels;
    int tolerance;  // JPEG is lossy
  };
  const std::vector<Case> cases{
      {"png", encoded("png"), R"({"ok":{"width":3,"height":2}})", kPixels, 0},
      {"bmp", encoded("bmp"), R"({"ok":{"width":3,"height":2}})", kPixels, 0},
      {"ico", encoded("ico"), R"({"ok":{"width":3,"height":2}})", kPixels, 0},
      {"jpeg", encoded("jpeg", kSolid), R"({"ok":{"width":3,"height":2}})", kSolid, 8},
      {"gif", kGif, R"({"ok":{"width":1,"height":1}})", {255, 0, 0, 255}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rid = call("from_bytes", {{"bytes", c.bytes}});
    // A resource id must come back as an unsigned number before its size and pixels are read.
    ASSERT_TRUE(rid.contains("ok") && rid["ok"].is_number_unsigned()) << rid.dump();
    auto [size, pixels] = read_back(rid["ok"]);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(pixels.size(), c.pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
      EXPECT_LE(std::abs(int(pixels[i]) - int(c.pixels[i])), c.tolerance) << "byte " << i;
  }
}

TEST_F(Images, LargePicturesComeBackWholeAcrossTheHelpersFrames) {
  // More than one 4 MiB frame of RGBA, rows of a width that does not divide it: as the file's
  // RGBA rows, and as RGB rows the helper widens.
  constexpr int kWidth = 1100, kHeight = 1000;
  // 1100×1000×4 is 4,400,000 bytes, more than the 4,194,304 of one 4 MiB frame. Rows of 4400 bytes
  // do not divide 4,194,304, so a frame boundary falls inside a row.
  Bytes rgba(std::size_t{kWidth} * kHeight * 4), rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::size_t p = 0; p < std::size_t{kWidth} * kHeight; ++p) {
    // Each pixel's colour comes from the low three bytes of its index, so a shifted or dropped
    // byte changes the result.
    const std::uint8_t px[] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                               static_cast<std::uint8_t>(p >> 16)};
    std::copy(px, px + 3, rgba.begin() + static_cast<std::ptrdiff_t>(p * 4));
    // Alpha cycles through 255 down to 249 (p=8 gives 254), so a lost or forced alpha would be
    // seen.
    rgba[p * 4 + 3] = static_cast<std::uint8_t>(255 - p % 7);
    std::copy(px, px + 3, rgb.begin() + static_cast<std::ptrdiff_t>(p * 3));
  }
  Bytes widened(rgba.size());
  // The expected result for the RGB file: the same colours with every alpha set to 255.
  for (std::size_t p = 0; p < std::size_t{kWidth} * kHeight; ++p) {
    std::copy(rgb.begin() + static_cast<std::ptrdiff_t>(p * 3),
              rgb.begin() + static_cast<std::ptrdiff_t>(p * 3 + 3),
              widened.begin() + static_cast<std::ptrdiff_t>(p * 4));
    widened[p * 4 + 3] = 255;
  }
  const std::pair<Bytes, const Bytes*> cases[] = {
      {encoded("png", rgba, kWidth, kHeight), &rgba},
      {encoded("png", rgb, kWidth, kHeight, false), &widened},
  };
  for (const auto& [file, pixels] : cases) {
    auto rid = call("from_bytes", {{"bytes", file}});
    ASSERT_TRUE(rid.contains("ok")) << rid.dump();
    // Reads the stored image straight from the window's resources, skipping the page path, so the
    // whole buffer is compared at once.
    auto image = h_.app().resources("login").get<shell::Image>(rid["ok"].get<shell::ResourceId>());
    ASSERT_TRUE(image);
    // Packs both sides into one number: 1100×10000+1000 = 11001000.
    EXPECT_EQ(image->width * 10000 + image->height, 11001000u);
    EXPECT_TRUE(*image->rgba == *pixels);
  }
}

TEST_F(Images, DamagedPicturesAreRefused) {
  Bytes png = encoded("png");
  Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  Bytes jpeg = encoded("jpeg");
  Bytes cut_jpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
  Bytes scrambled = png;
  // Keeps the first 40 bytes and flips every later one with 0x5a, so a 0x00 byte becomes 0x5a.
  for (std::size_t i = 40; i < scrambled.size(); ++i) scrambled[i] ^= 0x5a;
  // Cut inside its pixel data: the loader alone would answer a partly filled picture.
  Bytes many(16 * 16 * 4);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 37);
  Bytes big = encoded("png", many, 16, 16);
  big.resize(big.size() / 2);
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"truncated png", cut},
      {"png cut before its end", big},
      {"truncated jpeg", cut_jpeg},
      {"corrupt png", scrambled},
      {"png signature alone", Bytes(png.begin(), png.begin() + 8)},
      {"jpeg without a frame", {0xff, 0xd8, 0xff, 0xd9}},
      {"empty", {}},
  };
  for (const auto& [name, bytes] : cases) {
    auto reply = call("from_bytes", {{"bytes", bytes}});
    ASSERT_TRUE(reply.contains("error")) << name << ": " << reply.dump();
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("invalid image: ", 0), 0u)
        << name << ": " << reply.dump();
  }
  // Bytes that match no known format get this exact message.
  EXPECT_EQ(call_text("from_bytes", {{"bytes", Bytes{1, 2, 3, 4}}}),
            R"({"error":"invalid image: unknown image format"})");
  // 256 does not fit in a byte, so argument parsing refuses the array before the module sees it.
  EXPECT_EQ(
      call_text("from_bytes", {{"bytes", {1, 256}}}),
      R"({"error":"invalid args `bytes` for command `plugin:image|from_bytes`: expected bytes"})");
}

TEST_F(Images, OversizedPicturesAreRefusedBeforeDecodingNamingTheirSize) {
  const std::vector<std::pair<Bytes, std::string>> cases{
      {png_header(20000, 20000), "20000×20000"}, {png_header(16385, 1), "16385×1"},
      {png_header(10000, 10000), "10000×10000"},  // each side allowed, 400 MB of pixels not
      {bmp_header(3, -20000), "3×20000"},         // rows stored top down
      {gif_header(65535, 65535), "65535×65535"}, {jpeg_header(60000, 9000), "60000×9000"},
  };
  for (const auto& [bytes, size] : cases) {
    EXPECT_EQ(call_text("from_bytes", {{"bytes", bytes}}),
              R"({"error":"image too large: )" + size +
                  R"( pixels is more than 16384×16384 or 256 MiB"})");
  }
  // At the limits themselves a header is only truncated.
  auto reply = call("from_bytes", {{"bytes", png_header(16384, 4096)}});
  // 16384×4096×4 is exactly 268,435,456 bytes, so neither limit is passed and decoding goes on
  // until it fails.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("invalid image: ", 0), 0u) << reply.dump();
}

TEST_F(Images, FromPathReadsFilesInTheScopeButNoLink) {
  const fs::path downloads = dir_ / "home/Downloads";
  const Bytes png = encoded("png");
  std::ofstream(downloads / "a.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The link's target lies inside the scope, yet the link itself is refused.
  fs::create_symlink(downloads / "a.png", downloads / "link.png");
  fs::create_directories(dir_ / "private");
  // The same picture outside Downloads must be refused by scope alone.
  fs::copy_file(downloads / "a.png", dir_ / "private/b.png");

  auto rid = call("from_path", {{"path", (downloads / "a.png").string()}});
  ASSERT_TRUE(rid.contains("ok")) << rid.dump();
  EXPECT_EQ(read_back(rid["ok"]).second, kPixels);
  EXPECT_EQ(call_text("from_path", {{"path", (downloads / "link.png").string()}}),
            R"({"error":"forbidden path: )" + (downloads / "link.png").string() + R"("})");
  EXPECT_EQ(call_text("from_path", {{"path", (dir_ / "private/b.png").string()}}),
            R"({"error":"forbidden path: )" + (dir_ / "private/b.png").string() + R"("})");
  // A missing file inside the scope gets an open failure rather than a forbidden path.
  EXPECT_EQ(
      call_text("from_path", {{"path", (downloads / "none.png").string()}}),
      R"({"error":"failed to open file at path: )" + (downloads / "none.png").string() + R"("})");
}

// A page's images share one budget of 512 MiB of pixels: each takes its RGBA bytes, one past
// the budget is refused naming it, and a closed image gives its share back. The page's other
// images are stood for by a share taken beside the calls.
TEST_F(Images, ThePagesImagesShareOneBudgetOfPixelBytes) {
  const auto budget = h_.app().resources("login").budgets().image_bytes;
  // 536,870,912 bytes is 512 MiB.
  ASSERT_EQ(budget->limit(), 536870912u);
  const std::string refused =
      R"({"error":"images of this page would hold more than 536870912 bytes of pixels"})";
  const json png = encoded("png");
  const json pixels = {{"rgba", kPixels}, {"width", 3}, {"height", 2}};  // 24 bytes
  struct Step {
    std::uint64_t others;  // taken beside the call, given back after it
    std::string command;
    json args;
    bool made;
    std::uint64_t used;  // the budget's count right after the call
  };
  const std::uint64_t limit = budget->limit();
  // Step two: 24 already used plus limit-47 beside gives limit-23, and 24 more would pass the
  // limit by one. Step three: 24+(limit-48)+24 reaches the limit exactly, so it is allowed. The
  // PNG adds 24 for a total of 72. The last step is refused on budget even with empty rgba, so the
  // budget check precedes the length check.
  const std::vector<Step> steps{
      {0, "new", pixels, true, 24},
      {limit - 24 - 23, "new", pixels, false, limit - 23},
      {limit - 48, "new", pixels, true, limit},
      {0, "from_bytes", {{"bytes", png}}, true, 72},
      {limit - 72 - 23, "from_bytes", {{"bytes", png}}, false, limit - 23},
      {limit - 72, "new", {{"rgba", Bytes{}}, {"width", 1}, {"height", 1}}, false, limit},
  };
  std::vector<json> made;
  for (const auto& step : steps) {
    // `others` lives until the end of the iteration, so `used` below includes it.
    auto others = budget->try_take(step.others);
    ASSERT_TRUE(others);
    const std::string reply = call_text(step.command, step.args);
    if (step.made) {
      ASSERT_TRUE(reply.starts_with(R"({"ok":)")) << reply;
      made.push_back(json::parse(reply)["ok"]);
    } else {
      EXPECT_EQ(reply, refused) << step.command;
    }
    EXPECT_EQ(budget->used(), step.used) << step.command << " beside " << step.others;
  }
  // Closing each made image must return its share, bringing the count back to zero.
  for (const auto& rid : made)
    EXPECT_EQ(h_.call_text("plugin:resources|close", {{"rid", rid}}), R"({"ok":null})");
  EXPECT_EQ(budget->used(), 0u);
}

TEST_F(Images, NewImagesFromPixelsAndTheirRefusals) {
  auto rid = call("new", {{"rgba", kPixels}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(rid.contains("ok")) << rid.dump();
  EXPECT_EQ(read_back(rid["ok"]),
            std::make_pair(std::string(R"({"ok":{"width":3,"height":2}})"), kPixels));
  // 2×2 needs 16 bytes, but 24 are given.
  EXPECT_EQ(
      call_text("new", {{"rgba", kPixels}, {"width", 2}, {"height", 2}}),
      R"x({"error":"invalid args `rgba` for command `plugin:image|new`: expected 16 bytes (2×2 pixels of 4 bytes)"})x");
  EXPECT_EQ(
      call_text("new", {{"rgba", Bytes{}}, {"width", 0}, {"height", 0}}),
      R"x({"error":"invalid args `rgba` for command `plugin:image|new`: expected 0 bytes (0×0 pixels of 4 bytes)"})x");
  // A side over 16384 is refused before the rgba length is checked.
  EXPECT_EQ(call_text("new", {{"rgba", Bytes{}}, {"width", 20000}, {"height", 1}}),
            R"({"error":"image too large: 20000×1 pixels is more than 16384×16384 or 256 MiB"})");
  // Closed, the image is gone for the page.
  EXPECT_EQ(h_.call_text("plugin:resources|close", {{"rid", rid["ok"]}}), R"({"ok":null})");
  // After close the id no longer resolves, so even `size` is refused.
  EXPECT_EQ(call_text("size", {{"rid", rid["ok"]}}),
            R"({"error":"resource id )" + rid["ok"].dump() + R"( is invalid"})");
}

}  // namespace
}  // namespace zephyn
