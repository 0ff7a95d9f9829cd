#include "desktops/common_cmd.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "desktops/media_input.h"
#include "desktops/media_libraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace zephyn::desktops {
namespace {

// The formats a sound may come in: MP3, WAV, FLAC, Ogg, AAC (ADTS) and MP4/M4A.
constexpr const char* kAudioDemuxers = "mp3,wav,flac,ogg,aac,mov,mp4,m4a,3gp,3g2,mj2";
constexpr int kAudioReadBuffer = 8192;

struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// An open decoder of the file's audio stream, converting to the output's format.
struct AudioDecoder {
  MediaInput input;
  int stream = -1;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<SwrContext, SwrCloser> swr;
};

Result<AudioDecoder, std::string> open_decoder(RegularFile file) {
  if (auto ready = load_audio_decoding(); !ready) return Err(std::move(ready.error()));
  auto input = open_media_input(std::move(file), kAudioDemuxers, kAudioReadBuffer);
  if (!input) return Err(std::move(input.error()));
  AVFormatContext* fmt = input->format();
  if (int rc = avformat_find_stream_info(fmt, nullptr); rc < 0) return Err(av_error_text(rc));
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || !codec) {
    return Err(av_error_text(index < 0 ? index : AVERROR_DECODER_NOT_FOUND));
  }
  std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Err(av_error_text(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(ctx.get(), fmt->streams[index]->codecpar); rc < 0) {
    return Err(av_error_text(rc));
  }
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return Err(av_error_text(rc));
  AVChannelLayout in_layout{};
  if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || ctx->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, std::max(1, ctx->ch_layout.nb_channels));
  } else {
    av_channel_layout_copy(&in_layout, &ctx->ch_layout);
  }
  AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, kOutputRate, &in_layout,
                               ctx->sample_fmt, ctx->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  if (rc < 0 || !swr) return Err(av_error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
  std::unique_ptr<SwrContext, SwrCloser> swr_ptr(swr);
  if (int init = swr_init(swr); init < 0) return Err(av_error_text(init));
  return AudioDecoder{std::move(*input), index, std::move(ctx), std::move(swr_ptr)};
}

// Converts one decoded frame (or, with none, what the resampler still holds) and plays it.
bool play_converted(AudioDecoder& d, const AVFrame* frame, AudioOutput& out, PlaybackStop& stop) {
  const int in_samples = frame ? frame->nb_samples : 0;
  const int room = swr_get_out_samples(d.swr.get(), in_samples);
  if (room <= 0) return true;
  std::vector<std::int16_t> buf(static_cast<std::size_t>(room) * kOutputChannels);
  auto* dst = reinterpret_cast<std::uint8_t*>(buf.data());
  int n = swr_convert(d.swr.get(), &dst, room,
                      frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                      in_samples);
  if (n <= 0) return n == 0;
  // Written in slices of 20 ms, so that a stop is noticed quickly.
  constexpr std::size_t kSlice = kOutputRate / 50;
  for (std::size_t done = 0; done < static_cast<std::size_t>(n) && !stop.requested();) {
    std::size_t count = std::min(kSlice, static_cast<std::size_t>(n) - done);
    if (!out.write(buf.data() + done * kOutputChannels, count)) return false;
    done += count;
  }
  return !stop.requested();
}

void play_to_end(AudioDecoder& d, AudioOutput& out, PlaybackStop& stop) {
  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!pkt || !frame) return;
  AVFormatContext* fmt = d.input.format();
  auto drain = [&] {
    while (avcodec_receive_frame(d.codec.get(), frame.get()) >= 0) {
      bool ok = play_converted(d, frame.get(), out, stop);
      av_frame_unref(frame.get());
      if (!ok) return false;
    }
    return true;
  };
  while (!stop.requested() && av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == d.stream) avcodec_send_packet(d.codec.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (!drain()) return;
  }
  if (stop.requested()) return;
  avcodec_send_packet(d.codec.get(), nullptr);
  if (!drain()) return;
  play_converted(d, nullptr, out, stop);
}

void log_failure(const std::string& text) {
  logging::error(kCommonCmdTarget, "Audio playback failed: {}", text);
}

}  // namespace

Result<std::filesystem::path, std::string> resolve_audio_path(
    const std::filesystem::path& resources, std::string_view filename) {
  std::filesystem::path out = resources / "audio";
  if (filename.empty()) return out;
  if (filename.find('\0') != std::string_view::npos) {
    return Err(std::string("the file name holds a NUL byte"));
  }
  if (filename.front() == '/') return Err(fmt::format("{} is not a relative path", filename));
  std::size_t start = 0;
  while (start <= filename.size()) {
    std::size_t end = filename.find('/', start);
    if (end == std::string_view::npos) end = filename.size();
    std::string_view part = filename.substr(start, end - start);
    if (part.empty()) return Err(fmt::format("{} has an empty path component", filename));
    if (part == "..") {
      out /= "_up_";
    } else if (part != ".") {
      out /= std::string(part);
    }
    start = end + 1;
  }
  return out;
}

