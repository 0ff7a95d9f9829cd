// Stored messages for the page benchmarks, written straight through the SQLite C API into a
// migrated database file, and the baselines those benchmarks compare against: the same page
// read with the same SQL through the C API, prepared once, its reply built and written by
// nlohmann.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zephyn::bench {

// One room of `n` messages one second apart, a quarter of them files ("report-<i>.pdf"), the
// rest text ("hello there, message number <i>").
void seed_room(const std::filesystem::path& db_file, const std::string& login_uid,
               const std::string& room, std::int64_t n);

// `n` messages over 500 rooms and 50 senders, one in ten a file (one in twenty a video; every
// thirtieth named "report-..."), then the file pages' index and a checkpoint.
void seed_file_messages(const std::filesystem::path& db_file, const std::string& login_uid,
                        std::int64_t n);

// One chat-history page: a type class ("file"), a keyword, or neither; page of 20.
struct HistoryCase {
  const char* type = nullptr;
  const char* keyword = nullptr;
  std::uint32_t page = 1;
};

// The chat-history select for one case, prepared once; each page() reads the page and writes
// its reply.
class RawChatHistory {
 public:
  RawChatHistory(const std::filesystem::path& db_file, const std::string& login_uid,
                 const std::string& room, HistoryCase c);
  ~RawChatHistory();
  RawChatHistory(const RawChatHistory&) = delete;
  RawChatHistory& operator=(const RawChatHistory&) = delete;
  std::string page();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string login_uid_, room_, pattern_;
  HistoryCase case_;
};

// The file page's select (and its thumbnail lookup) for one page of `page_size`, with or
// without the keyword "report".
class RawFilePage {
 public:
  RawFilePage(const std::filesystem::path& db_file, const std::string& login_uid, bool keyword,
              std::uint32_t page, std::uint32_t page_size);
  ~RawFilePage();
  RawFilePage(const RawFilePage&) = delete;
  RawFilePage& operator=(const RawFilePage&) = delete;
  std::string page();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string login_uid_;
  bool keyword_;
  std::uint32_t page_, page_size_;
};

}  // namespace zephyn::bench
