// The log facade: log(target, level, message). Targets are module paths such as
// "zephyn_app_lib::command::setting_command"; limits apply by nearest "::" prefix.
//
// Outputs, in order: the console (standard output, or standard error once
// redirected), the webview hook (once set), and logs.log (once init_logging ran).
// Every output gets the same line: "[date][time][LEVEL][target] message", the level
// name wrapped in an ANSI colour escape.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Writes one record to every output whose limit lets it through.
void log(std::string_view target, Level level, std::string_view message);

// Whether a record of this target and level would be written at all.
bool enabled(std::string_view target, Level level);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Error))
    log(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Warn))
    log(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Info))
    log(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Debug))
    log(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Trace))
    log(target, Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}

// While one lives on a thread, the records that thread logs are formatted as usual (each with
// the time it was logged at) but held, and handed to the outputs together when one ends (an
// inner one too: it hands over what the outer one held so far): every output gets the same
// lines in the same order, with one hand-over per output instead of one per record. For code that
// makes several records in a row without waiting on anything: it must end before the thread waits
// or hands work on (an event that follows the records, say), since nothing else writes what it
// holds. Records logged from inside the webview hook while held ones are handed over are written at
// once, after them.
class HeldRecords {
 public:
  HeldRecords();
  ~HeldRecords();
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;
};

// --- Configuration of the outputs -------------------------------------------------

// The program's own root target.
inline constexpr std::string_view kAppTarget = "zephyn_app_lib";

// Name of the log file inside the log directory.
inline constexpr std::string_view kLogFileName = "logs.log";

// The file is begun afresh rather than grown past this many bytes.
inline constexpr std::uintmax_t kLogFileLimit = 40000;

// Opens (creating when missing) <log_dir>/logs.log for appending, creating log_dir
// too; from then on every record also goes to the file. A file that already holds
// kLogFileLimit bytes or more is truncated first. Calling it again switches files.
// Fails with the reason when the file cannot be opened; the other outputs keep working.
Result<void, std::string> init_logging(const std::filesystem::path& log_dir);

// Stops writing to the log file (closes it).
void close_log_file();

// Receives every record after the console: the formatted line (no line break) and its
// level. Records logged before a hook is set are not replayed. A record logged from
// inside the hook on the same thread skips the hook (it still reaches the console and
// the file), so the hook can never recurse into itself. Pass nullptr to remove it.
//
// `batch`, when given, takes the records a HeldRecords scope hands over, all in one call and in
// the order they were logged, instead of `sink` once per record (records logged outside a
// scope still go to `sink`). It must do what calling `sink` on each of them in turn would do.
using WebviewSink = std::function<void(std::string_view message, Level level)>;
struct WebviewRecord {
  std::string_view message;
  Level level;
};
using WebviewBatchSink = std::function<void(std::span<const WebviewRecord> records)>;
void set_webview_sink(WebviewSink sink, WebviewBatchSink batch = {});

// Sends the console output to standard error instead of standard output (the headless
// program keeps standard output for its own protocol); false switches back.
void set_console_to_stderr(bool to_stderr);

// Turns the console output off or on (on by default).
void set_console_enabled(bool enabled);

// Whether console lines are handed to a writer thread that writes them in batches (off by
// default) instead of one write per record: lines keep their order and are whole, they only
// leave a moment later. Programs turn it on; what is held is written at exit, by
// flush_console(), and before console_file() returns.
void set_console_batched(bool batched);
void flush_console();

// Where the program's own console lines go (stdout, or stderr once redirected), for the
// few messages that are printed rather than logged; the console's held lines are written
// first.
std::FILE* console_file();

// The clock the line's date and time come from (system clock by default; tests fix it).
// The time is shown in the local time zone. Pass nullptr to restore the system clock.
using TimeSource = std::function<std::chrono::system_clock::time_point()>;
void set_time_source(TimeSource source);

// --- Pieces, exposed for tests and for the webview hook's payload -------------------

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One entry of the per-target limits: the target itself and every module path below it.
struct TargetLimit {
  std::string_view target;
  Level limit;
};

// The per-target limits, in one place: the program's own root at Debug, and the noisy
// lower layers (desktop shell, database driver, ORM, tracing spans) at Warn.
std::span<const TargetLimit> target_limits();

// The limit for targets no entry covers.
inline constexpr Level kGlobalLimit = Level::Info;

// The limit that applies to a target: its own entry, else the nearest enclosing module
// path (cut back at "::"), else the global limit (Info).
Level limit_for(std::string_view target);

// Local broken-down time of one record.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
LocalTime to_local_time(std::chrono::system_clock::time_point t);

// `text` with every control character but tab written out as an escape ("\n", "\r", "\x1b",
// "\u0085"), so that text from outside (a page, the backend, a peer) can neither start a line
// of its own nor drive the terminal. log() applies it to every target and message; the line's
// own colour codes are added afterwards. Other bytes, valid UTF-8 or not, are kept.
std::string escape_controls(std::string_view text);

// One record as every output shows it, without the line break:
// "[2026-01-02][03:04:05][\x1b[32mINFO\x1b[0m][target] message".
std::string format_line(const LocalTime& time, Level level, std::string_view target,
                        std::string_view message);

}  // namespace zephyn::logging
