// LogCapture: collects every log line while it lives, through the log facade's webview hook.
// Only one capture (or other hook user) may be active at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/patience.h"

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
  // Waits until some line contains `needle` (for lines logged by other threads); false when
  // the time-out passed first.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = kPatience) const;
  // Waits until at least n lines contain one of `needles`.
  bool wait_for_total(std::vector<std::string_view> needles, std::size_t n,
                      std::chrono::milliseconds timeout = kPatience) const;
  // Waits until at least n lines contain `needle`.
  bool wait_for_count(std::string_view needle, std::size_t n,
                      std::chrono::milliseconds timeout = kPatience) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Line> lines;
  };
  // Shared with the log hook: a line that another thread logs while the capture ends must
  // land in memory that is still alive.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zephyn::testing
