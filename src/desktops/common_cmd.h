// The `audio` command: plays a sound from the resource folder "audio" on a thread of its
// own. The command only starts the thread and answers null; failures are logged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "context/command_registry.h"
#include "desktops/audio_output.h"
#include "media_ipc/media_helper_client.h"
#include "shell/paths.h"

namespace zephyn::desktops {

inline constexpr std::string_view kCommonCmdTarget = "zephyn_app_lib::desktops::common_cmd";

// At most this many sounds play at once; a further call plays nothing.
inline constexpr std::size_t kMaxPlaybacks = 4;

// "audio/" + filename under the resource directory, split at "/": "." is dropped and ".."
// becomes a folder "_up_", so nothing outside "audio" is reached. A leading "/", an empty
// component or a NUL byte is refused (InvalidArgument). An empty filename names the folder itself.
AppResult<std::filesystem::path> resolve_audio_path(const std::filesystem::path& resources,
                                                    std::string_view filename);

// The playback thread's work, in order: resolve, open the file, open the output, decode,
// play to the end (or until `stop`), close. Logs "Audio playback failed: {}" on failure.
// The file is decoded by the media helper; its failure, or the helper's, is a decoding failure.
void play_audio_file(const shell::Paths& paths, const std::string& filename, PlaybackStop& stop,
                     media_ipc::MediaHelper& helper);

// Runs playbacks on a few threads of their own, at most kMaxPlaybacks at a time, counted from
// the call until the playback returns. The threads are made when first needed and then wait
// for the next sound, so a call only hands its playback over. The program stops them (closing
// their outputs) before it exits, since a thread left running meets the destruction of the
// program's statics.
class Playbacks {
 public:
  Playbacks();
  ~Playbacks();
  // Runs `hand_over` later, where the caller's own work is done (the main loop, after the
  // reply): a thread woken at once may take the caller's processor before it answers.
  using Defer = std::function<void(std::function<void()> hand_over)>;
  // False, starting nothing, when kMaxPlaybacks are running or the playbacks are stopping.
  // The playback counts from now; its thread is woken at once, or through `defer`.
  bool start(std::function<void(PlaybackStop&)> body, const Defer& defer = {});
  // Stops every playback (one not yet begun still runs, told to stop) and ends the threads.
  void stop_all();
  std::size_t running();

 private:
  struct Job;
  void hand_over(std::uint64_t number);
  void spawn_locked();
  void work();
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> unhanded_;  // started, their hand-over not come yet
  std::deque<std::unique_ptr<Job>> waiting_;   // handed over, no thread has taken them yet
  std::vector<Job*> active_;                   // unhanded, waiting or playing
  std::vector<std::thread> threads_;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
};

CommandResult audio(std::string filename, CommandContext& ctx);

void register_common_cmd_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
