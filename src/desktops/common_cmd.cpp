#include "desktops/common_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "desktops/media_input.h"

namespace zephyn::desktops {
namespace {

void log_failure(const std::string& text) {
  logging::error(kCommonCmdTarget, "Audio playback failed: {}", text);
}

}  // namespace

AppResult<std::filesystem::path> resolve_audio_path(const std::filesystem::path& resources,
                                                    std::string_view filename) {
  std::filesystem::path out = resources / "audio";
  if (filename.empty()) return out;
  if (filename.find('\0') != std::string_view::npos) {
    return fail(AppError::Kind::InvalidArgument, "the file name holds a NUL byte");
  }
  if (filename.front() == '/') {
    return fail(AppError::Kind::InvalidArgument,
                fmt::format("{} is not a relative path", filename));
  }
  std::size_t start = 0;
  while (start <= filename.size()) {
    std::size_t end = filename.find('/', start);
    if (end == std::string_view::npos) end = filename.size();
    std::string_view part = filename.substr(start, end - start);
    if (part.empty()) {
      return fail(AppError::Kind::InvalidArgument,
                  fmt::format("{} has an empty path component", filename));
    }
    if (part == "..") {
      out /= "_up_";
    } else if (part != ".") {
      out /= std::string(part);
    }
    start = end + 1;
  }
  return out;
}

void play_audio_file(const shell::Paths& paths, const std::string& filename, PlaybackStop& stop,
                     media_ipc::MediaHelper& helper) {
  auto resources = paths.resource_dir();
  if (!resources) return log_failure(fmt::format("解析音频路径失败: {}", resources.error()));
  auto path = resolve_audio_path(*resources, filename);
  if (!path) return log_failure(fmt::format("解析音频路径失败: {}", path.error().text()));
  auto file = open_regular_file(path->string());
  if (!file) return log_failure(fmt::format("打开音频文件失败: {}", file.error().text));
  // The output opens before decoding starts, so an undecodable file still opens and closes it.
  auto output = open_audio_output(stop);
  if (!output) return log_failure(fmt::format("创建音频输出流失败: {}", output.error().text()));
  media_ipc::Request request;
  request.kind = media_ipc::JobKind::Audio;
  request.args = {kOutputRate, kOutputChannels, 0, 0};
  auto job = helper.start(request, file->get(), media_ipc::FailureStep::Decode);
  *file = RegularFile();  // the helper has its own
  auto failed = [&](const media_ipc::JobFailure& f) {
    (*output)->close(!stop.requested());
    log_failure(fmt::format("解码音频文件失败: {}", f.cause));
  };
  if (!job) return failed(job.error());
  std::vector<std::int16_t> samples;
  while (!stop.requested()) {
    auto chunk = job->next();
    if (!chunk) return failed(chunk.error());
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    samples.resize(bytes.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
    const std::size_t frames = samples.size() / kOutputChannels;
    // Written in slices of 20 ms, so that a stop is noticed quickly.
    constexpr std::size_t kSlice = kOutputRate / 50;
    for (std::size_t done = 0; done < frames && !stop.requested();) {
      const std::size_t count = std::min(kSlice, frames - done);
      if (!(*output)->write(samples.data() + done * kOutputChannels, count)) {
        (*output)->close(!stop.requested());
        return;
      }
      done += count;
    }
  }
  (*output)->close(!stop.requested());
}

struct Playbacks::Job {
  std::uint64_t number = 0;  // names it to its hand-over, which may come after the job is gone
  std::function<void(PlaybackStop&)> body;
  PlaybackStop stop;
};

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

CommandResult audio(std::string filename, CommandContext& ctx) {
  shell::Paths paths = ctx.app().path();
  auto body = [paths = std::move(paths), name = std::move(filename),
               helper = ctx.services().find<media_ipc::MediaHelper>()](PlaybackStop& stop) {
    play_audio_file(paths, name, stop, *helper);
  };
  // The thread is woken from the main loop once this reply is written.
  shell::Backend& backend = ctx.app().backend();
  auto after_reply = [&backend](std::function<void()> hand_over) {
    backend.post(std::move(hand_over));
  };
  // Refused rather than queued: a sound that comes late is worse than none. The refusal is
  // logged after the reply too, which need not wait for the log's outputs.
  if (!ctx.services().get<Playbacks>().start(std::move(body), after_reply)) {
    after_reply([] { log_failure(fmt::format("同时播放的音频已达上限: {}", kMaxPlaybacks)); });
  }
  return nlohmann::json(nullptr);
}

void register_common_cmd_commands(CommandRegistry& registry) {
  registry.add_sync<&audio>(command_name::audio, arg<std::string, "filename">);
}

}  // namespace zephyn::desktops
