#include "command/chat_history_command.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "message_store/history_page.h"
#include "repository/chat_history_repository.h"
#include "shell/ipc.h"

namespace zephyn::command {

namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::command::chat_history_command";
constexpr std::size_t kPreviewBytes = 200;

// The types a `messageType` class selects; none for a class that selects every type.
std::vector<std::uint8_t> type_class(const std::optional<std::string>& message_type) {
  if (message_type == "file") return {4};
  if (message_type == "image") return {3, 6};
  return {};
}

std::string types_text(const std::vector<std::uint8_t>& types) {
  if (types.empty()) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(types[i]);
  }
  return out + "])";
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = text::utf8_sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool names_a_file(const std::optional<std::string>& body) {
  if (!body) return false;
  auto value = nlohmann::json::parse(*body, nullptr, false);
  if (!value.is_object()) return false;
  auto it = value.find("fileName");
  return it != value.end() && it->is_string() &&
         !text::trim(it->get_ref<const std::string&>()).empty();
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json sample_of(const entity::im_message::Model& m) {
  nlohmann::json s = nlohmann::json::object();
  s["body_content"] = m.body ? body_preview(*m.body) : std::string("null");
  s["body_length"] = m.body ? m.body->size() : 0;
  s["has_filename"] = names_a_file(m.body);
  s["id"] = m.id;
  s["message_type"] = or_null(m.message_type);
  s["nickname"] = or_null(m.nickname);
  s["room_id"] = m.room_id;
  s["send_time"] = or_null(m.send_time);
  s["sender"] = m.uid;
  return s;
}

}  // namespace

std::string body_preview(std::string_view body) {
  if (body.size() <= kPreviewBytes) return std::string(body);
  std::size_t cut = kPreviewBytes;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", body.substr(0, cut));
}

std::string option_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", text::debug_quoted(*value));
}

namespace {

// What a page of the search asks of the repository, made before the locks are taken.
struct HistorySearch {
  repository::ChatHistoryQuery query;
  std::uint32_t page = 0;
  // Nothing to read: page size 0, or an offset past what SQLite takes.
  bool empty = false;
};

void log_search_start(const model::ChatHistoryQueryParam& param) {
  logging::info(kTarget,
                "查询聊天历史记录 - 房间ID: {}, 消息类型: {}, 搜索关键词: {}, 排序: {}, 页码: {}",
                param.room_id, option_text(param.message_type), option_text(param.search_keyword),
                option_text(param.sort_order), param.pagination.page);
}

void log_search_query(const repository::ChatHistoryQuery& query,
                      const model::ChatHistoryQueryParam& param) {
  logging::info(kTarget, "查询聊天历史记录 - 房间: {}, 类型: {}, 关键词: {}", query.room_id,
                types_text(query.types), option_text(param.search_keyword));
}

// The search of `param` without its user, or the reply to a keyword that is too long.
Result<HistorySearch, std::string> history_search(const model::ChatHistoryQueryParam& param) {
  const auto& page = param.pagination;
  HistorySearch search;
  auto& query = search.query;
  if (param.search_keyword) {
    auto trimmed = text::trim(*param.search_keyword);
    // '%' and '_' stay wildcards, and long patterns make LIKE slow.
    if (code_points(trimmed) > repository::kMaxKeywordCodePoints) {
      return Err(std::string(
          "invalid args `param` for command `query_chat_history`: searchKeyword is longer than "
          "200 characters"));
    }
    if (!trimmed.empty()) query.keyword = std::string(trimmed);
  }
  query.room_id = param.room_id;
  query.types = type_class(param.message_type);
  query.ascending = param.sort_order == "asc";
  if (param.date_range) {
    query.start_time = param.date_range->start_time;
    query.end_time = param.date_range->end_time;
  }
  query.limit = page.page_size;
  // 64 bits: the 32-bit product wraps (page 65537 of 65536 would be page 1).
  query.offset = std::uint64_t{page.page == 0 ? 0 : page.page - 1} * page.page_size;
  search.page = page.page;
  // An empty page needs no query, and SQLite refuses an offset past INT64_MAX.
  search.empty =
      page.page_size == 0 || query.offset > std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  return search;
}

CommandResult empty_history_page(const HistorySearch& search) {
  model::ChatHistoryPage reply;
  reply.current_page = search.page;
  return shell::raw_json(json::encode(reply));
}

// Reads the page on the blocking side and writes its reply text there; what it logs comes
// after `records`.
CommandResult read_history_page(const configuration::DatabaseConnection& db,
                                const HistorySearch& search, const RecordsWritten& records) {
  auto text = message_store::history_page_text(db, search.query, search.page,
                                               [&records] { records.wait(); });
  if (!text) {
    records.wait();
    const std::string error = text.error().text();
    logging::error(kTarget, "查询聊天历史记录失败: {}", error);
    return Err(error);
  }
  return shell::raw_json(std::move(*text));
}

}  // namespace

Awaitable<CommandResult> run_query_chat_history(AppData data, model::ChatHistoryQueryParam param) {
  log_search_start(param);
  auto search = history_search(param);
  if (!search) co_return Err(std::move(search).error());
  {
    auto session = co_await data.user_session->lock();
    search->query.login_uid = session->uid;
  }
  auto db = co_await data.db->read();
  log_search_query(search->query, param);
  if (search->empty) co_return empty_history_page(*search);
  co_return co_await blocking([&] { return read_history_page(*db, *search, RecordsWritten()); });
}

std::optional<BlockingReply> start_query_chat_history(AppData data,
                                                      model::ChatHistoryQueryParam param) {
  auto search = history_search(param);
  if (!search || search->empty) return std::nullopt;
  {
    auto session = data.user_session->try_lock();
    if (!session) return std::nullopt;
    search->query.login_uid = (*session)->uid;
  }
  auto db = data.db->try_read();
  if (!db) return std::nullopt;
  // Shared only so that the job can be copied; the read lock goes when the reply has left.
  auto held = std::make_shared<ReadGuard<configuration::DatabaseConnection>>(std::move(*db));
  BlockingReply job;
  job.before = [param, query = search->query] {
    log_search_start(param);
    log_search_query(query, param);
  };
  job.work = [held = std::move(held), search = std::move(*search)](const RecordsWritten& records) {
    return read_history_page(**held, search, records);
  };
  return job;
}

Awaitable<CommandResult> run_debug_message_stats(AppData data) {
  std::string uid;
  {
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }
  auto db = co_await data.db->read();
  auto stats = co_await blocking([&] { return repository::message_stats(*db, uid); });
  db.unlock();
  if (!stats) co_return Err(stats.error().text());

  // Keys sorted, as a plain object writes them (type_10 before type_2).
  nlohmann::json reply = nlohmann::json::object();
  reply["total_messages"] = stats->total;
  for (std::size_t t = 0; t < stats->by_type.size(); ++t) {
    if (stats->by_type[t] != 0) reply[fmt::format("type_{}", t)] = stats->by_type[t];
  }
  nlohmann::json samples = nlohmann::json::array();
  for (const auto& m : stats->samples) samples.push_back(sample_of(m));
  reply["sample_file_messages"] = std::move(samples);
  co_return reply;
}

void register_chat_history_commands(CommandRegistry& registry) {
  registry.add_async_quick<&run_query_chat_history, &start_query_chat_history>(
      command_name::query_chat_history, arg<model::ChatHistoryQueryParam, "param">);
  registry.add_async<&run_debug_message_stats>(command_name::debug_message_stats);
}

}  // namespace zephyn::command
