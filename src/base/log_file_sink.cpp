#include "base/log_file_sink.h"

namespace zephyn::logging {

SizeCappedFileSink::SizeCappedFileSink(const std::filesystem::path& file, std::uintmax_t limit)
    : path_(file), limit_(limit) {
  file_.open(path_.string(), /*truncate=*/false);
  if (file_.size() >= limit_) file_.reopen(/*truncate=*/true);
}

void SizeCappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The size comes from the file itself, so appends by a second instance count too.
  const auto size = file_.size();
  if (size > 0 && size + line.size() > limit_) file_.reopen(/*truncate=*/true);
  file_.write(line);
  file_.flush();
}

void SizeCappedFileSink::flush_() { file_.flush(); }

}  // namespace zephyn::logging
