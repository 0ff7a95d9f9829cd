/*
 * Builds the file-manager view: the navigation tabs, and a page of file and video messages grouped
 * by upload day. run_query_files and start_query_files take the signed-in uid and a database read
 * guard and run file_page on the blocking pool. query_file_messages gathers rows through gather
 * and search_into, converts each with message_to_file_info, collects senders with user_list,
 * filters names by keyword and groups by day with format_file_times. Dates travel as text:
 * format_upload_time writes each message time and parse_upload_time reads it back when grouping,
 * so an item whose time could not be written lands in the unknown group.
 */
#include "command/file_manager_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "shell/ipc.h"

namespace zephyn::command {

using repository::MessageRow;

// Each describe pairs struct members with the camelCase JSON names the front end sends or reads;
// each table is built once, on first use.
const json::RecordInfo& describe(json::Tag<NavigationItem>) {
  static const json::RecordInfo info = json::record(
      "NavigationItem",
      {json::field<&NavigationItem::key>("key"), json::field<&NavigationItem::label>("label"),
       json::field<&NavigationItem::icon>("icon"), json::field<&NavigationItem::active>("active")});
  return info;
}

// navigationType selects the view in gather. page and pageSize go to every search, and
// searchKeyword goes both to the search and to the name filter applied afterwards.
const json::RecordInfo& describe(json::Tag<FileQueryParam>) {
  static const json::RecordInfo info = json::record(
      "FileQueryParam",
      {json::field<&FileQueryParam::navigation_type>("navigationType"),
       json::field<&FileQueryParam::selected_user>("selectedUser"),
       json::field<&FileQueryParam::search_keyword>("searchKeyword"),
       json::field<&FileQueryParam::room_id>("roomId"), json::field<&FileQueryParam::page>("page"),
       json::field<&FileQueryParam::page_size>("pageSize")});
  return info;
}

const json::RecordInfo& describe(json::Tag<FileUser>) {
  static const json::RecordInfo info = json::record(
      "FileUser",
      {json::field<&FileUser::id>("id"), json::field<&FileUser::name>("name"),
       json::field<&FileUser::avatar>("avatar"), json::field<&FileUser::is_online>("isOnline")});
  return info;
}

const json::RecordInfo& describe(json::Tag<FileInfo>) {
  static const json::RecordInfo info = json::record(
      "FileInfo",
      {json::field<&FileInfo::id>("id"), json::field<&FileInfo::file_name>("fileName"),
       json::field<&FileInfo::file_size>("fileSize"), json::field<&FileInfo::file_type>("fileType"),
       json::field<&FileInfo::upload_time>("uploadTime"), json::field<&FileInfo::sender>("sender"),
       json::field<&FileInfo::download_url>("downloadUrl"),
       json::field<&FileInfo::is_downloaded>("isDownloaded"),
       json::field<&FileInfo::status>("status"),
       json::field<&FileInfo::thumbnail_url>("thumbnailUrl")});
  return info;
}

const json::RecordInfo& describe(json::Tag<TimeGroupedFiles>) {
  static const json::RecordInfo info =
      json::record("TimeGroupedFiles", {json::field<&TimeGroupedFiles::date>("date"),
                                        json::field<&TimeGroupedFiles::display_date>("displayDate"),
                                        json::field<&TimeGroupedFiles::files>("files")});
  return info;
}

// hasMore and currentPage come from the raw search and from the request, not from the items left
// after filtering.
const json::RecordInfo& describe(json::Tag<FileQueryResponse>) {
  static const json::RecordInfo info = json::record(
      "FileQueryResponse", {json::field<&FileQueryResponse::time_grouped_files>("timeGroupedFiles"),
                            json::field<&FileQueryResponse::user_list>("userList"),
                            json::field<&FileQueryResponse::has_more>("hasMore"),
                            json::field<&FileQueryResponse::current_page>("currentPage")});
  return info;
}

// Four tabs in a fixed order, with only the first starting active; their keys are the navigation
// types gather accepts.
std::vector<NavigationItem> navigation_items() {
  return {{"myFiles", "我的文件", "file", true},
          {"senders", "发送人", "avatar", false},
          {"sessions", "会话", "message", false},
          {"groups", "群聊", "peoples", false}};
}

// --- Items ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kUnknownTime = "未知时间";
// The two message types treated as files: kFileType is shown as file and kVideoType as video, and
// message_to_file_info drops every other type.
constexpr std::uint8_t kFileType = 4;
constexpr std::uint8_t kVideoType = 6;

// A signed 64-bit decimal: an optional sign, then digits only; overflow fails.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  // The sign check runs on a copy because std::from_chars takes a leading minus but not a plus, so
  // a plus is stripped from s and a minus left for from_chars. Examples: "+42" gives 42 and "-7"
  // gives -7. "+-5" and "" give nothing. "12x" fails because not all text was consumed, and
  // 9223372036854775808 fails as out of range.
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One size reading: a JSON integer (unsigned values capped at the largest signed one) or a
// decimal string between white space; anything else gives nothing.
std::optional<std::int64_t> read_size(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // Checked before is_number_integer, which is also true for unsigned values. This way
  // 18446744073709551615 comes out as 9223372036854775807 rather than wrapping negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(u, kMax));
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A string such as " 2048 " is trimmed and parsed; a floating-point or boolean value gives
  // nothing.
  if (it->is_string()) return parse_int64(text::trim(it->get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The last path segment of an address, without its query.
std::string name_from_url(std::string_view url) {
  // Example: "a/b/clip.mp4?t=1" gives "clip.mp4". A text without a slash keeps all of it minus any
  // query, and one ending in a slash gives an empty name.
  auto slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  auto query = url.find('?');
  if (query != std::string_view::npos) url = url.substr(0, query);
  return std::string(url);
}

void append_digits(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  // Pads with leading zeros up to width but never truncates: 7 at width 2 is "07", and 12345 at
  // width 4 stays "12345".
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and a leap
  // day falls at that year's end. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  // Rounds the 400-year era toward minus infinity for negative years, which keeps yoe between 0
  // and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Date {
  int year, month, day;
};

// Gives nothing for seconds that do not fit time_t and for any localtime_r failure, so callers
// never format a wrapped time.
std::optional<std::tm> local_tm(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

// The whole text must read as "YYYY-MM-DD HH:MM:SS" with a real calendar date.
std::optional<Date> parse_upload_time(std::string_view s) {
  // Fixed positions: exactly 19 characters, separators at indexes 4, 7, 10, 13 and 16, and only
  // digits between them.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Seconds up to 60 pass, allowing a leap second. Hours, minutes and the month are range-checked
  // here, and the day against its month below.
  if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  // February is listed as 29 days and cut to 28 in a non-leap year, so 1900-02-29 is refused and
  // 2000-02-29 accepted.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const int max_day = *mo == 2 && !leap ? 28 : kDays[*mo - 1];
  if (*d > max_day) return std::nullopt;
  return Date{*y, *mo, *d};
}

std::string date_text(const Date& d) {
  std::string out;
  append_digits(out, d.year, 4);
  out += '-';
  append_digits(out, d.month, 2);
  out += '-';
  append_digits(out, d.day, 2);
  return out;
}

// d counts whole days from the group's date to today. The same day and one day back get their
// fixed labels; other dates get month and day, with the year in front when the group is in the
// future or in another year. Example with today 2024-03-05: 2024-01-20 gives 01月20日 and 2023-12-31
// gives 2023年12月31日.
std::string display_date(const Date& group, const Date& today) {
  const std::int64_t d = days_from_civil(today.year, today.month, today.day) -
                         days_from_civil(group.year, group.month, group.day);
  if (d == 0) return "今天";
  if (d == 1) return "昨天";
  std::string out;
  if (d < 0 || group.year != today.year) {
    append_digits(out, group.year, 4);
    out += "年";
  }
  append_digits(out, group.month, 2);
  out += "月";
  append_digits(out, group.day, 2);
  out += "日";
  return out;
}

// Newest first by the uploadTime text; equal texts keep their order.
void sort_newest_first(std::vector<FileInfo>& files) {
  // Plain text comparison orders correctly because every parsable upload time has the same
  // fixed-width form; stable_sort keeps the input order among equal texts.
  std::stable_sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    return a.upload_time > b.upload_time;
  });
}

}  // namespace

std::string format_upload_time(std::int64_t send_time_ms) {
  // Integer division truncates, so -1500 ms becomes -1 s, one second before the epoch, not -2.
  const std::int64_t seconds = send_time_ms / 1000;  // toward zero
  // Written in the process's local time zone, so the same message can give different texts, and
  // fall into different day groups, under different zone settings.
  auto tm = local_tm(seconds);
  if (!tm) return std::string(kUnknownTime);
  const std::int64_t year = static_cast<std::int64_t>(tm->tm_year) + 1900;
  // glibc's %Y does not pad years below 1000, and other years have no four-digit form.
  if (year < 1 || year > 9999) return std::string(kUnknownTime);
  std::string out;
  append_digits(out, static_cast<int>(year), 4);
  out += '-';
  append_digits(out, tm->tm_mon + 1, 2);
  out += '-';
  append_digits(out, tm->tm_mday, 2);
  out += ' ';
  append_digits(out, tm->tm_hour, 2);
  out += ':';
  append_digits(out, tm->tm_min, 2);
  out += ':';
  append_digits(out, tm->tm_sec, 2);
  return out;
}

std::optional<FileInfo> message_to_file_info(const MessageRow& row) {
  const auto& m = row.model;
  // A missing type reads as 0, which is neither file type, so such rows are dropped once their
  // body has been checked.
  const std::uint8_t type = m.message_type.value_or(0);

  // The body checks come before the type check. A row of any type with no body or an unparsable
  // body is therefore logged, while a non-file type with valid JSON is dropped without a log line.
  if (!m.body) {
    logging::info(kFileManagerTarget, "消息体为空");
    logging::info(kFileManagerTarget, "无法转换消息为文件信息");
    return std::nullopt;
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(*m.body);
  } catch (const nlohmann::json::exception& e) {
    logging::info(kFileManagerTarget, "消息体不是有效的 JSON 格式，跳过: {}", e.what());
    logging::info(kFileManagerTarget, "无法转换消息为文件信息");
    return std::nullopt;
  }
  if (type != kFileType && type != kVideoType) return std::nullopt;
  if (!body.is_object()) return std::nullopt;

  FileInfo info;
  // The name comes from fileName. Only a video may fall back to the last segment of its url, and a
  // file without fileName is dropped.
  if (auto name = string_member(body, "fileName")) {
    info.file_name = std::move(*name);
  } else if (auto url = string_member(body, "url"); type == kVideoType && url) {
    info.file_name = name_from_url(*url);
  } else {
    return std::nullopt;
  }

  // fileSize is used when it reads as a number; an absent or unreadable fileSize falls back to
  // size, then to 0. Example: {"fileSize":"abc","size":10} gives 10.
  if (auto size = read_size(body, "fileSize")) {
    info.file_size = *size;
  } else {
    info.file_size = read_size(body, "size").value_or(0);
  }
  info.file_type = type == kFileType ? "file" : "video";
  // A missing send time becomes 0 ms, which formats as the epoch in local time rather than as the
  // unknown label.
  info.upload_time = format_upload_time(m.send_time.value_or(0));
  info.sender.id = m.uid;
  info.sender.name = m.nickname.value_or("未知用户");
  info.sender.avatar = "/avatars/default.jpg";
  // url is preferred to downloadUrl; a value that is not a string counts as absent.
  info.download_url = string_member(body, "url");
  if (!info.download_url) info.download_url = string_member(body, "downloadUrl");
  info.status = "completed";
  info.id = m.id;
  // A thumbnail path stored with the row takes precedence over the body's thumbnailUrl.
  info.thumbnail_url =
      row.thumbnail_path ? row.thumbnail_path : string_member(body, "thumbnailUrl");
  return info;
}

std::vector<TimeGroupedFiles> format_file_times(const std::vector<FileInfo>& items,
                                                std::int64_t now_ms) {
  // Keyed by the YYYY-MM-DD text in descending order, which for four-digit years puts the newest
  // day first. The parsed Date is kept beside each group for its display label.
  std::map<std::string, std::pair<Date, std::vector<FileInfo>>, std::greater<>> dated;
  std::vector<FileInfo> undated;
  for (const auto& item : items) {
    if (auto date = parse_upload_time(item.upload_time)) {
      auto& group = dated[date_text(*date)];
      group.first = *date;
      group.second.push_back(item);
    } else {
      undated.push_back(item);
    }
  }

  std::vector<TimeGroupedFiles> out;
  // No items gives an empty array without converting now_ms.
  if (dated.empty() && undated.empty()) return out;
  // If now_ms cannot be converted, today falls back to 1970-01-01; that changes only the display
  // labels, not the grouping.
  Date today{1970, 1, 1};
  if (auto tm = local_tm(now_ms / 1000))
    today = Date{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday};
  for (auto& [text, group] : dated) {
    sort_newest_first(group.second);
    out.push_back({text, display_date(group.first, today), std::move(group.second)});
  }
  if (!undated.empty()) {
    sort_newest_first(undated);
    // Items whose time text does not parse form one last group keyed "unknown", after every dated
    // group.
    out.push_back({"unknown", std::string(kUnknownTime), std::move(undated)});
  }
  return out;
}

// Senders appear in the order first seen. A later file from the same id overwrites the stored
// entry, so the last seen name and avatar win while the position stays.
std::vector<FileUser> user_list(const std::vector<FileInfo>& items) {
  std::vector<FileUser> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& item : items) {
    auto [it, inserted] = at.emplace(item.sender.id, out.size());
    if (inserted) {
      out.push_back(item.sender);
    } else {
      out[it->second] = item.sender;
    }
  }
  return out;
}

// --- The query -----------------------------------------------------------------------------

namespace {

// Built once as an optional so it can be passed where the search expects an optional list of
// types.
const std::optional<std::vector<std::uint8_t>>& file_types() {
  static const std::optional<std::vector<std::uint8_t>> types =
      std::vector<std::uint8_t>{kFileType, kVideoType};
  return types;
}

// The rows of one view, and whether any of its searches returned a full page.
struct Gathered {
  std::vector<MessageRow> rows;
  bool full_page = false;
};

AppResult<> search_into(Gathered& out, const configuration::DatabaseConnection& db,
                        const std::string& uid, const std::optional<std::string>& room,
                        const FileQueryParam& param) {
  auto rows = repository::search_file_messages(db, uid, room, file_types(), param.search_keyword,
                                               param.page, param.page_size);
  if (!rows) return Err(std::move(rows).error());
  // A page counts as full when a search returned at least page_size rows; a page_size of 0 or less
  // never sets the flag. It is judged on raw rows, before conversion and the name filter drop any.
  if (param.page_size > 0 && rows->size() >= param.page_size) out.full_page = true;
  out.rows.insert(out.rows.end(), std::make_move_iterator(rows->begin()),
                  std::make_move_iterator(rows->end()));
  return {};
}

// Rooms in which `sender` wrote to the user, each once, in the order their messages were read.
AppResult<std::vector<std::string>> rooms_of_sender(const configuration::DatabaseConnection& db,
                                                    const std::string& uid,
                                                    const std::string& sender) {
  auto rooms = repository::rooms_with_messages_from(db, uid, sender);
  // A failed room lookup is wrapped with its own step text, so the error names this step.
  if (!rooms) return Err(AppError::database_step("查询联系人消息失败", rooms.error()));
  return std::move(*rooms);
}

AppResult<Gathered> gather(const configuration::DatabaseConnection& db, const std::string& uid,
                           const FileQueryParam& param) {
  Gathered out;
  const auto& view = param.navigation_type;
  // senders with a chosen user runs one search per room that user wrote in, each with the same
  // page and page_size. A reply can therefore hold up to page_size rows per room, and a sender
  // with no rooms gives an empty page.
  if (view == "senders" && param.selected_user) {
    auto rooms = rooms_of_sender(db, uid, *param.selected_user);
    if (!rooms) return Err(std::move(rooms).error());
    for (const auto& room : *rooms) {
      auto r = search_into(out, db, uid, room, param);
      if (!r) return Err(std::move(r).error());
    }
    return out;
  }
  // myFiles, and senders without a chosen user, search every room because room stays empty.
  // sessions and groups use roomId, which may itself be absent.
  std::optional<std::string> room;
  if (view == "sessions" || view == "groups") {
    room = param.room_id;
  } else if (view != "myFiles" && view != "senders") {
    // Any other navigation type is refused before any search runs.
    return fail(AppError::Kind::InvalidArgument, "不支持的导航类型");
  }
  auto r = search_into(out, db, uid, room, param);
  if (!r) return Err(std::move(r).error());
  return out;
}

}  // namespace

AppResult<FileQueryResponse> query_file_messages(const configuration::DatabaseConnection& db,
                                                 const std::string& uid,
                                                 const FileQueryParam& param, std::int64_t now_ms) {
  // Creating the index is tried on every query; a failure is only logged and the search goes on.
  if (auto indexed = repository::ensure_file_search_index(db); !indexed) {
    logging::warn(kFileManagerTarget, "Failed to create the file search index: {}",
                  indexed.error().text);
  }
  auto gathered = gather(db, uid, param);
  if (!gathered) return Err(std::move(gathered).error());

  std::vector<FileInfo> items;
  items.reserve(gathered->rows.size());
  for (const auto& row : gathered->rows) {
    if (auto info = message_to_file_info(row)) items.push_back(std::move(*info));
  }

  FileQueryResponse reply;
  // Built before the keyword filter, so the sender list covers every converted file of the page,
  // including files whose names do not match.
  reply.user_list = user_list(items);
  if (param.search_keyword) {
    // Trimmed as the search trims it, so a keyword typed with blanks still finds its names.
    const std::string needle = text::to_lower(text::trim(*param.search_keyword));
    // Case-insensitive substring match on the file name; a keyword that trims to empty matches
    // every name.
    std::erase_if(items, [&](const FileInfo& f) {
      return text::to_lower(f.file_name).find(needle) == std::string::npos;
    });
  }
  reply.time_grouped_files = format_file_times(items, now_ms);
  // Taken from the raw search rows, so a page emptied by conversion or by the name filter can
  // still report more.
  reply.has_more = gathered->full_page;
  reply.current_page = param.page;
  return reply;
}

namespace {

// The page's reply, written where it was read.
CommandResult file_page(const configuration::DatabaseConnection& db, const std::string& uid,
                        const FileQueryParam& param, std::int64_t now_ms) {
  // An error becomes its text; a success is encoded once into the raw JSON reply.
  auto reply = query_file_messages(db, uid, param, now_ms);
  if (!reply) return Err(reply.error().text());
  return shell::raw_json(json::encode(*reply));
}

}  // namespace

Awaitable<CommandResult> run_query_files(AppData data, FileQueryParam param, Clock& clock) {
  // The session lock is released before the database is read, so this path never holds the two
  // together.
  std::string uid;
  {
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }
  auto db = co_await data.db->read();
  // The clock is read once, after the read guard is granted, and that one value serves every day
  // label of the page.
  const std::int64_t now_ms = clock.now_millis();
  // The lambda captures by reference. The references stay valid because this frame, which holds
  // db, uid and param, outlives the awaited blocking call.
  co_return co_await blocking([&] { return file_page(*db, uid, param, now_ms); });
}

// Returns nullopt whenever the session lock or the database read is not free at once, leaving the
// caller to use run_query_files; it never waits.
std::optional<BlockingReply> start_query_files(AppData data, FileQueryParam param, Clock& clock) {
  std::string uid;
  {
    auto session = data.user_session->try_lock();
    if (!session) return std::nullopt;
    uid = (*session)->uid;
  }
  auto db = data.db->try_read();
  if (!db) return std::nullopt;
  // Shared only so that the job can be copied; the read lock goes when the reply has left.
  auto held = std::make_shared<ReadGuard<configuration::DatabaseConnection>>(std::move(*db));
  BlockingReply job;
  job.work = [held = std::move(held), uid = std::move(uid), param = std::move(param),
              now_ms = clock.now_millis()](const RecordsWritten&) {
    return file_page(**held, uid, param, now_ms);
  };
  return job;
}

namespace {

Awaitable<CommandResult> get_navigation_items(CommandContext) {
  co_return shell::raw_json(json::encode(navigation_items()));
}

Awaitable<CommandResult> query_files(AppData data, FileQueryParam param) {
  return run_query_files(std::move(data), std::move(param));
}

std::optional<BlockingReply> quick_query_files(AppData data, FileQueryParam param) {
  return start_query_files(std::move(data), std::move(param));
}

}  // namespace

void register_file_manager_commands(CommandRegistry& registry) {
  // get_navigation_items takes no arguments. query_files registers the quick start and the awaited
  // form under one name, with its argument read from param.
  registry.add_async(command_name::get_navigation_items, &get_navigation_items);
  registry.add_async_quick<&query_files, &quick_query_files>(command_name::query_files,
                                                             arg<FileQueryParam, "param">);
}

}  // namespace zephyn::command
