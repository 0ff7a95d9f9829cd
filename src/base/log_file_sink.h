// The log file output: one file that is begun afresh instead of growing past a limit.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "base/log.h"

namespace zephyn::logging {

// Appends records to one file. When opened, a file already holding `limit` bytes or more
// is emptied; before a record that would take a non-empty file past `limit` bytes, the
// file is emptied and the record becomes its first line. The file is truncated in place
// rather than deleted, so another process appending to the same path keeps a valid file.
//
// Records below Warn are held back and written together (a write per record is most of a
// busy connection's cost): once `hold_bytes` are held, once the oldest has waited
// `hold_time`, at flush() and when the sink goes. A Warn or Error record is written at once,
// with everything held before it. Held records count towards the limit: those a truncation
// empties away before they were written are never written at all, which with `hold_bytes` at
// or above the limit is most of a burst's records.
// Writes out the records the log file output holds back (see below); everything held is
// also written at exit and when the file is closed or switched.
void flush_log_file();

// Where one of several records written together ends in their text (just past its line
// break), and its level.
struct HeldLine {
  std::size_t end;
  Level level;
};

class SizeCappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Above the application's file limit: in a burst the file is emptied every hundred or so
  // records, and writing them in between would only be undone.
  static constexpr std::size_t kHoldBytes = std::size_t{64} << 10;
  static_assert(kHoldBytes >= kLogFileLimit);
  static constexpr std::chrono::milliseconds kHoldTime{200};

  // Throws spdlog::spdlog_ex when the file cannot be opened.
  SizeCappedFileSink(const std::filesystem::path& file, std::uintmax_t limit,
                     std::size_t hold_bytes = kHoldBytes,
                     std::chrono::milliseconds hold_time = kHoldTime);
  ~SizeCappedFileSink() override;

  std::filesystem::path path() const { return path_; }

  // One record already formatted as its line (the line break included), written as a record
  // through log() would be, without formatting it again. `urgent`: Warn or Error.
  void write_record(std::string_view line, bool urgent);
  // Records formatted as their lines, back to back, each ending where `lines` says: written as
  // write_record() would write them one after the other, under one lock. A record that cannot
  // be written is lost alone.
  void write_records(std::string_view text, std::span<const HeldLine> lines);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void append(std::string_view line, bool urgent);  // mutex_ held
  void write_held();
  void run_timer();
  // Opens the file for appending, emptied in place (same file) when `truncate`.
  void open_file(bool truncate);
  std::uintmax_t file_size() const;
  // Whether the open file is empty and still in its folder: emptying it would change nothing.
  bool empty_on_disk() const;

  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::size_t hold_bytes_;
  std::chrono::milliseconds hold_time_;
  int fd_ = -1;
  // The file's size as of the last write (appends by another process included) plus what
  // this sink wrote or holds since.
  std::uintmax_t size_ = 0;
  spdlog::memory_buf_t held_;

  // The timer thread writes what has been held for hold_time.
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool holding_ = false;   // guarded by timer_mu_
  bool stopping_ = false;  // guarded by timer_mu_
  std::thread timer_;
};

}  // namespace zephyn::logging
