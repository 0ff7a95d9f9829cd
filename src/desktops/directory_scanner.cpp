/*
 * Measures how many bytes the plain files under a folder take and which disk holds it. A scan
 * walks the tree depth first twice: first to count the files, then to sum their sizes, sending a
 * progress event after 200 ms without one or on every hundredth file. A scan ends early, with a
 * cancelled event, when its stop flag is set or its deadline passes. Each scan holds a flag in a
 * ScanStopRegistry, and the cancel command sets all of them at once. After a full walk, the
 * folder's mount is looked up in a mountinfo file and statvfs gives the disk totals.
 */
#include "desktops/directory_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "shell/ipc.h"

namespace zephyn::desktops {

// Maps the progress record's fields to the JSON keys used when it is encoded for progress events;
// the table is built once, on the first call.
const json::RecordInfo& describe(json::Tag<DirectoryScanProgress>) {
  static const json::RecordInfo info = json::record(
      "DirectoryScanProgress",
      {json::field<&DirectoryScanProgress::current_path>("current_path"),
       json::field<&DirectoryScanProgress::files_processed>("files_processed"),
       json::field<&DirectoryScanProgress::total_size>("total_size"),
       json::field<&DirectoryScanProgress::elapsed_time>("elapsed_time"),
       json::field<&DirectoryScanProgress::elapsed_seconds>("elapsed_seconds"),
       json::field<&DirectoryScanProgress::progress_percentage>("progress_percentage")});
  return info;
}

// Same for the usage record that the command returns once the scan and the disk lookup succeed.
const json::RecordInfo& describe(json::Tag<DirectoryUsageInfo>) {
  static const json::RecordInfo info = json::record(
      "DirectoryUsageInfo",
      {json::field<&DirectoryUsageInfo::path>("path"),
       json::field<&DirectoryUsageInfo::total_size>("total_size"),
       json::field<&DirectoryUsageInfo::disk_mount_point>("disk_mount_point"),
       json::field<&DirectoryUsageInfo::disk_total_space>("disk_total_space"),
       json::field<&DirectoryUsageInfo::disk_used_space>("disk_used_space"),
       json::field<&DirectoryUsageInfo::disk_usage_percentage>("disk_usage_percentage"),
       json::field<&DirectoryUsageInfo::usage_percentage>("usage_percentage")});
  return info;
}

// --- Stop requests -------------------------------------------------------------------------

ScanStopRegistry::Registration::Registration(ScanStopRegistry& registry,
                                             std::shared_ptr<std::atomic<bool>> flag)
    : registry_(&registry), flag_(std::move(flag)) {}

// Removes the flag by pointer identity, so running() counts only live scans; the registry must
// outlive every Registration, which keeps a raw pointer to it.
ScanStopRegistry::Registration::~Registration() {
  std::lock_guard lock(registry_->mu_);
  std::erase(registry_->flags_, flag_);
}

// Each scan gets its own flag, shared with the registry's list so stop_all can set it while the
// scan reads it through its Registration.
std::unique_ptr<ScanStopRegistry::Registration> ScanStopRegistry::subscribe() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    flags_.push_back(flag);
  }
  return std::make_unique<Registration>(*this, std::move(flag));
}

// The flag carries no data besides itself, so a relaxed store is used; a scan that subscribes
// afterwards gets a new false flag and is not stopped by this call.
void ScanStopRegistry::stop_all() {
  std::lock_guard lock(mu_);
  for (auto& f : flags_) f->store(true, std::memory_order_relaxed);
}

// Counts scans subscribed and not yet finished, including those still waiting for their turn on
// the pool.
std::size_t ScanStopRegistry::running() const {
  std::lock_guard lock(mu_);
  return flags_.size();
}

// Encodes the record with the describe table above and emits it under `event`; a failed emit is
// ignored.
void emit_directory_scan_progress(shell::App& app, std::string_view event,
                                  const DirectoryScanProgress& progress) {
  (void)app.emit(event, shell::raw_json(json::encode(progress)));
}

