// Shared by the database tests: a private temporary folder, a freshly migrated database in
// it, and a capture of the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "configuration/database.h"
#include "support/temp_dir.h"

namespace zephyn::testing {

// Records every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    logging::set_webview_sink([this](std::string_view line, logging::Level) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::set_webview_sink(nullptr); }

  // Lines whose message ends with `message` (the line starts with date, level and target).
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      if (l.size() >= message.size() &&
          l.compare(l.size() - message.size(), message.size(), message) == 0)
        ++n;
    }
    return n;
  }
  bool has(std::string_view message) const { return count(message) > 0; }
  // Index of the first line ending with `message`, or -1.
  long index_of(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const auto& l = lines_[i];
      if (l.size() >= message.size() &&
          l.compare(l.size() - message.size(), message.size(), message) == 0)
        return static_cast<long>(i);
    }
    return -1;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline configuration::DatabaseConnection open_db(const std::filesystem::path& file) {
  auto db = configuration::DatabaseConnection::open(file);
  if (!db) throw std::runtime_error(db.error().text);
  return std::move(*db);
}

}  // namespace zephyn::testing
