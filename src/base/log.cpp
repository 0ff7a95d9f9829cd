#include "base/log.h"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/batched_writer.h"
#include "base/log_file_sink.h"
#include "base/log_line.h"

namespace zephyn::logging {

using line::append_record;
using line::append_text;
using line::may_have_controls;
using line::stamp_for;

namespace {

constexpr std::array<TargetLimit, 14> kTargetLimits{{
    {kAppTarget, Level::Debug},
    // WebSocket frame texts carry chat content and credentials: never below Info.
    {"zephyn_app_lib::websocket::frames", Level::Info},
    {"zephyn_shell", Level::Warn},
    {"zephyn_shell::manager", Level::Warn},
    {"zephyn_shell::event", Level::Warn},
    {"zephyn_shell::plugin", Level::Warn},
    {"zephyn_shell::ipc", Level::Warn},
    {"zephyn_shell::window", Level::Warn},
    {"zephyn_shell::webview", Level::Warn},
    {"zephyn_db", Level::Warn},
    {"zephyn_db::query", Level::Warn},
    {"zephyn_db::pool", Level::Warn},
    {"zephyn_orm", Level::Warn},
    {"zephyn_trace", Level::Warn},
}};

// The webview hook in its two forms: a record at a time, and a held run at once.
struct WebviewHook {
  WebviewSink one;
  WebviewBatchSink batch;
};

struct State {
  std::mutex mu;  // guards the handles below, never held while writing
  bool console_to_stderr = false;
  bool console_enabled = true;
  bool console_batched = false;
  std::shared_ptr<const WebviewHook> webview;
  std::shared_ptr<SizeCappedFileSink> file;
  std::shared_ptr<const TimeSource> time;
};

// Never destroyed: records logged from other static destructors must still find it.
State& state() {
  static State* s = new State;
  return *s;
}

thread_local bool in_webview_sink = false;

// The console's batched writers, one per stream, made when first used and never destroyed:
// records logged during static destruction still find them. At exit what they hold is written
// out, and from then on lines are written directly.
std::atomic<bool> g_console_direct{false};
BatchedWriter& console_writer(bool to_stderr) {
  static BatchedWriter* const out = new BatchedWriter(STDOUT_FILENO);
  static BatchedWriter* const err = new BatchedWriter(STDERR_FILENO);
  static const bool flushed_at_exit = [] {
    return std::atexit([] {
             flush_console();
             g_console_direct.store(true);
           }) == 0;
  }();
  (void)flushed_at_exit;
  return to_stderr ? *err : *out;
}

}  // namespace

std::span<const TargetLimit> target_limits() { return kTargetLimits; }

Level limit_for(std::string_view target) {
  std::string_view t = target;
  for (;;) {
    for (const auto& entry : kTargetLimits) {
      if (entry.target == t) return entry.limit;
    }
    const auto cut = t.rfind("::");
    if (cut == std::string_view::npos) return kGlobalLimit;
    t = t.substr(0, cut);
  }
}

bool enabled(std::string_view target, Level level) { return level <= limit_for(target); }

namespace {

// The outputs a record goes to, as they are set when it is logged.
struct Outputs {
  std::FILE* console = nullptr;
  bool batched = false;
  std::shared_ptr<const WebviewHook> webview;
  std::shared_ptr<SizeCappedFileSink> file;
  std::shared_ptr<const TimeSource> time;
};

Outputs current_outputs() {
  auto& s = state();
  Outputs out;
  std::lock_guard lock(s.mu);
  if (s.console_enabled) out.console = s.console_to_stderr ? stderr : stdout;
  out.batched = s.console_batched && !g_console_direct.load();
  if (!in_webview_sink) out.webview = s.webview;
  out.file = s.file;
  out.time = s.time;
  return out;
}

std::chrono::system_clock::time_point now_by(const Outputs& out) {
  return out.time ? (*out.time)() : std::chrono::system_clock::now();
}

// Hands the webview hook one record; a failing hook must not take the other outputs or the
// caller down with it.
void to_webview(const WebviewSink& sink, std::string_view bare, Level level) {
  in_webview_sink = true;
  try {
    sink(bare, level);
  } catch (...) {
  }
  in_webview_sink = false;
}

// Hands the webview hook's batch form a held run.
void to_webview(const WebviewBatchSink& sink, std::span<const WebviewRecord> records) {
  in_webview_sink = true;
  try {
    sink(records);
  } catch (...) {
  }
  in_webview_sink = false;
}

// What a HeldRecords scope holds on this thread: the lines back to back, each with its line
// break, and where each ends. The buffers keep their room from one scope to the next.
struct Holding {
  int depth = 0;
  bool have_outputs = false;
  Outputs outputs;
  std::string text;
  std::vector<HeldLine> lines;
  std::vector<WebviewRecord> records;  // the held run as the hook's batch form takes it
};
thread_local Holding t_holding;

void hand_over_held() {
  auto& h = t_holding;
  if (h.lines.empty()) {
    h.outputs = {};
    h.have_outputs = false;
    return;
  }
  // Taken out first: a hook that logs, or holds records of its own, starts from empty buffers.
  Outputs out = std::move(h.outputs);
  h.outputs = {};
  h.have_outputs = false;
  std::string text;
  std::vector<HeldLine> lines;
  text.swap(h.text);
  lines.swap(h.lines);
  const std::string_view all(text);
  if (out.console && out.batched) {
    console_writer(out.console == stderr).write_line_soon(all.substr(0, all.size() - 1));
  } else if (out.console) {
    std::fwrite(all.data(), 1, all.size(), out.console);
    std::fflush(out.console);
  }
  if (out.webview && (out.webview->batch || out.webview->one)) {
    std::vector<WebviewRecord> records;
    records.swap(h.records);
    records.reserve(lines.size());
    std::size_t begin = 0;
    for (const auto& line : lines) {
      records.push_back({all.substr(begin, line.end - 1 - begin), line.level});
      begin = line.end;
    }
    if (out.webview->batch) {
      to_webview(out.webview->batch, records);
    } else {
      for (const auto& r : records) to_webview(out.webview->one, r.message, r.level);
    }
    records.clear();
    if (h.records.capacity() < records.capacity()) h.records.swap(records);
  }
  if (out.file) out.file->write_records(all, lines);
  text.clear();
  lines.clear();
  if (h.text.capacity() < text.capacity()) h.text.swap(text);
  if (h.lines.capacity() < lines.capacity()) h.lines.swap(lines);
}

}  // namespace

HeldRecords::HeldRecords() { ++t_holding.depth; }

HeldRecords::~HeldRecords() {
  --t_holding.depth;
  hand_over_held();
}

void log(std::string_view target, Level level, std::string_view raw_message) {
  if (!enabled(target, level)) return;
  // Text from outside reaches the log as one line that cannot drive the terminal.
  std::string escaped_target, escaped_message;
  if (may_have_controls(target)) target = escaped_target = escape_controls(target);
  std::string_view message = raw_message;
  if (may_have_controls(message)) message = escaped_message = escape_controls(message);
  if (t_holding.depth > 0 && !in_webview_sink) {
    auto& h = t_holding;
    if (!h.have_outputs) {
      h.outputs = current_outputs();
      h.have_outputs = true;
    }
    append_text(h.text, stamp_for(now_by(h.outputs)));
    append_record(h.text, level, target, message);
    h.text.push_back('\n');
    h.lines.push_back(HeldLine{h.text.size(), level});
    return;
  }
  const Outputs out = current_outputs();
  // Formatted once, on the stack for all but the longest records: every output takes the same
  // line.
  fmt::basic_memory_buffer<char, 1024> line;
  append_text(line, stamp_for(now_by(out)));
  append_record(line, level, target, message);
  line.push_back('\n');
  const std::string_view text(line.data(), line.size());
  const std::string_view bare = text.substr(0, text.size() - 1);
  if (out.console && out.batched) {
    console_writer(out.console == stderr).write_line_soon(bare);
  } else if (out.console) {
    std::fwrite(text.data(), 1, text.size(), out.console);
    std::fflush(out.console);
  }
  if (out.webview && out.webview->one) to_webview(out.webview->one, bare, level);
  if (out.file) {
    try {
      out.file->write_record(text, level <= Level::Warn);
    } catch (const spdlog::spdlog_ex&) {
      // A full disk or a vanished directory loses this record only.
    }
  }
}

Result<void, std::string> init_logging(const std::filesystem::path& log_dir) {
  std::error_code ec;
  // The folders above are the application's; the log folder itself is the user's alone, and
  // is tightened when an earlier version left it open to others.
  if (log_dir.has_parent_path()) std::filesystem::create_directories(log_dir.parent_path(), ec);
  if (!ec && ::mkdir(log_dir.c_str(), 0700) != 0 && errno != EEXIST)
    ec = std::error_code(errno, std::generic_category());
  if (!ec) {
    const int fd = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
  }
  if (ec)
    return Err(fmt::format("cannot create log directory {}: {}", log_dir.string(), ec.message()));
  std::shared_ptr<SizeCappedFileSink> sink;
  try {
    sink = std::make_shared<SizeCappedFileSink>(log_dir / std::string(kLogFileName), kLogFileLimit);
  } catch (const spdlog::spdlog_ex& e) {
    return Err(std::string(e.what()));
  }
  sink->set_formatter(line::make_line_formatter());
  // The state outlives static destruction, so what the file holds back is written at exit.
  static const bool flushed_at_exit = [] { return std::atexit([] { flush_log_file(); }) == 0; }();
  (void)flushed_at_exit;
  auto& s = state();
  std::shared_ptr<SizeCappedFileSink> previous;
  {
    std::lock_guard lock(s.mu);
    previous = std::move(s.file);
    s.file = std::move(sink);
  }
  return {};  // the previous file, if any, is written out and closed outside the lock
}

void close_log_file() {
  auto& s = state();
  std::shared_ptr<SizeCappedFileSink> file;
  {
    std::lock_guard lock(s.mu);
    file = std::move(s.file);
  }
}

void flush_log_file() {
  auto& s = state();
  std::shared_ptr<SizeCappedFileSink> file;
  {
    std::lock_guard lock(s.mu);
    file = s.file;
  }
  if (!file) return;
  try {
    file->flush();
  } catch (const spdlog::spdlog_ex&) {
    // As for a record written at once: what was held is lost, logging goes on.
  }
}

void set_webview_sink(WebviewSink sink, WebviewBatchSink batch) {
  auto& s = state();
  auto held =
      sink || batch
          ? std::make_shared<const WebviewHook>(WebviewHook{std::move(sink), std::move(batch)})
          : nullptr;
  std::lock_guard lock(s.mu);
  s.webview = std::move(held);
}

void set_console_to_stderr(bool to_stderr) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.console_to_stderr = to_stderr;
}

void set_console_enabled(bool enabled) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.console_enabled = enabled;
}

std::FILE* console_file() {
  auto& s = state();
  bool to_stderr = false;
  {
    std::lock_guard lock(s.mu);
    to_stderr = s.console_to_stderr;
  }
  // What the caller prints comes after the lines logged before it.
  flush_console();
  return to_stderr ? stderr : stdout;
}

void set_console_batched(bool batched) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.console_batched = batched;
}

void flush_console() {
  console_writer(false).flush();
  console_writer(true).flush();
}

void set_time_source(TimeSource source) {
  auto& s = state();
  auto held = source ? std::make_shared<const TimeSource>(std::move(source)) : nullptr;
  std::lock_guard lock(s.mu);
  s.time = std::move(held);
}

}  // namespace zephyn::logging