// --- The walk ------------------------------------------------------------------------------

namespace {

// Error texts sent back to the front end, one for each failure below.
constexpr std::string_view kMissing = "目录不存在";
constexpr std::string_view kNotDirectory = "指定路径不是目录";
constexpr std::string_view kCancelled = "扫描已取消";
constexpr std::string_view kTimedOut = "目录扫描超时，请尝试扫描较小的目录";
constexpr std::string_view kNoDisk = "无法找到目录所在的磁盘";

// Done also covers a root that cannot be opened and a walk given up because the tree changed; only
// Stopped and TimedOut make a scan fail.
enum class WalkEnd { Done, Stopped, TimedOut };

// Joins with exactly one slash: "/a" and "x" give "/a/x", "/" and "x" give "/x", and an empty dir
// gives "/x".
std::string child_path(std::string_view dir, const char* name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Folder streams one walk keeps open at once; deeper walks close the shallowest and come back
// to it later, so that a deep tree never takes the descriptors the rest of the program needs.
constexpr std::size_t kOpenLevels = 32;

// One folder on the way down from the root.
struct Level {
  DIR* dir = nullptr;  // null while closed to save a descriptor
  long position = 0;   // where reading goes on once it is reopened
  dev_t dev = 0;       // which folder it is, checked when it is reopened
  ino_t ino = 0;
  std::size_t path_end = 0;  // its path is the walk's path buffer up to here
};

// The folders from the root down to the one being read, and the path of the deepest in one
// buffer that grows and shrinks by a name: memory grows with the depth by a name and a few
// words a level, never by a copy of the path per level.
class LevelStack {
 public:
  // The root path is kept as given; the names of deeper levels are appended after it.
  explicit LevelStack(std::string root) : path_(std::move(root)) {}
  // Only levels still open hold a stream; closed ones have nothing to release.
  ~LevelStack() {
    for (auto& l : levels_) {
      if (l.dir != nullptr) ::closedir(l.dir);
    }
  }
  LevelStack(const LevelStack&) = delete;
  LevelStack& operator=(const LevelStack&) = delete;

  bool empty() const { return levels_.empty(); }
  Level& top() { return levels_.back(); }
  // The view points into path_ and is valid only while the stack is not empty and until the next
  // enter or leave changes the buffer.
  std::string_view top_path() const {
    return std::string_view(path_).substr(0, levels_.back().path_end);
  }

  // Takes the open folder `fd` as the new deepest level, named `name` below the current one
  // (nothing for the root); false when it cannot be read.
  bool enter(int fd, const char* name) {
    struct stat st {};
    // fdopendir takes over fd on success; on failure fd is closed here, so the caller never has to
    // close it.
    DIR* dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    // A stream is closed before the new one is counted, keeping at most kOpenLevels open; the one
    // closed is the first open level from the root, never the new level.
    if (open_ == kOpenLevels) close_shallowest();
    if (name != nullptr) {
      // The buffer is cut back to the parent's end before the name is appended, so a sibling
      // folder's name never stays in the path.
      path_.resize(levels_.back().path_end);
      if (path_.empty() || path_.back() != '/') path_ += '/';
      path_ += name;
    }
    levels_.push_back({dir, 0, st.st_dev, st.st_ino, path_.size()});
    ++open_;
    return true;
  }

  // Leaves the deepest level, reopening its parent through ".." when the parent was closed;
  // false when the parent can no longer be found as it was (the tree changed under the walk).
  bool leave() {
    // The deepest level is always open, because a new level is pushed open and closing picks the
    // shallowest. The parent is reopened through the child's ".." before the child is closed, and
    // a parent moved or replaced meanwhile fails the dev and inode check.
    Level done = levels_.back();
    levels_.pop_back();
    bool found = true;
    if (!levels_.empty() && levels_.back().dir == nullptr) found = reopen(levels_.back(), done.dir);
    ::closedir(done.dir);
    --open_;
    if (!levels_.empty()) path_.resize(levels_.back().path_end);
    return found;
  }

 private:
  // telldir saves where reading stopped, so reopen can seek back and go on after the entry last
  // read.
  void close_shallowest() {
    for (auto& l : levels_) {
      if (l.dir == nullptr) continue;
      l.position = ::telldir(l.dir);
      ::closedir(l.dir);
      l.dir = nullptr;
      --open_;
      return;
    }
  }

  // Reaches the parent as ".." of the child being left, not by its path, and accepts it only when
  // its device and inode match those saved on entry.
  bool reopen(Level& level, DIR* child) {
    const int fd = ::openat(::dirfd(child), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    DIR* dir = nullptr;
    if (::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino)
      dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    ::seekdir(dir, level.position);
    level.dir = dir;
    ++open_;
    return true;
  }

  std::vector<Level> levels_;
  std::string path_;
  std::size_t open_ = 0;
};

// Depth first, each folder opened relative to its parent without following links. `check`
// runs at every entry and may end the walk; `on_file` gets each plain file (its folder's
// descriptor and path, its name and, when already read, its metadata). Unreadable folders
// and entries are passed over.
template <class Check, class OnFile>
WalkEnd walk(const std::string& root, Check&& check, OnFile&& on_file) {
  // Opened without O_NOFOLLOW, so a root given as a link to a folder is walked; links below it are
  // never followed.
  LevelStack levels(root);
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An unopenable root walks nothing and counts as done, so the scan reports zero files and zero
  // bytes.
  if (root_fd < 0 || !levels.enter(root_fd, nullptr)) return WalkEnd::Done;

  while (!levels.empty()) {
    DIR* dir = levels.top().dir;
    // A null entry ends the folder, whether at its end or on a read error, and the walk steps back
    // to the parent.
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // When the parent cannot be found as it was, the rest of the tree is given up and the walk
      // still reports Done with what it has seen.
      if (!levels.leave()) return WalkEnd::Done;
      continue;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // Runs once for every entry after "." and "..", so a stop or timeout is noticed between any
    // two entries, even inside one huge folder.
    if (auto end = check(); end != WalkEnd::Done) return end;
    unsigned char type = e->d_type;
    struct stat st {};
    const struct stat* known = nullptr;
    // Some file systems leave d_type unknown; then fstatat, not following links, decides, and its
    // result goes to on_file so the file is not stat'ed twice. Links and special files stay
    // unknown and are skipped.
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      known = &st;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // O_NOFOLLOW keeps a link put in the folder's place after readdir from being entered; a
      // folder that fails to open is skipped.
      const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The result is ignored: on failure enter has already closed fd and the walk goes on with
      // the next entry.
      if (fd >= 0) levels.enter(fd, name);
    } else if (type == DT_REG) {
      // The parent folder's descriptor lets the callee stat the file by name without building its
      // path.
      on_file(::dirfd(dir), levels.top_path(), name, known);
    }
  }
  return WalkEnd::Done;
}

// A clock that reads earlier than start gives 0 rather than a negative count turned into a huge
// unsigned number.
std::uint64_t elapsed_ms(Clock& clock, Clock::Instant start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

}  // namespace

// Walks the folder for its total size, reporting through `sink`; `stop` is an earlier subscription
// to watch, or null to subscribe here.
AppResult<std::uint64_t> scan_directory_usage(const std::string& path, const ScanEventSink& sink,
                                              const ScanOptions& options,
                                              const ScanStopRegistry::Registration* stop) {
  // The clock and registry may come from options; without a registry the scan subscribes to a
  // local one that no other caller can stop.
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::system();
  ScanStopRegistry unshared;
  ScanStopRegistry& registry = options.registry != nullptr ? *options.registry : unshared;
  const Clock::Instant start = clock.now();
  const Clock::Instant deadline = start + options.limit;

  // A NUL byte would cut the path short in c_str, so it is refused first. lstat then stat makes a
  // missing path and a dangling link both NotFound, while a link to a folder passes because stat
  // follows it.
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 ||
      ::stat(path.c_str(), &st) != 0)
    return fail(AppError::Kind::NotFound, std::string(kMissing));
  if (!S_ISDIR(st.st_mode))
    return fail(AppError::Kind::InvalidArgument, std::string(kNotDirectory));

  // The scan's own subscription, when it made one, ends as `own` goes out of scope on every
  // return.
  std::unique_ptr<ScanStopRegistry::Registration> own;
  if (stop == nullptr) {
    own = registry.subscribe();
    stop = own.get();
  }
  DirectoryScanProgress progress;
  // The first event goes out before counting, with zero counts and a status text instead of a
  // path.
  progress.current_path = "正在统计文件数量...";
  sink(kScanProgressEvent, &progress);

  auto check = [&] {
    if (stop->stopped()) return WalkEnd::Stopped;
    if (clock.now() >= deadline) return WalkEnd::TimedOut;
    return WalkEnd::Done;
  };
  // Every early end first emits the cancelled event without payload, then fails as TimedOut, which
  // is also logged, or as Cancelled.
  auto ended = [&](WalkEnd end) -> AppResult<std::uint64_t> {
    sink(kScanCancelledEvent, nullptr);
    if (end == WalkEnd::TimedOut) {
      logging::warn(kDirectoryScannerTarget, "Directory scan timeout, automatically cancelled");
      return fail(AppError::Kind::TimedOut, std::string(kTimedOut));
    }
    return fail(AppError::Kind::Cancelled, std::string(kCancelled));
  };

  // A stop that came while the scan waited for its turn ends it before any walk.
  if (auto end = check(); end != WalkEnd::Done) return ended(end);

  std::uint64_t file_count = 0;
  // This walk only counts plain files, giving the percentage a base; the tree may change before
  // the second walk, so a percentage can pass or fall short of 100 until the final event.
  auto counted = walk(
      path, check, [&](int, std::string_view, const char*, const struct stat*) { ++file_count; });
  if (counted != WalkEnd::Done) return ended(counted);

  std::uint64_t files_processed = 0, total_size = 0;
  Clock::Instant last_event = clock.now();
  auto measure = [&](int dir_fd, std::string_view dir, const char* name, const struct stat* known) {
    struct stat file {};
    // The first walk's stat is reused when given; otherwise the file is stat'ed without following
    // links and dropped if it is no longer a plain file.
    if (known != nullptr) {
      file = *known;
    } else if (::fstatat(dir_fd, name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) {
      return;
    }
    // The sum saturates: with total_size at the maximum minus 10 and a 20-byte file, it stays at
    // the maximum instead of wrapping.
    const auto size = static_cast<std::uint64_t>(file.st_size);
    total_size = size > std::numeric_limits<std::uint64_t>::max() - total_size
                     ? std::numeric_limits<std::uint64_t>::max()
                     : total_size + size;
    ++files_processed;
    const Clock::Instant now = clock.now();
    // Files 100, 200, 300 and so on always emit; between them, a file reached more than 200 ms
    // after the last event emits too.
    if (now - last_event > std::chrono::milliseconds(200) || files_processed % 100 == 0) {
      last_event = now;
      DirectoryScanProgress p;
      // File names are raw bytes, so the path is passed through utf8_lossy_bytewise before it is
      // encoded.
      p.current_path = text::utf8_lossy_bytewise(child_path(dir, name));
      p.files_processed = files_processed;
      p.total_size = total_size;
      p.elapsed_time = elapsed_ms(clock, start);
      p.elapsed_seconds = static_cast<double>(p.elapsed_time) / 1000.0;
      // With file_count 400 and files_processed 100 this gives 25.0; a first count of zero gives 0
      // instead of dividing by zero.
      p.progress_percentage = file_count == 0 ? 0.0
                                              : static_cast<double>(files_processed) /
                                                    static_cast<double>(file_count) * 100.0;
      sink(kScanProgressEvent, &p);
    }
  };
  auto measured = walk(path, check, measure);
  if (measured != WalkEnd::Done) return ended(measured);

  // The last event always says 100, whatever the last progress percentage was.
  DirectoryScanProgress done;
  done.current_path = "扫描完成";
  done.files_processed = files_processed;
  done.total_size = total_size;
  done.elapsed_time = elapsed_ms(clock, start);
  done.elapsed_seconds = static_cast<double>(done.elapsed_time) / 1000.0;
  done.progress_percentage = 100.0;
  sink(kScanCompleteEvent, &done);
  return total_size;
}

// --- Disks ---------------------------------------------------------------------------------

namespace {

// Mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescape_mount(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure all three digits exist; a backslash without three octal digits after it
    // is copied as is. "\040" gives 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Mounts of these types are dropped from the list, so they are never chosen as a folder's disk.
bool pseudo_file_system(std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "proc",       "sysfs",   "cgroup",    "cgroup2",    "devpts",      "devtmpfs",
      "mqueue",     "debugfs", "tracefs",   "securityfs", "pstore",      "bpf",
      "configfs",   "fusectl", "hugetlbfs", "autofs",     "binfmt_misc", "efivarfs",
      "rpc_pipefs", "nsfs",    "selinuxfs", "ramfs",      "nfsd",        "fuse.portal"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

// Compares whole components: "/home" matches "/home" and "/home/a" but not "/homes"; "/" matches
// any absolute path; an empty mount point matches nothing.
bool path_has_prefix(std::string_view path, std::string_view mount) {
  if (mount.empty()) return false;
  if (mount == "/") return !path.empty() && path.front() == '/';
  if (path.size() < mount.size() || path.compare(0, mount.size(), mount) != 0) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

// Splits each line on runs of spaces. Lines with fewer than seven fields, or with no "-" followed
// by a type, are skipped; empty text gives an empty list.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;

    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, ...
    if (fields.size() < 7) continue;
    // The search starts at the seventh field because the optional fields before "-" vary in
    // number.
    auto sep = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (sep == fields.end() || sep + 1 == fields.end()) continue;
    const std::string_view type = *(sep + 1);
    if (pseudo_file_system(type)) continue;
    // Only the mount point, the fifth field and unescaped, and the type are kept.
    out.push_back({unescape_mount(fields[4]), std::string(type)});
  }
  return out;
}

// Returns the index of the longest mount point containing the path, or nothing when none does.
std::optional<std::size_t> find_mount(std::string_view real_path,
                                      const std::vector<MountEntry>& mounts) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!path_has_prefix(real_path, mounts[i].mount_point)) continue;
    // With >=, among mount points of equal length the one later in the list wins.
    if (!best || mounts[i].mount_point.size() >= mounts[*best].mount_point.size()) best = i;
  }
  return best;
}

