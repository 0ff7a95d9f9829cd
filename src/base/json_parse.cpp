#include "base/json_parse.h"

#include <bit>
#include <cstring>
#include <memory>

// No exceptions from simdjson: its errors are read as values, and its thrown type would make
// this file call into the library beyond its one entry point (see simdjson.entry_points).
#define SIMDJSON_EXCEPTIONS 0
#include <simdjson.h>

#include "base/dynamic_library.h"

ZEPHYN_FORWARDED_LIBRARY(simdjson)

namespace zephyn::json {
namespace {

// Larger texts go to nlohmann, so that a thread's parser stays around a megabyte at most
// (simdjson keeps about 15 bytes per byte of the largest text it has read).
constexpr std::size_t kMaxFastText = 64 * 1024;
constexpr std::size_t kMinCapacity = 4 * 1024;

bool library_ready() {
  static const bool ready = forwarded_library_status(&zephyn_forward_load_simdjson).ok();
  return ready;
}

// One parser per thread, and the padded copy of the text it reads: after the first texts of a
// size, a parse allocates only the values it makes.
struct ThreadParser {
  simdjson::dom::parser parser{kMaxFastText};
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;

  bool fit(std::size_t size) {
    if (size <= capacity) return true;
    const std::size_t want = std::max(std::bit_ceil(size), kMinCapacity);
    if (parser.allocate(want) != simdjson::SUCCESS) return false;
    text.reset(new char[want + simdjson::SIMDJSON_PADDING]);
    std::memset(text.get() + want, 0, simdjson::SIMDJSON_PADDING);
    capacity = want;
    return true;
  }
};

class Copy {
 public:
  Copy(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  // `depth` counts the containers already open around `e`.
  bool value(simdjson::dom::element e, nlohmann::json& out, int depth) {
    using Type = simdjson::dom::element_type;
    switch (e.type()) {
      case Type::ARRAY: {
        if (depth >= max_depth_) return false;
        simdjson::dom::array items = e.get_array().value_unsafe();
        out = nlohmann::json::array();
        auto& into = out.get_ref<nlohmann::json::array_t&>();
        into.reserve(items.size());
        for (simdjson::dom::element item : items) {
          if (!value(item, into.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case Type::OBJECT: {
        if (depth >= max_depth_) return false;
        simdjson::dom::object fields = e.get_object().value_unsafe();
        out = nlohmann::json::object();
        auto& into = out.get_ref<nlohmann::json::object_t&>();
        for (simdjson::dom::key_value_pair field : fields) {
          // A repeated key keeps its last value, as nlohmann's parse does.
          auto slot = into.try_emplace(std::string(field.key)).first;
          if (!value(field.value, slot->second, depth + 1)) return false;
        }
        return true;
      }
      case Type::STRING:
        out = std::string(e.get_string().value_unsafe());
        return true;
      case Type::INT64: {
        const std::int64_t n = e.get_int64().value_unsafe();
        if (n < 0) {
          out = n;
          return true;
        }
        // nlohmann keeps "-0" as a signed zero integer; simdjson reads it as a plain 0.
        if (n == 0 && may_hold_minus_zero()) return false;
        out = static_cast<std::uint64_t>(n);
        return true;
      }
      case Type::UINT64:
        out = e.get_uint64().value_unsafe();
        return true;
      case Type::DOUBLE:
        out = e.get_double().value_unsafe();
        return true;
      case Type::BOOL:
        out = e.get_bool().value_unsafe();
        return true;
      case Type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

 private:
  // Whether the text has a "-0" not followed by a fraction, an exponent or a digit: the only
  // spelling of an integer minus zero. Looked for once, at the first zero; a hit inside a
  // string only sends the text to nlohmann.
  bool may_hold_minus_zero() {
    if (!minus_zero_) {
      minus_zero_ = false;
      for (std::size_t at = text_.find("-0"); at != std::string_view::npos;
           at = text_.find("-0", at + 2)) {
        const char next = at + 2 < text_.size() ? text_[at + 2] : ' ';
        if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) {
          minus_zero_ = true;
          break;
        }
      }
    }
    return *minus_zero_;
  }

  std::string_view text_;
  int max_depth_;
  std::optional<bool> minus_zero_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text, int max_depth) {
  // Empty text is no JSON, and its view may hold no pointer at all to copy from.
  if (text.empty() || text.size() > kMaxFastText || !library_ready()) return std::nullopt;
  thread_local ThreadParser local;
  if (!local.fit(text.size())) return std::nullopt;
  std::memcpy(local.text.get(), text.data(), text.size());
  auto root = local.parser.parse(local.text.get(), text.size(), false);
  if (root.error() != simdjson::SUCCESS) return std::nullopt;
  nlohmann::json out;
  Copy copy(text, max_depth);
  if (!copy.value(root.value_unsafe(), out, 0)) return std::nullopt;
  return out;
}

nlohmann::json parse_or_discarded(std::string_view text) {
  if (auto fast = parse_json_text(text)) return std::move(*fast);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace zephyn::json
