#include "base/log_line.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <ctime>
#include <string>

namespace zephyn::logging {

namespace line {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  return std::make_unique<LineFormatter>();
}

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

}  // namespace line

using line::append_line;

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
  if (!line::may_have_controls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

}  // namespace zephyn::logging
