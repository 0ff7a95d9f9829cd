// Video thumbnails on clips made by the ffmpeg program: the size, the frame that is chosen,
// rotation, and the refusals of everything that is not a plain local video.
#include "desktops/video_thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "media_fixture.h"

namespace zephyn::desktops {
namespace {

namespace fs = std::filesystem;

// The reply's JPEG decoded into packed RGB, three bytes a pixel, row after row; a reply that
// failed to decode leaves width, height and rgb empty.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Mean of each channel.
  std::array<double, 3> mean() const {
    std::array<double, 3> m{};
    // Byte i belongs to channel i % 3, so the six bytes of a 2x1 picture add into red, green,
    // blue, red, green, blue.
    for (std::size_t i = 0; i < rgb.size(); ++i) m[i % 3] += rgb[i];
    // Divides each sum by the pixel count; an empty picture gives 0/0, which is NaN, so every
    // comparison a test makes with it fails.
    for (auto& v : m) v /= static_cast<double>(rgb.size() / 3);
    return m;
  }
};

// Undoes the base64 of thumbnail_base64, then decompresses the JPEG with TurboJPEG; if the base64
// does not decode, the failure is recorded and an empty Decoded comes back, so the caller's size
// checks fail instead of reading a buffer.
Decoded decode_reply(const VideoThumbnail& t) {
  auto jpeg = text::base64_decode(t.thumbnail_base64);
  EXPECT_TRUE(jpeg);
  Decoded d;
  if (!jpeg) return d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg->data());
  // The header is read first because its width and height size the RGB buffer that the
  // decompression writes into.
  EXPECT_EQ(tjDecompressHeader3(h, data, jpeg->size(), &d.width, &d.height, &subsamp, &colorspace),
            0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // A pitch of 0 lets TurboJPEG use width * 3 bytes a row, which matches the buffer sized just
  // above and the row-major indexing the tests use.
  EXPECT_EQ(tjDecompress2(h, data, jpeg->size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0),
            0);
  tjDestroy(h);
  return d;
}

// Each test writes its clips into a fresh temporary directory and passes them, together with the
// one helper_, to make_video_thumbnail.
class VideoClips : public ::testing::Test {
 protected:
  // Runs ffmpeg with the output path last; -y overwrites an existing file, which lets a test reuse
  // one name. A failed run is recorded, but the path is still returned.
  fs::path make(const std::string& name, const std::vector<std::string>& ffmpeg_args) {
    fs::path out = dir_.path() / name;
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    argv.push_back(out.string());
    EXPECT_EQ(testing::run_program(argv), 0) << name;
    return out;
  }
  // A clip of `size` made of the test pattern.
  fs::path clip(const std::string& name, const std::string& size, double seconds = 1,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "-f",       "lavfi",
        "-i",       "testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds),
        "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return make(name, args);
  }
  testing::TempDir dir_{"zephyn-desktops"};
  media_ipc::MediaHelper helper_;
};

// The expected sizes show the longer displayed side bounded at 300 with the aspect kept, while
// smaller pictures are left alone. For example, 640x360 gives 300 by 360*300/640 = 168.75, which
// becomes 169. A 200x100 clip with sample aspect 2 displays as 400x100 and comes out 300x75.
// Quarter turns swap the sides to 169x300, a half turn keeps 300x169, and 301x301 gives 300x300.
TEST_F(VideoClips, ThumbnailSizesFollowTheDisplaySize) {
  struct Case {
    std::string name, size;
    std::vector<std::string> extra;
    std::uint32_t w, h;
    // Zero leaves the clip's rotation as ffmpeg wrote it; only nonzero values rewrite the mp4's
    // rotation.
    int rotation = 0;
  };
  const std::vector<Case> cases{
      {"wide.mp4", "640x360", {}, 300, 169},
      {"tall.mkv", "360x640", {}, 169, 300},
      {"small.avi", "160x120", {}, 160, 120},
      {"odd.mp4", "301x301", {"-pix_fmt", "yuv444p"}, 300, 300},
      {"half.webm", "2x2", {"-c:v", "libvpx"}, 2, 2},
      {"anamorphic.mp4", "200x100", {"-vf", "setsar=2"}, 300, 75},
      {"rotated.mp4", "640x360", {}, 169, 300, 90},
      {"turned.mp4", "640x360", {}, 169, 300, 270},
      {"flipped.mp4", "640x360", {}, 300, 169, 180},
  };
  for (const auto& c : cases) {
    auto path = clip(c.name, c.size, 1, c.extra);
    if (c.rotation) {
      ASSERT_TRUE(testing::set_mp4_rotation(path, c.rotation));
    }
    auto t = make_video_thumbnail(path.string(), helper_);
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    // Both the size the reply reports and the size inside the JPEG itself are checked, so the two
    // must agree.
    EXPECT_EQ(t->width, c.w) << c.name;
    EXPECT_EQ(t->height, c.h) << c.name;
    auto d = decode_reply(*t);
    EXPECT_EQ(static_cast<std::uint32_t>(d.width), c.w) << c.name;
    EXPECT_EQ(static_cast<std::uint32_t>(d.height), c.h) << c.name;
  }
}

// Pictures smaller than the scaler's vector blocks: their rows are converted into a padded
// frame, never into a buffer of exactly width x height x 3 bytes, which the scaler overruns.
TEST_F(VideoClips, TinyPicturesComeOutWholeAndInTheirColour) {
  struct Case {
    std::string name, size;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases{
      {"one.webm", "1x1", {"-c:v", "libvpx", "-pix_fmt", "yuv420p"}},
      {"two.webm", "2x2", {"-c:v", "libvpx", "-pix_fmt", "yuv420p"}},
      {"row.webm", "3x1", {"-c:v", "libvpx", "-pix_fmt", "yuv420p"}},
      {"odd.mkv", "7x5", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}},
      {"column.avi", "1x3", {"-c:v", "mjpeg", "-pix_fmt", "yuvj444p"}},
      {"five.mp4", "5x5", {"-c:v", "mpeg4", "-pix_fmt", "yuv420p"}},
  };
  for (const auto& c : cases) {
    // Turns "7x5" into "7:5", the form the scale filter takes.
    std::string scale = c.size;
    scale[scale.find('x')] = ':';
    std::vector<std::string> args{
        "-f", "lavfi", "-i", "color=c=0xE02020:s=16x16:d=1", "-vf", "scale=" + scale + ",setsar=1"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    auto t = make_video_thumbnail(make(c.name, args).string(), helper_);
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    const auto x = c.size.find('x');
    EXPECT_EQ(t->width, std::stoul(c.size.substr(0, x))) << c.name;
    EXPECT_EQ(t->height, std::stoul(c.size.substr(x + 1))) << c.name;
    auto m = decode_reply(*t).mean();
    // The mean must stay red-dominant, so a row that is missing or garbled pulls the average away
    // from the source colour.
    EXPECT_GT(m[0], 150) << c.name;
    EXPECT_LT(m[1], 100) << c.name;
    EXPECT_LT(m[2], 100) << c.name;
  }
}

TEST_F(VideoClips, RotationTurnsThePictureUpright) {
  // Left half red, right half blue; a quarter turn clockwise puts red on top.
  auto path =
      make("halves.mp4", {"-f", "lavfi", "-i", "color=c=red:s=128x32:d=1", "-vf",
                          "drawbox=x=64:y=0:w=64:h=32:color=blue:t=fill", "-pix_fmt", "yuv420p"});
  // A quarter-turn tag on a 128x32 clip must give a 32x128 thumbnail.
  ASSERT_TRUE(testing::set_mp4_rotation(path, 90));
  auto t = make_video_thumbnail(path.string(), helper_);
  ASSERT_TRUE(t) << t.error();
  auto d = decode_reply(*t);
  ASSERT_EQ(d.width, 32);
  ASSERT_EQ(d.height, 128);
  // Points at the three RGB bytes of pixel (x, y) in the row-major buffer.
  auto px = [&](int x, int y) { return &d.rgb[(static_cast<std::size_t>(y) * d.width + x) * 3]; };
  // Both sample rows, 10 and 118, lie well clear of row 64, where the two halves meet after the
  // turn.
  EXPECT_GT(px(16, 10)[0], 200);  // top: red
  EXPECT_LT(px(16, 10)[2], 60);
  EXPECT_GT(px(16, 118)[2], 200);  // bottom: blue
}

// The short clip lasts 5 s, and a tenth of that is 0.5 s, which falls inside the red 0.8 s, so it
// comes out red. The long clip lasts 20 s; a tenth is 2 s, capped at 1 s, which is past 0.8 s, so
// it comes out blue. The mkv runs the long case in a second container.
TEST_F(VideoClips, TheFrameIsTheFirstAtATenthOfTheLengthCappedAtOneSecond) {
  // 0.8 s of red, then blue, with a single keyframe so that the frame must be decoded up to.
  auto make_clip = [&](const std::string& name, double total) {
    return make(name,
                {"-f", "lavfi", "-i", "color=c=red:s=64x64:r=25:d=0.8", "-f", "lavfi", "-i",
                 "color=c=blue:s=64x64:r=25:d=" + std::to_string(total - 0.8), "-filter_complex",
                 "[0][1]concat=n=2:v=1", "-g", "100000", "-pix_fmt", "yuv420p"});
  };
  struct Case {
    std::string name;
    double total;
    bool red;
  };
  for (const Case& c :
       {Case{"short.mp4", 5, true}, Case{"long.mp4", 20, false}, Case{"long.mkv", 20, false}}) {
    auto t = make_video_thumbnail(make_clip(c.name, c.total).string(), helper_);
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    auto m = decode_reply(*t).mean();
    if (c.red) {
      EXPECT_GT(m[0], 180) << c.name;
      EXPECT_LT(m[2], 80) << c.name;
    } else {
      EXPECT_GT(m[2], 180) << c.name;
      EXPECT_LT(m[0], 80) << c.name;
    }
  }
}

TEST_F(VideoClips, RefusesWhatIsNotAPlainLocalVideo) {
  auto good = clip("good.mp4", "64x64");
  auto write = [&](const std::string& name, const std::string& content) {
    fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  };
  // The good clip's bytes, from which the truncated copy is cut.
  std::string bytes = [&] {
    std::ifstream in(good, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Fixed, repeatable bytes that form no media file.
  std::string random(4096, '\0');
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<char>((i * 7919 + 13) % 251);
  fs::path fifo = dir_.path() / "pipe.mp4";
  // A named pipe with a video extension must be refused as a format error.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string kFormat = "获取缩略图失败，可能是视频格式不支持: ";
  struct Case {
    std::string path;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {(dir_.path() / "missing.mp4").string(), "视频文件不存在"},
      {good.string() + std::string("\0x", 2), "视频文件不存在"},
      {dir_.path().string(), kFormat},
      {fifo.string(), kFormat},
      {write("text.mp4", "just some text\n"), kFormat},
      {write("random.bin", random), kFormat},
      {write("truncated.mp4", bytes.substr(0, bytes.size() / 3)), kFormat},
      {write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + good.string() +
                              "\n#EXT-X-ENDLIST\n"),
       kFormat},
      {write("list.ffconcat", "ffconcat version 1.0\nfile '" + good.string() + "'\n"), kFormat},
  };
  for (const auto& c : cases) {
    auto t = make_video_thumbnail(c.path, helper_);
    // A truncated file may still hold a whole first frame; it must never crash.
    if (t && c.path.find("truncated") != std::string::npos) continue;
    ASSERT_FALSE(t) << c.path;
    // rfind(prefix, 0) can only match at position 0, so this checks that the text starts with the
    // prefix.
    EXPECT_EQ(t.error().text().rfind(c.prefix, 0), 0u) << c.path << ": " << t.error();
    // A not-found reply must be exactly the prefix with kind NotFound; every other refusal must
    // have kind Decode.
    if (c.prefix == "视频文件不存在") {
      EXPECT_EQ(t.error().text(), c.prefix);
      EXPECT_EQ(t.error().kind(), AppError::Kind::NotFound);
    } else {
      EXPECT_EQ(t.error().kind(), AppError::Kind::Decode) << c.path;
    }
  }
}

// A file may claim any picture size; past 8192 a side, the claim is refused before anything
// is decoded, so a thumbnail's memory follows the cap, not the file.
TEST_F(VideoClips, PicturesLargerThanTheCapAreRefusedBeforeDecoding) {
  struct Case {
    std::uint16_t w, h;
    std::string reply;
  };
  const std::string kFormat = "获取缩略图失败，可能是视频格式不支持: ";
  const std::vector<Case> cases{
      {16000, 16000, kFormat + "picture too large (16000×16000)"},
      {8193, 64, kFormat + "picture too large (8193×64)"},
      {64, 65535, kFormat + "picture too large (64×65535)"},
  };
  for (const auto& c : cases) {
    // The clip is written again under the same name for each case, and -y lets ffmpeg overwrite
    // it.
    auto path = make("claim.avi", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=1",
                                   "-c:v", "mjpeg", "-pix_fmt", "yuvj420p"});
    // Only the size the file claims changes; the frames stay 64x64. 8193x64 is refused for its
    // width alone, and 64x65535 for its height.
    ASSERT_TRUE(testing::claim_mjpeg_avi_size(path, c.w, c.h));
    auto t = make_video_thumbnail(path.string(), helper_);
    ASSERT_FALSE(t) << c.w << "x" << c.h;
    // The reply must match exactly, including the claimed size written with "×".
    EXPECT_EQ(t.error().text(), c.reply);
  }
}

}  // namespace
}  // namespace zephyn::desktops
