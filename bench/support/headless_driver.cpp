/*
 * Starts the program in a private temporary root with its settings files and a fixed environment,
 * then talks to it over three pipes. request() builds numbered command lines, write() sends them,
 * and two reader threads turn the output into state shared under mu_: read_stdout fills expected
 * replies and counters, read_stderr feeds only the error counters. Waiters on cv_ (wait_reply,
 * wait_count, the destructor) are woken after each read and once more when standard output ends,
 * which sets out_closed_. A reply is kept only when expect() registered its id before the line
 * arrived.
 */
#include "support/headless_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zephyn::bench {

namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders and replaces the whole file.
void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The id of a reply line, if the line is one: {"id":<digits>,"ok":...} or, for a failed
// command, {"error":"...","id":<digits>} (keys in byte order).
std::optional<std::uint64_t> reply_id(std::string_view line) {
  // The replies are matched by their leading bytes rather than parsed, so this relies on the key
  // order described above.
  constexpr std::string_view kPrefix = "{\"id\":";
  constexpr std::string_view kErrorPrefix = "{\"error\":\"";
  constexpr std::string_view kErrorId = "\",\"id\":";
  std::size_t at = 0;
  char after = ',';
  if (line.substr(0, kPrefix.size()) == kPrefix) {
    at = kPrefix.size();
  } else if (line.substr(0, kErrorPrefix.size()) == kErrorPrefix && line.ends_with('}')) {
    // The id is searched from the end, because the error text before it may itself contain the id
    // key. For {"error":"x","id":7} the id starts right after "\",\"id\":" and must be followed by
    // '}'.
    const auto id_at = line.rfind(kErrorId);
    if (id_at == std::string_view::npos) return std::nullopt;
    at = id_at + kErrorId.size();
    after = '}';
  } else {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  const char* first = line.data() + at;
  const char* last = line.data() + line.size();
  auto [end, ec] = std::from_chars(first, last, id);
  // Rejects a line with no digits, digits that run to the end of the line, or a wrong next
  // character. For {"id":42,"ok":true} the digits stop at ',' and 42 is returned.
  if (ec != std::errc() || end == first || end == last || *end != after) return std::nullopt;
  return id;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

HeadlessDriver::HeadlessDriver(Options options) : dir_("zephyn-bench") {
  const fs::path root = dir_.path();
  write_file(root / "resources/configuration/base.yaml", "active_config: test\n");
  write_file(root / "resources/configuration/test.yaml", options.settings);

  // The fixed entries point every home, data, cache and config folder into the temporary root, so
  // runs do not share state. Extra entries from the options follow them.
  std::vector<std::string> env{"HOME=" + (root / "home").string(),
                               "XDG_DATA_HOME=" + (root / "data").string(),
                               "XDG_CACHE_HOME=" + (root / "cache").string(),
                               "XDG_CONFIG_HOME=" + (root / "config").string(),
                               "ZEPHYN_RESOURCE_DIR=" + (root / "resources").string(),
                               "ZEPHYN_IM_BASIC_AUTH=id:secret",
                               "LANG=C",
                               "PATH=/usr/local/bin:/usr/bin:/bin"};
  env.insert(env.end(), options.env.begin(), options.env.end());

  // O_CLOEXEC keeps the parent's ends of the pipes out of the child; dup2 in the spawn actions
  // gives the child its own copies on 0, 1 and 2 without that flag.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with the temporary root as its working folder.
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  // ZEPHYN_BENCH_WRAP puts a profiler in front of the program ("valgrind --tool=callgrind").
  std::vector<std::string> argv_text;
  if (const char* wrap = std::getenv("ZEPHYN_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) argv_text.push_back(w);
  }
  // ZEPHYN_BENCH_PROGRAM runs another build of the program (an earlier one, to compare).
  const char* other = std::getenv("ZEPHYN_BENCH_PROGRAM");
  // An empty ZEPHYN_BENCH_PROGRAM counts as unset.
  const std::string program = other && *other && !options.ignore_bench_program
                                  ? std::string(other)
                                  : options.program.string();
  argv_text.push_back(program);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here in the parent, so the reader threads see end of output
  // once the child's copies close.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // On a failed spawn, the parent's ends are closed before throwing, since no destructor runs for
  // a constructor that throws.
  if (rc != 0) {
    ::close(in_fd_);
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  // The counter is registered before the reader threads start, so the ready event cannot go by
  // unseen.
  auto ready = count_lines("\"event\":\"app-state-ready\"");
  out_thread_ = std::thread([this] { read_stdout(); });
  err_thread_ = std::thread([this] { read_stderr(); });
  if (!wait_count(*ready, 1)) throw std::runtime_error(program + " never got ready");
}

HeadlessDriver::~HeadlessDriver() {
  // Unpauses the reader first; a paused reader would never drain the pipe or see its end.
  pause_output(false);
  // Closing standard input is what asks the program to finish.
  if (in_fd_ >= 0) ::close(in_fd_);
  int status = 0;
  bool gone = false;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  // Polls every 100 ms for up to 30 s, waking early when standard output closes, until waitpid
  // reaps the child; after that it is killed.
  while (!gone && Clock::now() < give_up) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return out_closed_; });
    lock.unlock();
    gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // The threads are joined only after the child is gone, and the read ends are closed after the
  // joins.
  out_thread_.join();
  err_thread_.join();
  ::close(out_fd_);
  ::close(err_fd_);
}

fs::path HeadlessDriver::data_dir() const { return dir_.path() / "data/com.zephyn.pc"; }

// Retries on EINTR and after partial writes; a zero or failed write throws.
void HeadlessDriver::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the program stopped reading");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string HeadlessDriver::request(std::string_view cmd, std::string_view args_json,
                                    std::string_view window, std::uint64_t& id) {
  // fetch_add on an atomic starting at 1 gives each request a distinct id, even across threads.
  id = next_id_.fetch_add(1);
  std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json_string(cmd) +
                     ",\"args\":" + std::string(args_json) + ",\"window\":" + json_string(window) +
                     "}\n";
  return line;
}

HeadlessDriver::NoOpPair HeadlessDriver::send_noop_and_log(const std::string& marker) {
  NoOpPair pair;
  // The stderr counter exists before anything is written, so the marker line is counted however
  // soon it arrives.
  pair.logged = count_error_lines(marker);
  std::string lines = request("is_app_state_ready", "{}", "login", pair.noop);
  std::uint64_t log = 0;
  lines += request("plugin:log|log", R"({"level":5,"message":)" + json_string(marker) + "}",
                   "login", log);
  // The no-op's reply is registered before the write; the log request's reply is not kept, only
  // counted.
  expect(pair.noop);
  pair.sent = Clock::now();
  // Both lines go out in a single write, timed just before it.
  write(lines);
  return pair;
}

HeadlessDriver::Reply HeadlessDriver::call(std::string_view cmd, std::string_view args_json,
                                           std::string_view window) {
  std::uint64_t id = 0;
  std::string line = request(cmd, args_json, window, id);
  expect(id);
  write(line);
  return wait_reply(id);
}

void HeadlessDriver::expect(std::uint64_t id) {
  std::lock_guard lock(mu_);
  replies_.emplace(id, std::nullopt);
}

HeadlessDriver::Reply HeadlessDriver::wait_reply(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto arrived = [&] {
    auto it = replies_.find(id);
    return it != replies_.end() && it->second.has_value();
  };
  // Throws when the deadline passes, or when output ended without this reply.
  if (!cv_.wait_for(lock, kDeadline, [&] { return arrived() || out_closed_; }) || !arrived())
    throw std::runtime_error("no reply to request " + std::to_string(id));
  // The entry is removed, so each expected reply can be taken only once.
  Reply r = std::move(*replies_[id]);
  replies_.erase(id);
  return r;
}

std::shared_ptr<HeadlessDriver::Counter> HeadlessDriver::count_lines(std::string needle) {
  auto counter = std::shared_ptr<Counter>(new Counter(std::move(needle)));
  std::lock_guard lock(mu_);
  counters_.push_back(counter);
  return counter;
}

std::shared_ptr<HeadlessDriver::Counter> HeadlessDriver::count_replies() {
  auto counter = std::shared_ptr<Counter>(new Counter({}));
  // The empty needle is never searched; replies_ makes take_line count reply lines instead.
  counter->replies_ = true;
  std::lock_guard lock(mu_);
  counters_.push_back(counter);
  return counter;
}

bool HeadlessDriver::wait_count(const Counter& counter, std::uint64_t n,
                                std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // The final check separates a reached count from a wake-up caused by the end of output.
  return cv_.wait_for(lock, deadline, [&] { return counter.value() >= n || out_closed_; }) &&
         counter.value() >= n;
}

void HeadlessDriver::take_line(std::string_view line, Clock::time_point first_byte,
                               Clock::time_point last_byte,
                               const std::vector<std::shared_ptr<Counter>>& counters) {
  // Unexpected reply lines are not stored but still count for reply counters.
  const auto id = reply_id(line);
  if (id) {
    std::lock_guard lock(mu_);
    if (auto it = replies_.find(*id); it != replies_.end())
      it->second = Reply{std::string(line), first_byte, last_byte};
  }
  for (const auto& c : counters) {
    if (c->replies_ ? id.has_value() : line.find(c->needle_) != std::string_view::npos)
      c->count_.fetch_add(1, std::memory_order_release);
  }
}

// first_byte is the time of the read that brought a line's first bytes; a line split across reads
// keeps that time in pending_since.
void HeadlessDriver::read_stdout() {
  std::string pending;
  Clock::time_point pending_since{};
  std::vector<char> buf(1 << 20);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // While paused this thread waits here instead of reading, so the pipe fills up.
      cv_.wait(lock, [&] { return !paused_; });
    }
    const ssize_t n = ::read(out_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Counter>> counters;
    {
      std::lock_guard lock(mu_);
      // Counters are copied once per read; one made during this read misses the lines of this
      // chunk.
      counters = counters_;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.empty()) pending_since = now;
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        take_line(chunk.substr(0, nl), now, now, counters);
      } else {
        pending.append(chunk.substr(0, nl));
        take_line(pending, pending_since, now, counters);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // One wake-up per read: the waiters look at the counts themselves.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  out_closed_ = true;
  cv_.notify_all();
}

void HeadlessDriver::read_stderr() {
  char buf[65536];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<std::shared_ptr<Counter>> counters;
    {
      std::lock_guard lock(mu_);
      counters = error_counters_;
    }
    // With no error counters the bytes are read and dropped, which keeps the child's writes to
    // standard error from blocking.
    if (counters.empty()) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string_view line(pending.data() + at, nl - at);
      for (const auto& c : counters) {
        if (line.find(c->needle_) != std::string_view::npos)
          c->count_.fetch_add(1, std::memory_order_release);
      }
    }
    // Only the unfinished tail after the last line break is kept for the next read.
    pending.erase(0, at);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

std::shared_ptr<HeadlessDriver::Counter> HeadlessDriver::count_error_lines(std::string needle) {
  auto c = std::shared_ptr<Counter>(new Counter(std::move(needle)));
  std::lock_guard lock(mu_);
  error_counters_.push_back(c);
  return c;
}

bool HeadlessDriver::wait_output_full(std::chrono::milliseconds deadline) {
  // Compares the queued byte count with the pipe's capacity, polling every 5 ms. Within 4096 bytes
  // counts as full: with a 65536-byte pipe, 61440 queued bytes return true.
  const int size = ::fcntl(out_fd_, F_GETPIPE_SZ);
  const auto until = Clock::now() + deadline;
  for (int queued = 0; Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (::ioctl(out_fd_, FIONREAD, &queued) == 0 && size > 0 && queued >= size - 4096) return true;
  }
  return false;
}

void HeadlessDriver::pause_output(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  // The wake-up lets a paused reader resume.
  cv_.notify_all();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  // Picks index size/2 of a copy: for {4, 1, 3, 2} that is index 2, giving 3.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The value is in kB: "VmRSS:   204800 kB" gives 204800 / 1024 = 200.0.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

}  // namespace zephyn::bench
