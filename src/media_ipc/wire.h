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

struct Request {
  JobKind kind = JobKind::Thumbnail;
  std::array<std::uint32_t, 4> args{};
};

inline constexpr std::size_t kRequestBytes = 4 * 6;
inline constexpr std::uint32_t kRequestMagic = 0x315a4d4a;  // "JMZ1" read little-endian

std::array<std::uint8_t, kRequestBytes> encode_request(const Request& r);
std::optional<Request> decode_request(std::span<const std::uint8_t> bytes);

enum class FrameKind : std::uint32_t {
  Started = 1,  // the job has its decode slot; payload: decodes running now (one word)
  Data = 2,
  Done = 3,
  Failed = 4,  // payload: the step (one word), then the cause's text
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

// Image job refusals, worded by the helper and read back by the program, which words them for
// its callers: a picture of no format the helper decodes, and one larger than it decodes.
inline constexpr std::string_view kUnknownImageFormat = "unknown image format";
// "<w>×<h> pixels is more than 16384×16384 or 256 MiB"
std::string image_too_large_cause(std::uint64_t width, std::uint64_t height);
// The size such a cause names; none for any other text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> image_too_large_size(std::string_view cause);

// How the helper is started: the control socket is this descriptor.
inline constexpr int kControlDescriptor = 3;
inline constexpr std::string_view kTestJobsFlag = "--test-jobs";
// A lower processor-time limit in seconds (never a higher one), for the limit's own tests.
inline constexpr std::string_view kCpuSecondsFlag = "--cpu-seconds=";

}  // namespace zephyn::media_ipc
