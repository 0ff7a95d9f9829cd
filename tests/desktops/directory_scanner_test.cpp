// The directory scanner on generated trees: its events as exact text, what counts as a file,
// stop requests, the time limit on a driven clock, and finding the disk in mountinfo texts.
#include "desktops/directory_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/async_test.h"
#include "support/file_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zephyn::desktops {
namespace {

namespace fs = std::filesystem;

// Every event of a scan as "name payload", payloads written as the page receives them.
class Events {
 public:
  ScanEventSink sink() {
    return [this](std::string_view event, const DirectoryScanProgress* p) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(event) + " " + (p ? json::encode(*p) : "null"));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string progress(std::string_view path, std::uint64_t files, std::uint64_t size,
                     std::string_view percent) {
  return "directory-scan-progress {\"current_path\":\"" + std::string(path) +
         "\",\"files_processed\":" + std::to_string(files) +
         ",\"total_size\":" + std::to_string(size) +
         ",\"elapsed_time\":0,\"elapsed_seconds\":0.0,\"progress_percentage\":" +
         std::string(percent) + "}";
}
const std::string kStarted = progress("正在统计文件数量...", 0, 0, "0.0");
std::string complete(std::uint64_t files, std::uint64_t size) {
  return "directory-scan-complete {\"current_path\":\"扫描完成\",\"files_processed\":" +
         std::to_string(files) + ",\"total_size\":" + std::to_string(size) +
         ",\"elapsed_time\":0,\"elapsed_seconds\":0.0,\"progress_percentage\":100.0}";
}

class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() {
    options_.clock = &clock_;
    options_.registry = &registry_;
  }

  static void write(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
  }

  AppResult<std::uint64_t> scan(const std::string& path, Events& events) {
    return scan_directory_usage(path, events.sink(), options_);
  }

  testing::TempDir tmp_{"zephyn-scan-test"};
  fs::path root_ = tmp_.path();
  ManualClock clock_;
  ScanStopRegistry registry_;
  ScanOptions options_;
};

TEST_F(ScannerTest, EmptyDirectory) {
  Events events;
  auto r = scan(root_.string(), events);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{kStarted, complete(0, 0)}));
  EXPECT_EQ(registry_.running(), 0u);
}

TEST_F(ScannerTest, ProgressEveryHundredFiles) {
  // 250 files of 1..250 bytes in nested folders; the clock stands still, so only the count
  // rule sends progress.
  std::uint64_t expected = 0;
  for (int i = 1; i <= 250; ++i) {
    write(root_ / ("d" + std::to_string(i % 3)) / ("e" + std::to_string(i % 2)) /
              ("f" + std::to_string(i)),
          static_cast<std::size_t>(i));
    expected += static_cast<std::uint64_t>(i);
  }
  Events events;
  auto r = scan(root_.string(), events);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, expected);
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kStarted);
  EXPECT_EQ(lines[3], complete(250, expected));
  for (int i : {1, 2}) {
    auto payload = nlohmann::json::parse(lines[i].substr(lines[i].find(' ') + 1));
    EXPECT_EQ(lines[i].rfind("directory-scan-progress ", 0), 0u);
    EXPECT_EQ(payload["files_processed"], 100 * i);
    EXPECT_EQ(payload["progress_percentage"], 40.0 * i);
    const std::string path = payload["current_path"];
    EXPECT_EQ(path.rfind(root_.string() + "/d", 0), 0u) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }
}

TEST_F(ScannerTest, LinksFifosAndHardLinks) {
  const fs::path tree = root_ / "tree";
  write(tree / "a", 10);
  write(tree / "sub/b", 5);
  write(root_ / "elsewhere/c", 1000);
  write(root_ / "elsewhere/d", 1000);
  fs::create_symlink(tree / "a", tree / "link-to-file");
  fs::create_directory_symlink(root_ / "elsewhere", tree / "link-to-folder");
  fs::create_symlink(root_ / "nothing", tree / "dangling");
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(tree / "a", tree / "sub/hard");  // a second name: counted again
  fs::create_directory_symlink(tree, root_ / "tree-link");

  for (const fs::path& start : {tree, root_ / "tree-link"}) {
    SCOPED_TRACE(start);
    Events events;
    auto r = scan(start.string(), events);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 25u);
    EXPECT_EQ(events.lines().back(), complete(3, 25));
  }
}