void play_audio_file(const shell::Paths& paths, const std::string& filename, PlaybackStop& stop) {
  auto resources = paths.resource_dir();
  if (!resources) return log_failure(fmt::format("解析音频路径失败: {}", resources.error()));
  auto path = resolve_audio_path(*resources, filename);
  if (!path) return log_failure(fmt::format("解析音频路径失败: {}", path.error()));
  auto file = open_regular_file(path->string());
  if (!file) return log_failure(fmt::format("打开音频文件失败: {}", file.error().text));
  // The output opens before decoding starts, so an undecodable file still opens and closes it.
  auto output = open_audio_output(stop);
  if (!output) return log_failure(fmt::format("创建音频输出流失败: {}", output.error()));
  auto decoder = open_decoder(std::move(*file));
  if (!decoder) {
    (*output)->close(!stop.requested());
    return log_failure(fmt::format("解码音频文件失败: {}", decoder.error()));
  }
  play_to_end(*decoder, **output, stop);
  (*output)->close(!stop.requested());
}

struct Playbacks::Job {
  std::uint64_t number = 0;  // names it to its hand-over, which may come after the job is gone
  std::function<void(PlaybackStop&)> body;
  PlaybackStop stop;
};

Playbacks& Playbacks::shared() {
  static Playbacks playbacks;
  return playbacks;
}

Playbacks::Playbacks() = default;
Playbacks::~Playbacks() { stop_all(); }

bool Playbacks::start(std::function<void(PlaybackStop&)> body, const Defer& defer) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || active_.size() >= kMaxPlaybacks) return false;
    auto job = std::make_unique<Job>();
    job->body = std::move(body);
    number = job->number = ++started_;
    active_.push_back(job.get());
    // Out of the threads' sight until its hand-over: a thread just done with another sound
    // would otherwise take it at once, before the caller has answered.
    unhanded_.push_back(std::move(job));
  }
  if (defer) {
    defer([this, number] { hand_over(number); });
  } else {
    hand_over(number);
  }
  return true;
}

// Every playback has a thread: one is made while there are fewer threads than playbacks
// (never more than the cap), else a waiting one is woken.
void Playbacks::spawn_locked() {
  threads_.emplace_back([this] { work(); });
}

// A playback that the exit has already run is no longer among the unhanded: nothing to do.
void Playbacks::hand_over(std::uint64_t number) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(unhanded_.begin(), unhanded_.end(),
                           [number](const auto& j) { return j->number == number; });
    if (stopping_ || it == unhanded_.end()) return;
    waiting_.push_back(std::move(*it));
    unhanded_.erase(it);
    if (threads_.size() < active_.size()) return spawn_locked();
  }
  wake_.notify_one();
}

void Playbacks::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::unique_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    job->body(job->stop);
    lock.lock();
    std::erase(active_, job.get());
  }
}

std::size_t Playbacks::running() {
  std::lock_guard lock(mu_);
  return active_.size();
}

void Playbacks::stop_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Job* job : active_) job->stop.request();
    // A playback whose hand-over has not come yet still runs (told to stop) on a thread.
    for (auto& job : unhanded_) waiting_.push_back(std::move(job));
    unhanded_.clear();
    while (threads_.size() < active_.size()) spawn_locked();
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Every thread takes what is still waiting before it sees the stop and returns.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

void stop_audio_playbacks() { Playbacks::shared().stop_all(); }

CommandResult audio(CommandContext& ctx) {
  auto filename = ctx.arg<std::string>("filename");
  if (!filename) return Err(std::move(filename.error()));
  shell::Paths paths = ctx.app().path();
  auto body = [paths = std::move(paths), name = std::move(*filename)](PlaybackStop& stop) {
    play_audio_file(paths, name, stop);
  };
  // The thread is woken from the main loop once this reply is written.
  shell::Backend& backend = ctx.app().backend();
  auto after_reply = [&backend](std::function<void()> hand_over) {
    backend.post(std::move(hand_over));
  };
  // Refused rather than queued: a sound that comes late is worse than none. The refusal is
  // logged after the reply too, which need not wait for the log's outputs.
  if (!Playbacks::shared().start(std::move(body), after_reply)) {
    after_reply([] { log_failure(fmt::format("同时播放的音频已达上限: {}", kMaxPlaybacks)); });
  }
  return nlohmann::json(nullptr);
}

void register_common_cmd_commands(CommandRegistry& registry) { registry.add_sync("audio", &audio); }

}  // namespace zephyn::desktops
