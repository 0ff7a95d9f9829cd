// The `audio` command: plays a sound from the resource folder "audio" on a thread of its
// own. The command only starts the thread and answers null; failures are logged.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/command_registry.h"
#include "desktops/audio_output.h"
#include "shell/paths.h"

namespace zephyn::desktops {

inline constexpr std::string_view kCommonCmdTarget = "zephyn_app_lib::desktops::common_cmd";

// At most this many sounds play at once; a further call plays nothing.
inline constexpr std::size_t kMaxPlaybacks = 4;

// "audio/" + filename under the resource directory, split at "/": "." is dropped and ".."
// becomes a folder "_up_", so nothing outside "audio" is reached. A leading "/", an empty
// component or a NUL byte is refused. An empty filename names the folder itself.
Result<std::filesystem::path, std::string> resolve_audio_path(
    const std::filesystem::path& resources, std::string_view filename);

// The playback thread's work, in order: resolve, open the file, open the output, decode,
// play to the end (or until `stop`), close. Logs "Audio playback failed: {}" on failure.
void play_audio_file(const shell::Paths& paths, const std::string& filename, PlaybackStop& stop);

// Runs playbacks on threads of their own, at most kMaxPlaybacks at a time; the program stops
// them (closing their outputs) before it exits, since a thread left running meets the
// destruction of the program's statics.
class Playbacks {
 public:
  static Playbacks& shared();
  Playbacks();
  ~Playbacks();
  // False, starting nothing, when kMaxPlaybacks are running.
  bool start(std::function<void(PlaybackStop&)> body);
  // Stops every playback and waits for their threads.
  void stop_all();
  std::size_t running();

 private:
  struct Entry;
  void reap_locked();
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Stops every sound; called once the event loop has ended.
void stop_audio_playbacks();

CommandResult audio(CommandContext& ctx);

void register_common_cmd_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