TEST_F(ScannerTest, PathsThatCannotBeScannedSendNoEvents) {
  write(root_ / "file", 3);
  fs::create_symlink(root_ / "nothing", root_ / "dangling");
  using Kind = AppError::Kind;
  struct Case {
    std::string path;
    const char* error;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {(root_ / "missing").string(), "目录不存在", Kind::NotFound},
      {(root_ / "dangling").string(), "目录不存在", Kind::NotFound},
      {root_.string() + std::string("\0x", 2), "目录不存在", Kind::NotFound},
      {(root_ / "file").string(), "指定路径不是目录", Kind::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Events events;
    auto r = scan(c.path, events);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(events.lines().empty());
  }
}

TEST_F(ScannerTest, OneStopRequestEndsEveryRunningScan) {
  testing::make_tree(root_, {4, 5, 1});
  // A stop with no scan running reaches nobody.
  registry_.stop_all();

  // Both scans wait in their first event until the stop has been sent.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  Events events[2];
  AppResult<std::uint64_t> results[2] = {0u, 0u};
  std::vector<std::thread> scans;
  for (int i = 0; i < 2; ++i) {
    scans.emplace_back([&, i] {
      auto record = events[i].sink();
      ScanEventSink sink = [&, record](std::string_view event, const DirectoryScanProgress* p) {
        record(event, p);
        if (p && p->current_path == "正在统计文件数量...") {
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        }
      };
      results[i] = scan_directory_usage(root_.string(), sink, options_);
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 2; });
  }
  EXPECT_EQ(registry_.running(), 2u);
  registry_.stop_all();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& t : scans) t.join();

  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(results[i].ok());
    EXPECT_EQ(results[i].error().text(), "扫描已取消");
    EXPECT_EQ(results[i].error().kind(), AppError::Kind::Cancelled);
    EXPECT_EQ(events[i].lines(),
              (std::vector<std::string>{kStarted, "directory-scan-cancelled null"}));
  }

  // The next scan is untouched by the stop that came before it.
  Events after;
  auto r = scan(root_.string(), after);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 20u);
  EXPECT_EQ(after.lines().back(), complete(20, 20));
}

TEST_F(ScannerTest, TimeLimitEndsTheScanAndItsProgressDisplay) {
  testing::make_tree(root_, {2, 3, 1});
  options_.limit = std::chrono::seconds(1);
  testing::LogCapture logs;
  Events events;
  auto record = events.sink();
  ScanEventSink sink = [&](std::string_view event, const DirectoryScanProgress* p) {
    record(event, p);
    if (p && p->files_processed == 0 && event == kScanProgressEvent)
      clock_.advance(std::chrono::milliseconds(1001));
  };
  auto r = scan_directory_usage(root_.string(), sink, options_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "目录扫描超时，请尝试扫描较小的目录");
  EXPECT_EQ(r.error().kind(), AppError::Kind::TimedOut);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{kStarted, "directory-scan-cancelled null"}));
  EXPECT_EQ(logs.count(logging::Level::Warn,
                       "[zephyn_app_lib::desktops::directory_scanner] Directory scan timeout, "
                       "automatically cancelled"),
            1u);
}

// --- Deep trees ------------------------------------------------------------------------------

// Descriptors this process holds now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether `path` (longer than the system takes whole) names a plain file, followed component
// by component through descriptors.
bool names_a_file(const std::string& path) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t from = 1;
  bool found = false;
  while (fd >= 0) {
    const std::size_t slash = path.find('/', from);
    const std::string part = path.substr(from, slash == std::string::npos ? slash : slash - from);
    if (slash == std::string::npos) {
      struct stat st {};
      found = ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      break;
    }
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    from = slash + 1;
  }
  if (fd >= 0) ::close(fd);
  return found;
}

// A chain far deeper than the folders a walk keeps open, with names of 255 bytes (paths of
// 25 kB): every file is counted once, the progress paths name real files, and the walk holds a
// bounded number of descriptors however deep it goes.
TEST_F(ScannerTest, DeepChainsAreCountedWithBoundedDescriptors) {
  const fs::path chain = root_ / "chain";
  const auto totals = testing::make_chain(chain, 100, 255, 3, 7);
  const std::size_t before = open_descriptors();
  std::size_t most = before;
  std::vector<std::string> paths;
  ScanEventSink sink = [&](std::string_view event, const DirectoryScanProgress* p) {
    most = std::max(most, open_descriptors());
    if (p && event == kScanProgressEvent && p->files_processed > 0)
      paths.push_back(p->current_path);
  };
  auto r = scan_directory_usage(chain.string(), sink, options_);
  testing::remove_deep(chain);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, totals.bytes);
  EXPECT_EQ(totals.files, 300u);
  // Events after files 100, 200 and 300, some of them from deep down the chain.
  ASSERT_EQ(paths.size(), 3u);
  std::size_t longest = 0;
  for (const auto& p : paths) longest = std::max(longest, p.size());
  EXPECT_GT(longest, 4096u);
  EXPECT_LE(most - before, 34u);
}

