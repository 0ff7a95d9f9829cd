// The media helper's pure parts: how large a thumbnail is, which pictures are too large to
// decode, and the protocol's requests, frames and passed descriptors.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "media_helper/audio_decoder.h"
#include "media_helper/idle_memory.h"
#include "media_helper/image_decoder.h"
#include "media_helper/thumbnail.h"
#include "media_ipc/socket_io.h"
#include "media_ipc/wire.h"

namespace zephyn::media_helper {
namespace {

TEST(ThumbnailSize, FitsTheDisplaySizeIntoTheBoxWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h;
    double sar;
    int rotation;
    std::uint32_t want_w, want_h;
  };
  const std::vector<Case> cases{
      {640, 360, 1, 0, 300, 169},
      {360, 640, 1, 0, 169, 300},
      {160, 120, 1, 0, 160, 120},
      {301, 301, 1, 0, 300, 300},
      {300, 300, 1, 0, 300, 300},
      {1, 1000, 1, 0, 1, 300},
      {1000, 1, 1, 0, 300, 1},
      {200, 100, 2, 0, 300, 75},
      {100, 100, 0.5, 0, 50, 100},
      {640, 360, 1, 90, 169, 300},
      {640, 360, 1, 270, 169, 300},
      {640, 360, 1, 180, 300, 169},
      {3, 3, 1.5, 0, 5, 3},
      {640, 360, 0, 0, 300, 169},
      // 1920 x 1081: 1081 * 300 / 1920 = 168.9 -> 169
      {1920, 1081, 1, 0, 300, 169},
      {1920, 1080, 1, 0, 300, 169},
      // A sample aspect no player would use still gives a picture inside the box.
      {2, 2, 1e12, 0, 300, 1},
      {8192, 8192, 1e-12, 0, 1, 300},
  };
  for (const auto& c : cases) {
    auto [w, h] = thumbnail_size(c.w, c.h, c.sar, c.rotation);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " sar " << c.sar << " rot " << c.rotation;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " sar " << c.sar << " rot " << c.rotation;
  }
}

TEST(PictureSize, EachSideMayBeAt8192AndNoMore) {
  struct Case {
    std::int64_t w, h;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases{
      {8192, 8192, std::nullopt},
      {1, 1, std::nullopt},
      {0, 0, std::nullopt},  // not known yet: decided on the frame
      {8193, 1, "picture too large (8193×1)"},
      {1, 8193, "picture too large (1×8193)"},
      {16000, 16000, "picture too large (16000×16000)"},
      {65536, 65536, "picture too large (65536×65536)"},
      {-1, 16, "picture too large (-1×16)"},
  };
  for (const auto& c : cases) {
    auto r = check_picture_size(c.w, c.h);
    EXPECT_EQ(!r, c.refusal.has_value()) << c.w << "x" << c.h;
    if (!r && c.refusal) {
      EXPECT_EQ(media_ipc::failure_cause(r.error()), *c.refusal);
    }
  }
}

// The fuzz target's seeds, one of each container the thumbnail path takes, tiny, odd, turned
// and cut short, each with its exact answer (its picture's size, or the failure's text).
TEST(ThumbnailSeeds, EachGivesItsExactAnswer) {
  const std::map<std::string, std::string> want{
      {"full.mp4", "9x7"},
      {"odd.mkv", "7x5"},
      {"one.mp4", "1x1"},
      {"rotated.mp4", "9x9"},
      {"small.3gp", "96x96"},
      {"small.asf", "16x8"},
      {"small.mov", "9x9"},
      {"small.mpg", "16x16"},
      // Theora whose picture does not fit its frame: refused by the decoder, as by the ffmpeg
      // program.
      {"small.ogv", "decode: Operation not permitted"},
      // Five pictures: the seek past the only key frame falls back to the start.
      {"small.ts", "16x16"},
      {"tall.flv", "2x34"},
      {"truncated-odd.mkv", "decode: no video frame could be decoded"},
      {"truncated-small.ts", "decode: Invalid argument"},
      {"truncated-two.webm", "decode: Input/output error"},
      {"two.webm", "2x2"},
      {"wide.avi", "33x3"},
  };
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(ZEPHYN_MEDIA_SEEDS)) {
    FileDescriptor file(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << e.path();
    auto t = make_thumbnail(std::move(file), 300);
    std::string answer;
    if (t) {
      answer = std::to_string(t->width) + "x" + std::to_string(t->height);
      EXPECT_EQ(t->jpeg.substr(0, 3), "\xff\xd8\xff") << e.path();
    } else {
      answer = (t.error().step == media_ipc::FailureStep::Encode ? "encode: " : "decode: ") +
               media_ipc::failure_cause(t.error());
    }
    got[e.path().filename().string()] = answer;
  }
  EXPECT_EQ(got, want);
}

// The image fuzz target's seeds: a tiny picture of each accepted format, one whose header
// claims more than the limits and pictures cut short, each with its exact answer (its size and
// the first pixel's RGBA, or the refusal's text).
TEST(ImageSeeds, EachGivesItsExactAnswer) {
  const std::map<std::string, std::string> want{
      {"gray.png", "9x3 000000ff"},
      {"huge.png", "too large: 20000×20000 pixels is more than 16384×16384 or 256 MiB"},
      {"odd.png", "7x5 000000ff"},
      {"one.png", "1x1 ff0000ff"},
      {"small.bmp", "5x3 000000ff"},
      {"small.gif", "6x4 000000ff"},
      {"small.ico", "16x16 000000ff"},
      {"small.jpg", "9x7 000000ff"},
      {"truncated-odd.png", "refused: the file is cut short"},
      {"truncated-small.gif", "refused: GIF image was truncated or incomplete."},
      {"truncated-small.jpg", "refused: no frame header"},
  };
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(ZEPHYN_IMAGE_SEEDS)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::string answer;
    if (image) {
      std::vector<std::uint8_t> rgba;
      image->for_each_piece(1 << 20, [&](std::span<const std::uint8_t> rows) {
        rgba.insert(rgba.end(), rows.begin(), rows.end());
        return true;
      });
      answer = std::to_string(image->width) + "x" + std::to_string(image->height);
      EXPECT_EQ(rgba.size(), std::size_t{image->width} * image->height * 4) << e.path();
      if (rgba.size() >= 4)
        answer += fmt::format(" {:02x}{:02x}{:02x}{:02x}", rgba[0], rgba[1], rgba[2], rgba[3]);
    } else {
      answer =
          (image.error().step == media_ipc::FailureStep::TooLarge ? "too large: " : "refused: ") +
          media_ipc::failure_cause(image.error());
    }
    got[e.path().filename().string()] = answer;
  }
  EXPECT_EQ(got, want);
}

// An idle helper gives back its libraries' read-only pages (see idle_memory.h): decoding goes on
// as before once they are gone, here in this process with every library it maps, its own
// relocated and written pages untouched. The same answers before and after, byte for byte.
TEST(IdleMemory, EveryDecoderAnswersAlikeAfterTheLibrariesPagesAreGivenBack) {
  auto answers = [] {
    std::string out;
    FileDescriptor clip(::open(ZEPHYN_MEDIA_SEEDS "/full.mp4", O_RDONLY | O_CLOEXEC));
    auto t = make_thumbnail(std::move(clip), 300);
    out += t ? t->jpeg : "failed: " + media_ipc::failure_cause(t.error());
    std::ifstream in(ZEPHYN_IMAGE_SEEDS "/small.jpg", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!image) return out + "failed: " + media_ipc::failure_cause(image.error());
    image->for_each_piece(1 << 20, [&](std::span<const std::uint8_t> rows) {
      out.append(rows.begin(), rows.end());
      return true;
    });
    FileDescriptor tone(::open(ZEPHYN_AUDIO_SEEDS "/tone.ogg", O_RDONLY | O_CLOEXEC));
    auto sound = AudioDecoder::open(std::move(tone), 48000, 2);
    if (!sound) return out + "failed: " + sound.error();
    for (;;) {
      auto slice = sound->decode(4800);
      if (!slice) return out + "failed: " + slice.error();
      if (slice->empty()) return out;
      out.append(reinterpret_cast<const char*>(slice->data()), slice->size() * 2);
    }
  };
  const std::string before = answers();
  ASSERT_GT(before.size(), 1000u);
  release_idle_memory();
  EXPECT_EQ(answers(), before);
  release_idle_memory();
  EXPECT_EQ(answers(), before);
}

// A memory file holding `bytes`, read from its start.
FileDescriptor memory_file(const std::string& bytes) {
  FileDescriptor file(::memfd_create("audio", MFD_CLOEXEC));
  EXPECT_TRUE(file.valid());
  EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(file.get(), 0, SEEK_SET);
  return file;
}

FileDescriptor seed(const std::string& name) {
  return FileDescriptor(
      ::open((std::string(ZEPHYN_AUDIO_SEEDS) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
}

struct Decoded {
  std::vector<std::int16_t> samples;  // 48 kHz stereo, interleaved
  std::string failure;                // the text the decoding ended with, if it did
};

Decoded decode_all(FileDescriptor file) {
  Decoded d;
  auto decoder = AudioDecoder::open(std::move(file), 48000, 2);
  if (!decoder) {
    d.failure = "open: " + decoder.error();
    return d;
  }
  for (;;) {
    auto slice = decoder->decode(4800);
    if (!slice) {
      d.failure = "decode: " + slice.error();
      return d;
    }
    if (slice->empty()) return d;
    d.samples.insert(d.samples.end(), slice->begin(), slice->end());
  }
}

// The tone's pitch in one channel of frames [from, to), from its rising zero crossings.
double pitch(const std::vector<std::int16_t>& s, int channel, std::size_t from, std::size_t to) {
  std::vector<std::size_t> rises;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (s[(i - 1) * 2 + channel] < 0 && s[i * 2 + channel] >= 0) rises.push_back(i);
  }
  if (rises.size() < 2) return 0;
  return static_cast<double>(rises.size() - 1) * 48000 /
         static_cast<double>(rises.back() - rises.front());
}

// The audio fuzz target's seeds: a tone in each accepted format, joined MP3 files whose
// channels or rate change at the joint, an absurd rate and files cut short, each with its
// exact answer (its length in 48 kHz frames, or the failure's text).
TEST(AudioSeeds, EachGivesItsExactAnswer) {
  const std::map<std::string, std::string> want{
      {"absurd-rate.wav", "open: input sample rate 400000001 Hz is outside 1–768000 Hz"},
      {"float.wav", "960"},
      {"mono-then-stereo.mp3", "12642"},
      {"rate-change.mp3", "16740"},
      {"six.flac", "960"},
      {"stereo-then-mono.mp3", "12642"},
      {"tone.aac", "12288"},
      {"tone.flac", "2400"},
      {"tone.m4a", "6144"},
      {"tone.mp3", "4800"},
      {"tone.ogg", "6144"},
      {"tone.wav", "2400"},
      // Its frames are cut inside their data: each is skipped, as players do.
      {"truncated-tone.flac", "0"},
      {"truncated-tone.m4a", "open: Stream not found"},
      {"truncated-tone.ogg", "open: End of file"},
  };
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(ZEPHYN_AUDIO_SEEDS)) {
    Decoded d = decode_all(seed(e.path().filename().string()));
    got[e.path().filename().string()] =
        d.failure.empty() ? std::to_string(d.samples.size() / 2) : d.failure;
  }
  EXPECT_EQ(got, want);
}

// Joined files: the part after the joint has other channels or another rate, and is heard
// with its own pitch, in both output channels. Each part is a tenth of a second of a 440 Hz
// tone; the windows lie inside each part's tone, clear of the coder's delay and padding.
TEST(AudioDecoder, ChannelsAndRateChangingBetweenFramesAreConvertedOn) {
  struct Case {
    const char* name;
    std::size_t second_from, second_to;  // frames of the second part's tone
  };
  const std::vector<Case> cases{
      {"stereo-then-mono.mp3", 8000, 11500},
      {"mono-then-stereo.mp3", 8000, 11500},
      {"rate-change.mp3", 10000, 13500},
  };
  for (const auto& c : cases) {
    Decoded d = decode_all(seed(c.name));
    ASSERT_EQ(d.failure, "") << c.name;
    ASSERT_GT(d.samples.size() / 2, c.second_to) << c.name;
    for (int channel : {0, 1}) {
      EXPECT_NEAR(pitch(d.samples, channel, 500, 3500), 440, 2) << c.name << " " << channel;
      EXPECT_NEAR(pitch(d.samples, channel, c.second_from, c.second_to), 440, 2)
          << c.name << " " << channel;
    }
  }
}

// A WAV of `samples` mono 16-bit samples whose header declares `rate` samples a second.
std::string wav(std::uint32_t rate, std::uint32_t samples) {
  std::string b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(v >> 8));
  };
  b += "RIFF";
  u32(36 + samples * 2);
  b += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // one channel
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  b += "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(i % 2 ? 1000 : -1000));
  return b;
}

