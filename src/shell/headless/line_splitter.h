// Request lines cut out of the bytes read from the input as they arrive.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zephyn::shell {

// A line of spaces, tabs and carriage returns only: no request, and no answer.
inline bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The answer to a line longer than `cap`, dropped unread.
inline std::string oversized_text(std::size_t cap) {
  return fmt::format("malformed request: line longer than {} bytes", cap);
}

// Cuts bytes into lines as they arrive. A line longer than the cap is never kept whole: its
// bytes are dropped as they come and the line is reported as oversized. The room a long line
// needed is given back once it is handled; up to kKeptRoom stays for the next one.
class LineSplitter {
 public:
  static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;

  explicit LineSplitter(std::size_t cap) : cap_(cap) {}

  // Calls line(std::string_view) for each line the chunk ends (valid during the call only)
  // and oversized() for each one that passed the cap, in order.
  template <class Line, class Oversized>
  void feed(std::string_view chunk, Line&& line, Oversized&& oversized) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (nl != std::string_view::npos && held_.empty() && !dropping_) {
        // A whole line inside the chunk is handed over where it lies.
        if (part.size() > cap_)
          oversized();
        else
          line(part);
        chunk.remove_prefix(nl + 1);
        continue;
      }
      if (!dropping_) {
        if (held_.size() + part.size() > cap_) {
          dropping_ = true;
          std::string().swap(held_);  // give the memory back at once
        } else {
          held_.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      end(line, oversized);
      chunk.remove_prefix(nl + 1);
    }
  }

  // At the end of input: the last line, when it has no line break.
  template <class Line, class Oversized>
  void finish(Line&& line, Oversized&& oversized) {
    if (dropping_ || !held_.empty()) end(line, oversized);
  }

  // The room kept for the start of the next line.
  std::size_t held_capacity() const { return held_.capacity(); }

 private:
  template <class Line, class Oversized>
  void end(Line& line, Oversized& oversized) {
    if (dropping_)
      oversized();
    else
      line(std::string_view(held_));
    held_.clear();
    if (held_.capacity() > kKeptRoom) std::string().swap(held_);
    dropping_ = false;
  }

  const std::size_t cap_;
  std::string held_;       // the start of a line whose end has not come yet
  bool dropping_ = false;  // the current line passed the cap: its bytes are skipped
};

}  // namespace zephyn::shell
