// The directory usage scanner: measures how many bytes the files under a directory take,
// with progress events while it walks, a stop request that ends every running scan, a time
// limit, and the disk that holds the directory
// (`get_directory_usage_info_with_progress`, `cancel_directory_scan`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/json.h"
#include "context/command_registry.h"
#include "shell/app.h"

namespace zephyn::desktops {

inline constexpr std::string_view kDirectoryScannerTarget =
    "zephyn_app_lib::desktops::directory_scanner";

inline constexpr std::string_view kScanProgressEvent = "directory-scan-progress";
inline constexpr std::string_view kScanCompleteEvent = "directory-scan-complete";
inline constexpr std::string_view kScanCancelledEvent = "directory-scan-cancelled";

struct DirectoryScanProgress {
  std::string current_path;
  std::uint64_t files_processed = 0;
  std::uint64_t total_size = 0;
  std::uint64_t elapsed_time = 0;  // whole milliseconds
  double elapsed_seconds = 0.0;
  double progress_percentage = 0.0;
};
const json::RecordInfo& describe(json::Tag<DirectoryScanProgress>);

struct DirectoryUsageInfo {
  std::string path;
  std::uint64_t total_size = 0;
  std::string disk_mount_point;
  std::uint64_t disk_total_space = 0;
  std::uint64_t disk_used_space = 0;
  double disk_usage_percentage = 0.0;
  double usage_percentage = 0.0;
};
const json::RecordInfo& describe(json::Tag<DirectoryUsageInfo>);

// Scans that walk at once; the others wait for their turn in the order they were asked for.
inline constexpr std::size_t kConcurrentScans = 2;

// The scans of one application: the flags of the running scans, and the threads they walk on.
// A stop request sets every flag registered at that moment; a scan registered later is not
// touched by it.
class ScanStopRegistry {
 public:
  class Registration {
   public:
    Registration(ScanStopRegistry& registry, std::shared_ptr<std::atomic<bool>> flag);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool stopped() const { return flag_->load(std::memory_order_relaxed); }

   private:
    ScanStopRegistry* registry_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  std::unique_ptr<Registration> subscribe();
  void stop_all();
  std::size_t running() const;

  // The threads scans walk on, apart from the blocking pool every short command uses; joined
  // when the registry goes, if stop_directory_scans() has not joined them before.
  LimitedPool& pool() { return pool_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags_;
  LimitedPool pool_{kConcurrentScans};
};

// Where the scan's events go: the event name and its payload, null for "directory-scan-cancelled".
using ScanEventSink =
    std::function<void(std::string_view event, const DirectoryScanProgress* payload)>;

// Emits one event to every window; a failure to emit is ignored.
void emit_directory_scan_progress(shell::App& app, std::string_view event,
                                  const DirectoryScanProgress& progress);

// Stops every scan, running or waiting, and the scan threads (joined once their scans have
// seen the stop); for the program's end, before the application goes.
void stop_directory_scans(ScanStopRegistry& registry);

struct ScanOptions {
  // The walk's own time: a scan waiting for its turn is not timed yet.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
  Clock* clock = nullptr;                // the system clock when null
  ScanStopRegistry* registry = nullptr;  // null: the scan's own, which nothing else stops
  LimitedPool* pool = nullptr;           // the registry's when null
  std::string mountinfo_path = "/proc/self/mountinfo";
};

// Both passes over the tree, on the calling thread (a scan thread): the file count, then the
// sizes with progress events. Links are neither followed nor counted; the root is followed
// when it is one. The stop flag and the deadline are checked before each pass and at every
// entry. `stop` is the scan's subscription to stop requests when the caller took it earlier;
// null: the scan subscribes once the path has been checked.
// Returns the total size, or "目录不存在" (NotFound), "指定路径不是目录" (InvalidArgument),
// "扫描已取消" (Cancelled), "目录扫描超时，请尝试扫描较小的目录" (TimedOut).
AppResult<std::uint64_t> scan_directory_usage(const std::string& path, const ScanEventSink& sink,
                                              const ScanOptions& options,
                                              const ScanStopRegistry::Registration* stop = nullptr);

// A mounted file system that can hold user files.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
};

// The mounts of a mountinfo text, in line order, with their mount points unescaped; pseudo
// file systems (proc, sysfs, cgroup, devpts and the like) are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount holding an absolute, link-free path: the longest mount point that is a whole-
// component prefix of it; on a tie the later one (mounted on top).
std::optional<std::size_t> find_mount(std::string_view real_path,
                                      const std::vector<MountEntry>& mounts);

// The reply for a measured directory: its disk and the shares. "无法找到目录所在的磁盘"
// (NotFound) when no disk holds it.
AppResult<DirectoryUsageInfo> describe_usage(const std::string& path, std::uint64_t total_size,
                                             const std::string& mountinfo_path);

// The command's body: subscribed to stop requests at once, the scan on the scan threads within
// its time limit, then the disk lookup.
Awaitable<AppResult<DirectoryUsageInfo>> directory_usage_with_progress(std::string path,
                                                                       ScanEventSink sink,
                                                                       ScanOptions options);

void register_directory_scanner_commands(CommandRegistry& registry);

}  // namespace zephyn::desktops