// Input rates past what the resampler is made for are refused before it is made, at once.
TEST(AudioDecoder, InputRatesOutside1To768000AreRefusedBeforeTheResamplerIsMade) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t samples;
    std::string answer;  // frames at 48 kHz, or the failure
  };
  const std::vector<Case> cases{
      // The WAV reader refuses a rate of 0 itself.
      {0, 1600, "open: Invalid data found when processing input"},
      {1, 40, "1920000"},
      {768000, 1600, "100"},
      {768001, 1600, "open: input sample rate 768001 Hz is outside 1–768000 Hz"},
      {400000001, 1600, "open: input sample rate 400000001 Hz is outside 1–768000 Hz"},
      {855638051, 1600, "open: input sample rate 855638051 Hz is outside 1–768000 Hz"},
  };
  for (const auto& c : cases) {
    Decoded d = decode_all(memory_file(wav(c.rate, c.samples)));
    EXPECT_EQ(d.failure.empty() ? std::to_string(d.samples.size() / 2) : d.failure, c.answer)
        << c.rate;
  }
}

}  // namespace
}  // namespace zephyn::media_helper

namespace zephyn::media_ipc {
namespace {

TEST(MediaWire, RequestsRoundTripAndAnythingElseIsRefused) {
  Request r;
  r.kind = JobKind::Audio;
  r.args = {48000, 2, 0, 7};
  auto bytes = encode_request(r);
  auto back = decode_request(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, JobKind::Audio);
  EXPECT_EQ(back->args, r.args);
  auto wrong_magic = bytes;
  wrong_magic[0] ^= 1;
  EXPECT_FALSE(decode_request(wrong_magic));
  EXPECT_FALSE(decode_request(std::span(bytes).first(kRequestBytes - 1)));
}

// Every kind of failure crosses the job socket as a record and is worded on the program's side
// as the helper worded it before; the table names each reason at least once.
TEST(MediaWire, EveryFailureRoundTripsAndGivesItsText) {
  using R = FailureReason;
  using S = FailureStep;
  struct Case {
    Failure failure;
    std::string text;
  };
  const std::vector<Case> cases{
      {{S::Decode, R::Worded, 0, 0, 0, "Invalid data found when processing input"},
       "Invalid data found when processing input"},
      {{S::Encode, R::Worded, 0, 0, 0, "tjCompress2(): Invalid argument"},
       "tjCompress2(): Invalid argument"},
      {{S::Decode, R::Worded, 0, 0, 0, ""}, ""},
      {{S::Decode, R::NoThumbnailFits, 0, 0, 8193, ""}, "no thumbnail fits a box of 8193"},
      {{S::Decode, R::PictureTooLarge, 8193, 1, 0, ""}, "picture too large (8193×1)"},
      {{S::Decode, R::PictureTooLarge, -1, 16, 0, ""}, "picture too large (-1×16)"},
      {{S::Decode, R::NoVideoFrame, 0, 0, 0, ""}, "no video frame could be decoded"},
      {{S::Decode, R::PictureWithoutSize, 0, 0, 0, ""}, "the decoded picture has no size"},
      {{S::Decode, R::PictureNotConvertible, 0, 0, 0, ""},
       "the decoded picture format cannot be converted"},
      {{S::Decode, R::PictureNotScalable, 0, 0, 0, ""}, "the decoded picture cannot be scaled"},
      {{S::TooLarge, R::ImageDataTooLarge, 0, 0, (1ull << 40) + 1, ""},
       "1099511627777 bytes of image data is more than 256 MiB"},
      {{S::TooLarge, R::ImageTooLarge, 20000, 20000, 0, ""},
       "20000×20000 pixels is more than 16384×16384 or 256 MiB"},
      {{S::TooLarge, R::ImageTooLarge, 4294967295, 1, 0, ""},
       "4294967295×1 pixels is more than 16384×16384 or 256 MiB"},
      {{S::Decode, R::UnknownImageFormat, 0, 0, 0, ""}, "unknown image format"},
      {{S::Decode, R::TruncatedHeader, 0, 0, 0, ""}, "truncated header"},
      {{S::Decode, R::CorruptJpegMarkers, 0, 0, 0, ""}, "corrupt JPEG markers"},
      {{S::Decode, R::NoFrameHeader, 0, 0, 0, ""}, "no frame header"},
      {{S::Decode, R::IconWithoutPictures, 0, 0, 0, ""}, "an icon without pictures"},
      {{S::Decode, R::ImageCutShort, 0, 0, 0, ""}, "the file is cut short"},
      {{S::Decode, R::NoPicture, 0, 0, 0, ""}, "no picture in the data"},
      {{S::Decode, R::EmptyPicture, 0, 0, 0, ""}, "empty picture"},
      {{S::Decode, R::UnsupportedPixelFormat, 0, 0, 0, ""}, "unsupported pixel format"},
      {{S::Decode, R::UnsupportedOutputFormat, 0, 0, 0, ""}, "unsupported output format"},
      {{S::Decode, R::UnknownJob, 0, 0, 99, ""}, "the media helper has no job of kind 99"},
      {{S::Decode, R::TooManyJobs, 0, 0, 0, ""}, "the media helper has too many jobs at once"},
      {{S::Decode, R::OutOfMemory, 0, 0, 0, ""},
       "out of memory (the media helper's limit was reached)"},
      {{S::Decode, R::ProgramGone, 0, 0, 0, ""}, "the program stopped reading"},
  };
  std::set<std::uint32_t> reasons;
  for (const auto& c : cases) {
    const Failure& f = c.failure;
    reasons.insert(static_cast<std::uint32_t>(f.reason));
    const std::string payload = encode_failure(f);
    auto back = decode_failure(payload);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->step, f.step) << c.text;
    EXPECT_EQ(back->reason, f.reason) << c.text;
    EXPECT_EQ(back->width, f.width) << c.text;
    EXPECT_EQ(back->height, f.height) << c.text;
    EXPECT_EQ(back->count, f.count) << c.text;
    EXPECT_EQ(back->detail, f.detail) << c.text;
    EXPECT_EQ(failure_cause(*back), c.text);
  }
  for (std::uint32_t r = 1; r <= kLastFailureReason; ++r) EXPECT_TRUE(reasons.count(r)) << r;

