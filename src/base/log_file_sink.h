// The log file output: one file that is begun afresh instead of growing past a limit.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace zephyn::logging {

// Appends records to one file. When opened, a file already holding `limit` bytes or more
// is emptied; before a record that would take a non-empty file past `limit` bytes, the
// file is emptied and the record becomes its first line. The file is truncated in place
// rather than deleted, so another process appending to the same path keeps a valid file.
class SizeCappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws spdlog::spdlog_ex when the file cannot be opened.
  SizeCappedFileSink(const std::filesystem::path& file, std::uintmax_t limit);

  std::filesystem::path path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::filesystem::path path_;
  std::uintmax_t limit_;
  spdlog::details::file_helper file_;
};

}  // namespace zephyn::logging
