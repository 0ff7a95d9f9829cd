#include "base/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/batched_writer.h"
#include "base/log_file_sink.h"

namespace zephyn::logging {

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

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

// Appends `value` as exactly `width` decimal digits (zero-padded), or all its digits when
// it has more.
template <class Out>
void append_padded(Out& out, int value, int width) {
  char digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 11);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

template <class Out>
void append_text(Out& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// The "[date][time]" part of a line.
template <class Out>
void append_stamp(Out& out, const LocalTime& time) {
  out.push_back('[');
  append_padded(out, time.year, 4);
  out.push_back('-');
  append_padded(out, time.month, 2);
  out.push_back('-');
  append_padded(out, time.day, 2);
  append_text(out, "][");
  append_padded(out, time.hour, 2);
  out.push_back(':');
  append_padded(out, time.minute, 2);
  out.push_back(':');
  append_padded(out, time.second, 2);
  out.push_back(']');
}

// The rest of the line after the stamp: "[coloured level][target] message".
template <class Out>
void append_record(Out& out, Level level, std::string_view target, std::string_view message) {
  std::string_view colour = "37";
  switch (level) {
    case Level::Error:
      colour = "31";
      break;
    case Level::Warn:
      colour = "33";
      break;
    case Level::Info:
      colour = "32";
      break;
    case Level::Debug:
    case Level::Trace:
      break;
  }
  append_text(out, "[\x1b[");
  append_text(out, colour);
  out.push_back('m');
  append_text(out, level_name(level));
  append_text(out, "\x1b[0m][");
  append_text(out, target);
  append_text(out, "] ");
  append_text(out, message);
}

// The line every output shows, appended by hand: it is written for every record, and a
// general formatter costs more than the rest of a record's path.
template <class Out>
void append_line(Out& out, const LocalTime& time, Level level, std::string_view target,
                 std::string_view message) {
  append_stamp(out, time);
  append_record(out, level, target, message);
}

// A fixed buffer the stamp is appended to; the longest stamp (an 11-digit year) fits.
struct StampText {
  char data[48];
  std::size_t size = 0;
  void push_back(char c) { data[size++] = c; }
  void append(const char* first, const char* last) {
    while (first != last) data[size++] = *first++;
  }
  std::string_view view() const { return {data, size}; }
};

// The stamp of the second last logged on this thread. Local time (a time-zone lookup under
// glibc's lock) is worked out once a second per thread instead of once per record; it is
// worked out afresh whenever the second changes, so an offset change (daylight saving) shows
// from its first second.
struct StampCache {
  bool valid = false;
  std::time_t secs = 0;
  StampText text;
};
thread_local StampCache t_stamp;

std::string_view stamp_for(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (!t_stamp.valid || t_stamp.secs != secs) {
    t_stamp.text.size = 0;
    append_stamp(t_stamp.text, to_local_time(t));
    t_stamp.secs = secs;
    t_stamp.valid = true;
  }
  return t_stamp.text.view();
}

// Formats every sink's records as our line: the target travels as the logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(dest, to_local_time(msg.time), from_spdlog(msg.level),
                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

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

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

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

LocalTime to_local_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string format_line(const LocalTime& time, Level level, std::string_view target,
                        std::string_view message) {
  std::string out;
  out.reserve(48 + target.size() + message.size());
  append_line(out, time, level, target, message);
  return out;
}

namespace {

// Whether `text` may hold a control escape_controls() rewrites (a quick look: any byte that
// could begin or be part of one). Every byte is looked at without an early exit, which lets the
// compiler test many at once: nearly every record has none.
bool may_have_controls(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned found = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned c = p[i];
    found |= static_cast<unsigned>(c < 0x20 && c != '\t') | static_cast<unsigned>(c == 0x7f) |
             static_cast<unsigned>(c - 0x80u < 0x20u);
  }
  return found != 0;
}

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t utf8_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = at(0);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (at(i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text.substr(i));
    if (n == 1) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i += 1;
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: the C1 controls.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Not UTF-8: kept as it is, except a byte a terminal in an 8-bit mode takes as C1.
      if (c >= 0x80 && c <= 0x9f)
        out += fmt::format("\\x{:02x}", c);
      else
        out.push_back(static_cast<char>(c));
      i += 1;
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  if (!may_have_controls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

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
  sink->set_formatter(std::make_unique<LineFormatter>());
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
