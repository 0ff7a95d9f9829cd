// What the program and its media helper (`zephyn-media`) say to each other.
//
// The program keeps one control socket to the helper (a SOCK_SEQPACKET pair). Each job is one
// message on it: a fixed request of little-endian words, with two descriptors passed beside it
// (SCM_RIGHTS): the program's end of a new stream socket for the job's answers, and the file
// the program opened for the job. The helper reads only that descriptor and answers on the job
// socket with frames: a kind word, a length word and that many bytes.
//
// A job kind is one handler in the helper; a new kind (image decoding, say) is one more entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zephyn::media_ipc {

enum class JobKind : std::uint32_t {
  // args: box side. Answer: one Data frame (width, height, JPEG bytes), then Done.
  Thumbnail = 1,
  // args: rate, channels. Answer: Data frames of interleaved signed 16-bit samples, then Done.
  Audio = 2,
  // No args; the input is the picture's bytes. Answer: a Data frame (width, height), Data frames
  // of its RGBA rows from the top, then Done.
  Image = 3,
  // Jobs for the helper's own tests, refused unless it was started with kTestJobsFlag.
  TestCrash = 100,     // aborts
  TestSpin = 101,      // burns processor time until the limit ends it
  TestAllocate = 103,  // args: MiB to allocate and touch
  TestReport = 104,    // Data: the sandbox as the helper sees it (descriptors, limits)
  TestOpen = 105,      // tries to open the file named by the passed descriptor's content
  TestExec = 106,      // tries to run /bin/true
  TestHold = 107,      // holds a decode slot until the program writes a byte (or goes)
};

// The step a failure belongs to; the program turns it into that step's own text.
enum class FailureStep : std::uint32_t {
  Decode = 1,    // reading, decoding or converting the input
  Encode = 2,    // encoding the answer (JPEG)
  TooLarge = 3,  // refused before decoding: the picture is larger than the helper decodes
};

// Why a job failed. The helper names the reason and the numbers it concerns; the program
// words it (failure_cause), so that every text a caller sees is made on the program's side.
enum class FailureReason : std::uint32_t {
  Worded = 1,  // in the words of a library or of the system: the record's `detail`
  // Thumbnails.
  NoThumbnailFits = 2,  // a box of `count`
  PictureTooLarge = 3,  // a video's picture of `width` x `height`
  NoVideoFrame = 4,
  PictureWithoutSize = 5,
  PictureNotConvertible = 6,
  PictureNotScalable = 7,
  // Still pictures.
  ImageDataTooLarge = 8,  // `count` bytes of input
  ImageTooLarge = 9,      // `width` x `height`
  UnknownImageFormat = 10,
  TruncatedHeader = 11,
  CorruptJpegMarkers = 12,
  NoFrameHeader = 13,
  IconWithoutPictures = 14,
  ImageCutShort = 15,
  NoPicture = 16,
  EmptyPicture = 17,
  UnsupportedPixelFormat = 18,
  // Sound.
  UnsupportedOutputFormat = 19,
  // The helper itself.
  UnknownJob = 20,  // a job kind `count`
  TooManyJobs = 21,
  OutOfMemory = 22,
  ProgramGone = 23,
};
inline constexpr std::uint32_t kLastFailureReason = 23;

// A failure as it crosses the job socket (the payload of a Failed frame).
struct Failure {
  FailureStep step = FailureStep::Decode;
  FailureReason reason = FailureReason::Worded;
  std::int64_t width = 0, height = 0;
  std::uint64_t count = 0;
  std::string detail;
};

// Words: step, reason, width and height (two words each), count (two words); then the detail.
std::string encode_failure(const Failure& f);
// None when the payload is no failure record (too short, or a reason this side does not know).
// The step is passed on as sent: the program checks it against the job's.
std::optional<Failure> decode_failure(std::string_view payload);
// The cause's text for callers.
std::string failure_cause(const Failure& f);

struct Request {
  JobKind kind = JobKind::Thumbnail;
  std::array<std::uint32_t, 4> args{};
};

inline constexpr std::size_t kRequestBytes = 4 * 6;
// "JMZ" and the protocol's version, read little-endian: a helper of another version drops the
// job, and the program, seeing its socket closed unanswered, ends that helper.
inline constexpr std::uint32_t kRequestMagic = 0x325a4d4a;  // "JMZ2"

std::array<std::uint8_t, kRequestBytes> encode_request(const Request& r);
std::optional<Request> decode_request(std::span<const std::uint8_t> bytes);

enum class FrameKind : std::uint32_t {
  Started = 1,  // the job has its decode slot; payload: decodes running now (one word)
  Data = 2,
  Done = 3,
  Failed = 4,  // payload: the failure record (encode_failure)
};

inline constexpr std::size_t kFrameHeaderBytes = 8;
// The program reads no frame larger than this: a helper gone wrong cannot make it hold more.
inline constexpr std::uint32_t kMaxFramePayload = 4u << 20;

std::array<std::uint8_t, kFrameHeaderBytes> encode_frame_header(FrameKind kind,
                                                                std::uint32_t length);

void put_u32(std::string& out, std::uint32_t v);
std::uint32_t get_u32(const std::uint8_t* p);

// Sides of a picture the helper decodes at most; larger (or sizes whose product would not fit)
// are refused before decoding.
inline constexpr std::int64_t kMaxPictureSide = 8192;

// "<w>×<h> pixels is more than 16384×16384 or 256 MiB": a still picture larger than the
// helper decodes.
std::string image_too_large_cause(std::uint64_t width, std::uint64_t height);

// How the helper is started: the control socket is this descriptor.
inline constexpr int kControlDescriptor = 3;
inline constexpr std::string_view kTestJobsFlag = "--test-jobs";
// A lower processor-time limit in seconds (never a higher one), for the limit's own tests.
inline constexpr std::string_view kCpuSecondsFlag = "--cpu-seconds=";

}  // namespace zephyn::media_ipc