AppResult<DirectoryUsageInfo> describe_usage(const std::string& path, std::uint64_t total_size,
                                             const std::string& mountinfo_path) {
  auto no_disk = [] { return fail(AppError::Kind::NotFound, std::string(kNoDisk)); };
  // The mount table is matched against the resolved real path; realpath allocates it with malloc,
  // hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return no_disk();
  std::ifstream in(mountinfo_path);
  if (!in) return no_disk();
  std::stringstream text;
  text << in.rdbuf();
  const auto mounts = parse_mountinfo(text.str());
  auto found = find_mount(real.get(), mounts);
  if (!found) return no_disk();
  const std::string& mount = mounts[*found].mount_point;
  struct statvfs vfs {};
  if (::statvfs(mount.c_str(), &vfs) != 0) return no_disk();

  DirectoryUsageInfo info;
  info.path = path;
  info.total_size = total_size;
  info.disk_mount_point = mount;
  // Block counts are in units of f_frsize. With 1000 blocks, 300 available and 4096-byte units,
  // the total is 4096000 bytes and used is 700 * 4096 = 2867200, so blocks kept back from f_bavail
  // count as used.
  info.disk_total_space = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  info.disk_used_space = available > info.disk_total_space ? 0 : info.disk_total_space - available;
  // A file system reporting zero size leaves both percentages at their defaults instead of
  // dividing by zero.
  if (info.disk_total_space > 0) {
    const auto total = static_cast<double>(info.disk_total_space);
    info.disk_usage_percentage = static_cast<double>(info.disk_used_space) / total * 100.0;
    info.usage_percentage = static_cast<double>(total_size) / total * 100.0;
  }
  return info;
}

