#include "base/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace zephyn::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether the eight bytes at `p` are all ASCII that a JSON string holds as it is: none below
// 0x20, none 0x80 or above, no quote and no backslash.
bool plain_ascii8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // A byte below n shows in (w - n) & ~w & high (exact as a yes or no for n <= 128); a byte
  // equal to c is a zero byte of w ^ c.
  const auto below = [&](std::uint64_t v, unsigned n) { return (v - kOnes * n) & ~v & kHigh; };
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return ((w & kHigh) | below(w, 0x20) | below(quote, 1) | below(backslash, 1)) == 0;
}

// What stands in a JSON string for each byte below 0x60 that cannot stand as it is: a quote,
// a backslash, a control character (\b \f \n \r \t, the rest as \u00xx).
struct Escape {
  char bytes[6] = {};
  std::uint8_t size = 0;
  constexpr std::string_view text() const { return {bytes, size}; }
};
constexpr std::array<Escape, 0x60> kEscapes = [] {
  std::array<Escape, 0x60> table{};
  for (unsigned c = 0; c < 0x20; ++c)
    table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  const auto named = [&](unsigned char c, char name) { table[c] = {{'\\', name}, 2}; };
  named('"', '"');
  named('\\', '\\');
  named('\b', 'b');
  named('\f', 'f');
  named('\n', 'n');
  named('\r', 'r');
  named('\t', 't');
  return table;
}();

// Walks `s` as the inside of a JSON string literal: `sink.keep(p, n)` for each stretch that
// stays as it is, `sink.replace(text)` for what stands for the one byte after it. The writer
// and the measure share it, so that the size always is what the writer appends.
template <class Sink>
void walk_string(std::string_view s, Sink& sink) {
  std::size_t run = 0;  // start of the pending stretch kept as it is
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while they need nothing but copying.
    while (i + 8 <= s.size() && plain_ascii8(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
    if (c >= 0x80) {
      if (std::size_t n = text::utf8_sequence_length(s, i)) {
        i += n;
        continue;
      }
    } else {
      replacement = kEscapes[c].text();
    }
    sink.keep(s.data() + run, i - run);
    sink.replace(replacement);
    run = ++i;
  }
  sink.keep(s.data() + run, s.size() - run);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  struct Writer {
    std::string& out;
    void keep(const char* p, std::size_t n) { out.append(p, n); }
    // By its size, so that each append copies a known number of bytes.
    void replace(std::string_view text) {
      switch (text.size()) {
        case 2:
          out.append(text.data(), 2);
          break;
        case 3:
          out.append(text.data(), 3);
          break;
        default:
          out.append(text.data(), 6);
      }
    }
  } writer{out};
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  walk_string(s, writer);
  out.push_back('"');
}

char* write_string(char* out, std::string_view s) {
  struct Writer {
    char* at;
    void keep(const char* p, std::size_t n) {
      if (n == 0) return;  // `p` may be the end of an empty text
      std::memcpy(at, p, n);
      at += n;
    }
    void replace(std::string_view text) {
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    }
  } writer{out};
  *writer.at++ = '"';
  walk_string(s, writer);
  *writer.at++ = '"';
  return writer.at;
}

bool string_as_is(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && plain_ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = text::utf8_sequence_length(s, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (c < 0x20 || c == '"' || c == '\\') return false;
    ++i;
  }
  return true;
}

std::size_t string_size(std::string_view s) {
  struct Measure {
    std::size_t size = 2;  // the quotes
    void keep(const char*, std::size_t n) { size += n; }
    void replace(std::string_view text) { size += text.size(); }
  } measure;
  walk_string(s, measure);
  return measure.size;
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form ("d.ddde±x");
  // the layout (plain up to 16 integer digits, "0.0000d" down to 1e-5, else "de±x") is ours.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, r.ptr - sci);
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto epos = text.find('e');
  std::string_view mant = text.substr(0, epos);
  int exp10 = 0;
  std::from_chars(text.data() + epos + 1 + (text[epos + 1] == '+'), text.data() + text.size(),
                  exp10);
  char digits[24];
  int len = 0;
  for (char c : mant)
    if (c != '.') digits[len++] = c;
  while (len > 1 && digits[len - 1] == '0') --len;
  const int point = exp10 + 1;  // position of the decimal point after the first digit
  if (len <= point && point <= 16) {
    out.append(digits, len);
    out.append(static_cast<std::size_t>(point - len), '0');
    out.append(".0");
  } else if (0 < point && point <= 16) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, len - point);
  } else if (-5 < point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, len);
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, len - 1);
    }
    out.push_back('e');
    write_int(out, point - 1);
  }
}

namespace {

void write_scalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case T::number_integer:
      write_int(out, v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      write_uint(out, v.get<std::uint64_t>());
      break;
    case T::number_float:
      write_double(out, v.get<double>());
      break;
    default:
      out.append("null");
      break;
  }
}

// One open object or array while writing.
struct Level {
  bool object;
  nlohmann::json::object_t::const_iterator obj, obj_end;
  nlohmann::json::array_t::const_iterator arr, arr_end;
  bool first = true;
};

}  // namespace

// Iterative, so values nested arbitrarily deep (parsed elsewhere) cannot exhaust the stack.
void write_value(std::string& out, const nlohmann::json& root) {
  std::vector<Level> stack;
  const nlohmann::json* next = &root;
  for (;;) {
    if (next != nullptr) {
      if (next->is_object()) {
        const auto& o = next->get_ref<const nlohmann::json::object_t&>();
        out.push_back('{');
        stack.push_back(Level{true, o.begin(), o.end(), {}, {}});
      } else if (next->is_array()) {
        const auto& a = next->get_ref<const nlohmann::json::array_t&>();
        out.push_back('[');
        stack.push_back(Level{false, {}, {}, a.begin(), a.end()});
      } else {
        write_scalar(out, *next);
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Level& top = stack.back();
    if (top.object ? top.obj == top.obj_end : top.arr == top.arr_end) {
      out.push_back(top.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (top.object) {
      write_string(out, top.obj->first);
      out.push_back(':');
      next = &top.obj->second;
      ++top.obj;
    } else {
      next = &*top.arr;
      ++top.arr;
    }
  }
}

std::string dump(const nlohmann::json& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace zephyn::json