TEST_F(ScannerTest, DeepProgressPathsNameTheFilesMeasured) {
  const fs::path chain = root_ / "chain";
  testing::make_chain(chain, 60, 200, 5);
  std::vector<std::string> paths;
  ScanEventSink sink = [&](std::string_view event, const DirectoryScanProgress* p) {
    if (p && event == kScanProgressEvent && p->files_processed > 0) {
      paths.push_back(p->current_path);
      EXPECT_TRUE(names_a_file(p->current_path)) << p->current_path.size();
    }
  };
  auto r = scan_directory_usage(chain.string(), sink, options_);
  testing::remove_deep(chain);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 300u);
  EXPECT_EQ(paths.size(), 3u);
}

// A folder moved away while the walk is far below it: coming back up, the walk finds its
// parent is no longer where it was and stops there, rather than going on in a folder outside
// the tree (whose files would add a terabyte).
TEST_F(ScannerTest, AFolderMovedOutDuringTheWalkIsNotFollowedOut) {
  const fs::path chain = root_ / "chain";
  testing::make_chain(chain, 80, 10, 0);
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < 20; ++i) {
    const int fd = ::open((outside / ("big" + std::to_string(i))).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 36), 0);
    ::close(fd);
  }
  // The deepest folder holds 100 files: the event after the 100th file comes from down there,
  // where the folders above level 47 are closed.
  std::string deepest = chain.string();
  std::string level48;
  for (int i = 0; i < 80; ++i) {
    deepest += "/" + std::string(10, 'd');
    if (i == 47) level48 = deepest;
  }
  for (int i = 0; i < 100; ++i) std::ofstream(deepest + "/f" + std::to_string(i)) << "x";
  bool moved = false;
  ScanEventSink sink = [&](std::string_view event, const DirectoryScanProgress* p) {
    if (!moved && p && event == kScanProgressEvent && p->files_processed == 100) {
      moved = ::rename(level48.c_str(), (outside / "moved").c_str()) == 0;
    }
  };
  auto r = scan_directory_usage(chain.string(), sink, options_);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 100u);
}

// --- Scans beside the other commands -----------------------------------------------------------

// Scans run on threads of their own, two at a time, while the runtime's blocking pool stays free
// for the short commands: with both scan threads held inside their scans, blocking work of the
// runtime still runs, and the other scans wait for their turn. A stop request reaches the waiting
// scans too.
TEST_F(ScannerTest, ScansWalkTwoAtATimeApartFromTheBlockingPool) {
  testing::make_tree(root_, {2, 3, 1});
  Runtime runtime(2, 2);
  std::mutex mu;
  std::condition_variable cv;
  int walking = 0, most = 0, started = 0;
  bool released = false;
  ScanEventSink sink = [&](std::string_view event, const DirectoryScanProgress* p) {
    if (!p || p->current_path != "正在统计文件数量...") return;
    std::unique_lock lock(mu);
    ++started;
    most = std::max(most, ++walking);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --walking;
  };
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  // Held scans go on whatever happens to the test, so that the runtime can stop.
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{release};
  constexpr int kScans = 6;
  std::vector<std::future<AppResult<DirectoryUsageInfo>>> scans;
  for (int i = 0; i < kScans; ++i) {
    scans.push_back(testing::start_on(
        runtime.executor(), directory_usage_with_progress(root_.string(), sink, options_)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; }));
  }
  // The runtime's blocking pool (two threads here) is not taken by the held scans.
  auto short_work = testing::start_on(runtime.executor(), blocking([] { return 42; }));
  ASSERT_EQ(short_work.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(short_work.get(), 42);

  // Every scan has asked to be told of a stop before the stop comes: one still waiting for its
  // first turn on the executor would otherwise miss it and walk to the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registry_.running() < static_cast<std::size_t>(kScans) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(registry_.running(), static_cast<std::size_t>(kScans));
  registry_.stop_all();
  release();
  for (auto& f : scans) {
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "扫描已取消");
  }
  EXPECT_EQ(started, kScans);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(registry_.running(), 0u);
  // The scan threads hand each result to the runtime: they are joined before it goes.
  registry_.pool().stop();
  runtime.stop();
}