// Sets every scan's flag first, so running scans see the stop at their next entry, then stops the
// registry's pool.
void stop_directory_scans(ScanStopRegistry& registry) {
  registry.stop_all();
  registry.pool().stop();
}

Awaitable<AppResult<DirectoryUsageInfo>> directory_usage_with_progress(std::string path,
                                                                       ScanEventSink sink,
                                                                       ScanOptions options) {
  ScanStopRegistry unshared;
  ScanStopRegistry& registry = options.registry != nullptr ? *options.registry : unshared;
  // A pool from options takes precedence over the registry's own.
  LimitedPool& pool = options.pool != nullptr ? *options.pool : registry.pool();
  // Subscribed now, not when its turn comes: a stop request reaches the scans still waiting.
  auto stop = registry.subscribe();
  // The lambda takes everything by reference; path, sink, options and stop live in the coroutine
  // frame across the await.
  auto total = co_await blocking_on(
      pool, [&] { return scan_directory_usage(path, sink, options, stop.get()); });
  if (!total) co_return Err(std::move(total).error());
  const std::uint64_t size = *total;
  // The mount lookup reads a file and calls statvfs, so it goes through blocking too rather than
  // running inline in the coroutine.
  co_return co_await blocking([&] { return describe_usage(path, size, options.mountinfo_path); });
}

