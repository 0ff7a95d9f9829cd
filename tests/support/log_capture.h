// LogCapture: collects every log line while it lives, through the log facade's webview hook.
// Only one capture (or other hook user) may be active at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace zephyn::testing {

class LogCapture {
 public:
  struct Line {
    std::string text;  // the formatted line: "[date][time][LEVEL][target] message"
    logging::Level level;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Lines at `level` whose text contains `needle`.
  std::size_t count(logging::Level level, std::string_view needle) const;
  // Whether any line (any level) contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace zephyn::testing
