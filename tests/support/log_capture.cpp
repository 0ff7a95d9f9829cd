#include "support/log_capture.h"

namespace zephyn::testing {

LogCapture::LogCapture() {
  logging::set_webview_sink([this](std::string_view message, logging::Level level) {
    std::lock_guard lock(mu_);
    lines_.push_back({std::string(message), level});
  });
}

LogCapture::~LogCapture() { logging::set_webview_sink(nullptr); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LogCapture::count(logging::Level level, std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) {
    if (l.level == level && l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace zephyn::testing