namespace {

// Connects a scan to the front end: progress and completion become app events, a stop or timeout
// becomes the cancelled event with a null payload, and a failure comes back as its text.
Awaitable<CommandResult> get_directory_usage_info_with_progress(std::string path,
                                                                const CommandContext& ctx) {
  shell::App* app = &ctx.app();
  ScanEventSink sink = [app](std::string_view event, const DirectoryScanProgress* payload) {
    if (payload != nullptr) {
      emit_directory_scan_progress(*app, event, *payload);
    } else {
      (void)app->emit(event, nullptr);
    }
  };
  ScanOptions options;  // named: a brace-built temporary in co_await is destroyed twice
  options.registry = &ctx.services().get<ScanStopRegistry>();
  auto info =
      co_await directory_usage_with_progress(std::move(path), std::move(sink), std::move(options));
  if (!info) co_return Err(info.error().text());
  co_return shell::raw_json(json::encode(*info));
}

// Stops every scan in the shared registry, including those still waiting for the pool, but leaves
// the pool itself running, unlike stop_directory_scans.
CommandResult cancel_directory_scan(CommandContext& ctx) {
  ctx.services().get<ScanStopRegistry>().stop_all();
  return nlohmann::json(nullptr);
}

}  // namespace

// The scan is added as async, so the walk runs on the scan pool instead of inside the command
// call; the cancel command is sync and answers null at once.
void register_directory_scanner_commands(CommandRegistry& registry) {
  registry.add_async<&get_directory_usage_info_with_progress>(
      command_name::get_directory_usage_info_with_progress, arg<std::string, "directoryPath">);
  registry.add_sync(command_name::cancel_directory_scan, &cancel_directory_scan);
}

}  // namespace zephyn::desktops
