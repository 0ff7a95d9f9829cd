/*
 * Turns a JSON object into an application/x-www-form-urlencoded query string. serialize_query
 * walks the object's members and renders each value as text, with floats going through
 * format_shortest. It then passes both key and text through form_encode and joins the pairs with
 * "&". None of the functions keep state.
 */
#include "im_request_client/query.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zephyn::im_request_client {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Any byte outside these classes is percent-escaped, including each byte of a multi-byte UTF-8
    // character, so "é" (C3 A9) becomes "%C3%A9".
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '*' || b == '-' || b == '.' || b == '_';
    if (keep) {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string format_shortest(double value) {
  // Zero is handled separately so that its sign survives: -0.0 gives "-0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits come from to_chars; only the layout is ours.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  const int k = point - len;

  std::string out = sign;
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

Result<std::string, std::string> serialize_query(const nlohmann::json& query) {
  if (query.is_null() || (query.is_array() && query.empty())) return std::string();
  if (!query.is_object()) return Err(std::string("top-level query must be an object"));
  std::string out;
  for (const auto& [key, value] : query.items()) {
    std::string text;
    if (value.is_string()) {
      text = value.get_ref<const std::string&>();
    } else if (value.is_number_unsigned()) {
      text = std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      text = std::to_string(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      text = format_shortest(value.get<double>());
    } else if (value.is_boolean()) {
      text = value.get<bool>() ? "true" : "false";
    } else {
      return Err("unsupported value for query member " + key);
    }
    // Pairs are written in the object's iteration order, which nlohmann::json keeps sorted by key.
    // The first pair gets no leading "&".
    if (!out.empty()) out += '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(text);
  }
  return out;
}

}  // namespace zephyn::im_request_client