// --- Disks -----------------------------------------------------------------------------------

TEST(MountInfoTest, FindsTheDiskByWholeComponents) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "24 22 0:22 / /sys rw shared:7 - sysfs sysfs rw\n"
      "25 24 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "26 22 0:24 / /dev/pts rw - devpts devpts rw\n"
      "30 22 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
      "31 22 0:30 / /tmp rw shared:3 - tmpfs tmpfs rw\n"
      "32 22 8:3 / /mnt/my\\040disk\\011x\\012y\\134z rw - xfs /dev/sdb1 rw\n"
      "33 22 0:40 / /var/lib/docker/overlay2/m rw - overlay overlay rw,lowerdir=/a\n"
      "34 30 8:4 / /home/shared rw - ext4 /dev/sdc1 rw\n"
      "35 30 8:5 / /home/shared rw - btrfs /dev/sdd1 rw\n"
      "malformed line\n";
  const auto mounts = parse_mountinfo(mountinfo);
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home", "/tmp", "/mnt/my disk\tx\ny\\z",
                                              "/var/lib/docker/overlay2/m", "/home/shared",
                                              "/home/shared"}));

  struct Case {
    const char* path;
    std::string mount;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/homework/a", "/", "ext4"},
      {"/home", "/home", "ext4"},
      {"/home/alice/docs", "/home", "ext4"},
      {"/home/shared/x", "/home/shared", "btrfs"},  // mounted on top: the later line
      {"/home/sharedx", "/home", "ext4"},
      {"/mnt/my disk\tx\ny\\z/files", "/mnt/my disk\tx\ny\\z", "xfs"},
      {"/mnt/my disk", "/", "ext4"},
      {"/proc/self", "/", "ext4"},
      {"/tmp/scan", "/tmp", "tmpfs"},
      {"/var/lib/docker/overlay2/m/etc", "/var/lib/docker/overlay2/m", "overlay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = find_mount(c.path, mounts);
    ASSERT_TRUE(found);
    EXPECT_EQ(mounts[*found].mount_point, c.mount);
    EXPECT_EQ(mounts[*found].fs_type, c.type);
  }
  EXPECT_FALSE(
      find_mount("/home", parse_mountinfo("30 22 8:2 / /home/a rw - ext4 /dev/sda2 rw\n")));
}

TEST_F(ScannerTest, DiskOfTheRealPath) {
  fs::create_directories(root_ / "mnt/data");
  fs::create_directory_symlink(root_ / "mnt/data", root_ / "link");
  const std::string info_file = (root_ / "mountinfo").string();
  std::ofstream(info_file) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                           << "2 1 8:2 / " << (root_ / "mnt").string()
                           << " rw - ext4 /dev/sda2 rw\n";
  // A linked path finds the disk of the folder it leads to; the reply keeps the path as sent.
  auto r = describe_usage((root_ / "link").string(), 4096, info_file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, (root_ / "link").string());
  EXPECT_EQ(r->disk_mount_point, (root_ / "mnt").string());
  EXPECT_EQ(r->total_size, 4096u);
  EXPECT_GT(r->disk_total_space, 0u);
  EXPECT_LE(r->disk_used_space, r->disk_total_space);
  EXPECT_DOUBLE_EQ(r->usage_percentage, 4096.0 / static_cast<double>(r->disk_total_space) * 100);

  std::ofstream(info_file) << "1 0 8:1 / /elsewhere rw - ext4 /dev/sda1 rw\n";
  auto none = describe_usage(root_.string(), 0, info_file);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "无法找到目录所在的磁盘");
  EXPECT_EQ(none.error().kind(), AppError::Kind::NotFound);

  DirectoryUsageInfo zero{"p", 1, "/", 0, 0, 0.0, 0.0};
  EXPECT_EQ(json::encode(zero),
            R"({"path":"p","total_size":1,"disk_mount_point":"/","disk_total_space":0,)"
            R"("disk_used_space":0,"disk_usage_percentage":0.0,"usage_percentage":0.0})");
}

}  // namespace
}  // namespace zephyn::desktops