  // What is not a record: too short for its words, or a reason this side does not know.
  const std::string whole = encode_failure({S::Decode, R::TruncatedHeader, 0, 0, 0, ""});
  EXPECT_FALSE(decode_failure(whole.substr(0, whole.size() - 1)));
  for (std::uint32_t unknown : {0u, kLastFailureReason + 1}) {
    std::string word, payload = whole;
    put_u32(word, unknown);
    payload.replace(4, 4, word);
    EXPECT_FALSE(decode_failure(payload)) << unknown;
  }
}

struct SocketPair {
  int fd[2] = {-1, -1};
  explicit SocketPair(int type) { EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close(int i) { ::close(std::exchange(fd[i], -1)); }
};

TEST(MediaFrames, AFrameIsReadWholeAndWhatIsNotAFrameIsRefused) {
  const std::string payload = "jpeg bytes";
  {
    SocketPair s(SOCK_STREAM);
    ASSERT_TRUE(
        write_frame(s.fd[0], FrameKind::Data,
                    {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
    auto f = read_frame(s.fd[1], std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::Data);
    EXPECT_EQ(f->payload, payload);
  }
  struct Case {
    std::string name;
    std::string bytes;  // written before the writer's end closes
    ReadFailure failure;
  };
  auto header = [](std::uint32_t kind, std::uint32_t length) {
    auto h = encode_frame_header(static_cast<FrameKind>(kind), length);
    return std::string(h.begin(), h.end());
  };
  const std::vector<Case> cases{
      {"nothing", "", ReadFailure::Closed},
      {"half a header", header(2, 4).substr(0, 5), ReadFailure::Closed},
      {"a short payload", header(2, 10) + "abc", ReadFailure::Closed},
      // Refused from its header alone: nothing of it is read or held.
      {"too large", header(2, kMaxFramePayload + 1), ReadFailure::Malformed},
  };
  for (const auto& c : cases) {
    SocketPair s(SOCK_STREAM);
    ASSERT_EQ(::write(s.fd[0], c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    s.close(0);
    auto f = read_frame(s.fd[1], std::nullopt);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().failure, c.failure) << c.name;
  }
  SocketPair quiet(SOCK_STREAM);
  auto f = read_frame(quiet.fd[1], std::chrono::steady_clock::now());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().failure, ReadFailure::TimedOut);
}

TEST(MediaFrames, DescriptorsTravelBesideTheRequest) {
  SocketPair control(SOCK_SEQPACKET);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  const auto request = encode_request(Request{JobKind::Thumbnail, {300, 0, 0, 0}});
  const int passed[] = {pipe_fds[0], pipe_fds[0]};
  ASSERT_TRUE(send_with_descriptors(control.fd[0], request, passed));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  auto got = receive_with_descriptors(control.fd[1], kRequestBytes, 2);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->truncated);
  ASSERT_EQ(got->fds.size(), 2u);
  char c = 0;
  EXPECT_EQ(::read(got->fds[1].get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(decode_request(got->bytes));
  // A message with more descriptors than asked for is marked, and all of them are closed.
  const int three[] = {0, 1, 2};
  ASSERT_TRUE(send_with_descriptors(control.fd[0], request, three));
  auto many = receive_with_descriptors(control.fd[1], kRequestBytes, 2);
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->truncated);
  control.close(0);
  auto end = receive_with_descriptors(control.fd[1], kRequestBytes, 2);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->bytes.empty() && end->fds.empty());
}

}  // namespace
}  // namespace zephyn::media_ipc
