// The log line itself, shared by the facade (log.cpp) and the file's formatter: the stamp, the
// coloured level and target, and the escaping of controls in text from outside. Internal to
// the base kit.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/log.h"

namespace spdlog {
class formatter;
}

namespace zephyn::logging::line {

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

// The "[date][time]" part of a line for `t`, kept per thread for the second it falls in.
std::string_view stamp_for(std::chrono::system_clock::time_point t);

// Whether `text` may hold a control escape_controls() rewrites; false means it holds none.
bool may_have_controls(std::string_view text);

// The file sink's formatter: every record as our line, the target travelling as the logger
// name.
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace zephyn::logging::line
