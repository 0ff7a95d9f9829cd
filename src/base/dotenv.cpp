#include "base/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

namespace zephyn {

namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Parses the file one entry at a time; a quoted value may span lines. Each entry is
// handed to `apply` as soon as it is read, so a later malformed line keeps earlier ones.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Returns false at the first malformed entry.
  template <class Apply>
  bool run(Apply&& apply) {
    for (;;) {
      skip_whitespace_and_comments();
      if (at_end()) return true;
      std::string key, value;
      if (!entry(key, value)) return false;
      defined_[key] = value;
      apply(key, value);
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_whitespace_and_comments() {
    while (!at_end()) {
      const char c = peek();
      if (is_blank(c) || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++i_;
  }

  bool entry(std::string& key, std::string& value) {
    if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() && is_blank(s_[i_ + 6])) {
      i_ += 6;
      skip_blanks();
    }
    const auto start = i_;
    while (!at_end() && is_key_char(peek())) ++i_;
    key.assign(s_.substr(start, i_ - start));
    if (key.empty()) return false;
    skip_blanks();
    if (at_end() || peek() != '=') return false;
    ++i_;
    skip_blanks();
    return parse_value(value);
  }

  // Unquoted text ends at a blank or the line's end; 'single' quotes are literal;
  // "double" quotes take backslash escapes; $NAME and ${NAME} expand outside single quotes.
  bool parse_value(std::string& out) {
    enum class Quote { None, Single, Double } quote = Quote::None;
    bool ended = false;  // an unquoted blank was met: only a comment may follow
    while (!at_end()) {
      const char c = peek();
      if (quote == Quote::None && (c == '\n' || c == '\r')) break;
      if (ended) {
        if (is_blank(c)) {
          ++i_;
          continue;
        }
        if (c == '#') {
          skip_to_line_end();
          break;
        }
        return false;
      }
      ++i_;
      switch (quote) {
        case Quote::Single:
          if (c == '\'')
            quote = Quote::None;
          else
            out.push_back(c);
          break;
        case Quote::Double:
          if (c == '"') {
            quote = Quote::None;
          } else if (c == '\\') {
            if (at_end()) return false;
            const char e = s_[i_++];
            switch (e) {
              case 'n':
                out.push_back('\n');
                break;
              case 'r':
                out.push_back('\r');
                break;
              case 't':
                out.push_back('\t');
                break;
              case '\\':
              case '"':
              case '\'':
              case '$':
                out.push_back(e);
                break;
              default:
                return false;
            }
          } else if (c == '$') {
            if (!substitute(out)) return false;
          } else {
            out.push_back(c);
          }
          break;
        case Quote::None:
          if (c == '\'') {
            quote = Quote::Single;
          } else if (c == '"') {
            quote = Quote::Double;
          } else if (is_blank(c)) {
            ended = true;
          } else if (c == '#' && out.empty()) {
            skip_to_line_end();
            return true;
          } else if (c == '\\') {
            if (at_end()) return false;
            out.push_back(s_[i_++]);
          } else if (c == '$') {
            if (!substitute(out)) return false;
          } else {
            out.push_back(c);
          }
          break;
      }
    }
    return quote == Quote::None;
  }

  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') ++i_;
  }

  // After a '$': appends the value of the named variable (the environment first, then
  // what this file defined earlier); a '$' not followed by a name stays as it is.
  bool substitute(std::string& out) {
    std::string name;
    if (!at_end() && peek() == '{') {
      ++i_;
      while (!at_end() && peek() != '}' && peek() != '\n') name.push_back(s_[i_++]);
      if (at_end() || peek() != '}') return false;
      ++i_;
    } else {
      while (!at_end() && (is_key_char(peek()) && peek() != '.')) name.push_back(s_[i_++]);
      if (name.empty()) {
        out.push_back('$');
        return true;
      }
    }
    if (const char* v = std::getenv(name.c_str())) {
      out += v;
    } else if (auto it = defined_.find(name); it != defined_.end()) {
      out += it->second;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::map<std::string, std::string> defined_;
};

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start_dir) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(start_dir, ec);
  if (ec) return std::nullopt;
  for (;;) {
    const auto candidate = dir / ".env";
    const auto status = std::filesystem::status(candidate, ec);
    if (std::filesystem::is_regular_file(status)) return candidate;
    // Anything but "not there" (a permission error, say) ends the search quietly.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start_dir) {
  auto file = find_dotenv(start_dir);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  Parser(text).run([](const std::string& key, const std::string& value) {
    // Variables already set (by the shell or the system) win over the file.
    if (value.find('\0') != std::string::npos) return;
    setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  });
  return file;
}

}  // namespace zephyn
