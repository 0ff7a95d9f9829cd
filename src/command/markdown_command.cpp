/*
 * Renders Markdown documents to HTML fragments for the front end, reading only files that lie
 * inside the program's folders. parse_markdown_file finds the path, resolves it with realpath,
 * requires it to lie inside one of the resolved folders, reads it through an open beneath that
 * folder, checks that it is UTF-8, and passes it to render_markdown. render_markdown parses with
 * cmark-gfm and its extensions. rewrite_tree then inlines local images through
 * embed_markdown_image and collects headings and SVG images. It changes those only after the walk,
 * so the tree is never altered under a running iterator. The two commands run this work on the
 * blocking pool and return errors as text.
 */
#include "command/markdown_command.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/safe_open.h"
#include "base/text.h"

#ifndef ZEPHYN_MARKDOWN_DEV_DIR
// Builds that do not define the folder get the empty string, and markdown_folders then leaves
// `development` absent.
#define ZEPHYN_MARKDOWN_DEV_DIR ""
#endif

namespace zephyn::command {

namespace fs = std::filesystem;

// Each folder is set only when it is known; the lookups below skip an absent one.
MarkdownFolders markdown_folders(const shell::Paths& paths) {
  MarkdownFolders f;
  if (std::string_view dev = ZEPHYN_MARKDOWN_DEV_DIR; !dev.empty()) f.development = fs::path(dev);
  if (auto r = paths.resource_dir()) f.resource = *r;
  if (auto r = paths.app_data_dir()) f.app_data = *r;
  return f;
}

namespace {

// --- Files ---------------------------------------------------------------------------------

// The system's error as text, of the kind its number says.
Unexpected<AppError> system_failure(int error) {
  // The AppError kind is chosen from the errno value, and the text comes from strerror.
  return fail(kind_of_errno(error), std::strerror(error));
}

// The absolute path with links and dots resolved, or the system's error.
AppResult<std::string> canonical(const std::string& path) {
  // An embedded NUL would cut the C string short, so "a\0b" would name "a"; such a path is refused
  // with EINVAL before any system call.
  if (path.find('\0') != std::string::npos) return system_failure(EINVAL);
  // With a null buffer, realpath allocates its result, which the unique_ptr releases with free. It
  // fails when any component is missing, so only existing files resolve.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return system_failure(errno);
  return std::string(resolved.get());
}

// Whether `path` is `root` or lies below it, compared by whole components.
bool inside(std::string_view path, std::string_view root) {
  // Every absolute path lies below "/", and the component test below would look for "//", so the
  // root gets its own case.
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  // The character after the prefix must end a component. For example, "/app/docs/a.md" is inside
  // "/app/docs", but "/app/docsx/a.md" is not, because of the 'x'.
  return path.size() == root.size() || path[root.size()] == '/';
}

// Closes the descriptor on every return path; the -1 of a failed open is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole content of the regular file open as `fd`.
AppResult<std::string> read_regular_fd(int fd, std::uint64_t limit) {
  struct stat st {};
  // fstat is taken on the open descriptor, so the type and size checked are those of the file
  // actually read.
  if (::fstat(fd, &st) != 0) return system_failure(errno);
  if (S_ISDIR(st.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(AppError::Kind::InvalidArgument, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(AppError::Kind::LimitReached, "file too large");
  }
  std::string out;
  // st_size is only a hint for the reservation; the loop reads until end of file.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // The limit is checked again while reading, because the file can grow after fstat.
    if (out.size() > limit) return fail(AppError::Kind::LimitReached, "file too large");
  }
  return out;
}

// The whole content of a regular file, read from one open. The open does not block, so a
// FIFO or a device neither hangs the read nor passes as a file.
AppResult<std::string> read_regular_file(const std::string& path,
                                         std::uint64_t limit = UINT64_MAX) {
  if (path.find('\0') != std::string::npos) return system_failure(EINVAL);
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting. The
  // type check in read_regular_fd then rejects it.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return system_failure(errno);
  return read_regular_fd(f.fd, limit);
}

// As read_regular_file, for a checked path `canonical` inside `root`: opened beneath the root,
// so a folder swapped for a link after the check cannot lead the read out of it.
AppResult<std::string> read_regular_file_beneath(const std::string& root,
                                                 const std::string& canonical,
                                                 std::uint64_t limit = UINT64_MAX) {
  // This gives the path relative to the root: for example, root "/app/docs" and
  // "/app/docs/img/a.png" give "img/a.png". Any failure of the open becomes an Io error carrying
  // its message.
  const fs::path relative = fs::path(canonical).lexically_relative(root);
  auto fd = safe_open::open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(AppError::Kind::Io, fd.error().message());
  return read_regular_fd(fd->get(), limit);
}

// This message is shared by read_text_file and parse_markdown_file for content that is not UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// This reads by plain path without confinement; readme_html calls it only on its fixed candidate
// paths.
AppResult<std::string> read_text_file(const std::string& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return bytes;
  if (!text::is_utf8(*bytes)) return fail(AppError::Kind::Decode, std::string(kNotUtf8));
  return bytes;
}

// stat follows links, so a dangling link counts as missing; a path with a NUL always counts as
// missing.
bool exists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// Only the ASCII letters of `s` are folded, so `prefix` must already be lowercase.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The MIME type of an inlinable image by its extension, any letter case.
std::optional<std::string_view> image_mime(const std::string& canonical_path) {
  // The extension comes from the last dot of the file name. For example, "Photo.JPG" gives "jpg"
  // and so "image/jpeg". A name such as ".png", whose only dot comes first, has no extension.
  const std::string name = fs::path(canonical_path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = text::to_lower(std::string_view(name).substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"}};
  for (const auto& [e, mime] : kTypes) {
    if (ext == e) return mime;
  }
  return std::nullopt;
}

// --- Rendering -----------------------------------------------------------------------------

void escape_html(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// The id and classes of a trailing "{#id .class}" of a heading's text.
struct HeadingAttributes {
  std::string id;
  std::vector<std::string> classes;
};

// Splits "Title {#id .a .b}" into "Title" and its attributes; nothing when the text does not
// end in such a group of only #id and .class tokens.
std::optional<std::pair<std::string, HeadingAttributes>> split_heading_attributes(
    std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  if (end == 0 || text[end - 1] != '}') return std::nullopt;
  const auto open = text.rfind('{', end - 1);
  if (open == std::string_view::npos) return std::nullopt;
  // A brace glued to a word, as in "f{#x}", does not start a group.
  if (open > 0 && !is_space(text[open - 1])) return std::nullopt;
  // This takes the text between the braces, with both braces excluded.
  const std::string_view inner = text.substr(open + 1, end - 1 - open - 1);
  HeadingAttributes attrs;
  std::size_t i = 0;
  bool any = false;
  while (i < inner.size()) {
    if (is_space(inner[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < inner.size() && !is_space(inner[j])) ++j;
    const std::string_view token = inner.substr(i, j - i);
    // A lone "#" or "." is not a token, and braces inside the group reject the whole group.
    if (token.size() < 2 || token.find_first_of("{}") != std::string_view::npos)
      return std::nullopt;
    if (token.front() == '#') {
      attrs.id = std::string(token.substr(1));
    } else if (token.front() == '.') {
      attrs.classes.emplace_back(token.substr(1));
    } else {
      return std::nullopt;
    }
    any = true;
    i = j;
  }
  if (!any) return std::nullopt;
  std::size_t keep = open;
  while (keep > 0 && is_space(text[keep - 1])) --keep;
  return std::make_pair(std::string(text.substr(0, keep)), std::move(attrs));
}

// Takes a trailing attribute group off the heading's text and turns the heading into a custom
// block whose first and last inline write the tags with them; the text renders as before.
void apply_heading_attributes(cmark_node* heading) {
  // The group may be spread over several adjacent text nodes, so the trailing run is joined before
  // it is split; any other inline ends the run.
  std::vector<cmark_node*> run;  // the trailing text nodes, last first
  for (cmark_node* n = cmark_node_last_child(heading);
       n != nullptr && cmark_node_get_type(n) == CMARK_NODE_TEXT; n = cmark_node_previous(n))
    run.push_back(n);
  if (run.empty()) return;
  std::string joined;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    const char* literal = cmark_node_get_literal(*it);
    if (literal != nullptr) joined += literal;
  }
  auto split = split_heading_attributes(joined);
  if (!split) return;

  // The earliest text node keeps the title, and the later ones are freed, since their text is now
  // part of the title or the group.
  cmark_node* first = run.back();
  cmark_node_set_literal(first, split->first.c_str());
  for (std::size_t i = 0; i + 1 < run.size(); ++i) cmark_node_free(run[i]);

  const int level = cmark_node_get_heading_level(heading);
  // For example, level 2 with id "start" and class "wide" gives `<h2 id="start" class="wide">`.
  std::string open = fmt::format("<h{}", level);
  if (!split->second.id.empty()) {
    open += " id=\"";
    escape_html(open, split->second.id);
    open += '"';
  }
  if (!split->second.classes.empty()) {
    open += " class=\"";
    for (std::size_t i = 0; i < split->second.classes.size(); ++i) {
      if (i > 0) open += ' ';
      escape_html(open, split->second.classes[i]);
    }
    open += '"';
  }
  open += '>';
  const std::string close = fmt::format("</h{}>", level);
  // The tags are inline nodes around the text: a custom block writes line breaks around its
  // own texts, which a heading does not have.
  cmark_node* before = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(before, open.c_str());
  cmark_node_set_on_exit(before, "");
  cmark_node* after = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(after, close.c_str());
  cmark_node_set_on_exit(after, "");
  cmark_node_prepend_child(heading, before);
  cmark_node_append_child(heading, after);
  // As a custom block with empty texts, the heading writes no tag of its own, so the HTML comes
  // only from the two inline nodes added above.
  cmark_node_set_type(heading, CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_set_on_enter(heading, "");
  cmark_node_set_on_exit(heading, "");
}

// The image's alt text as the HTML writer renders it: the literal text of its descendants.
std::string alt_text(cmark_node* image) {
  std::string out;
  cmark_iter* iter = cmark_iter_new(image);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(iter);
    if (n == image || ev != CMARK_EVENT_ENTER) continue;
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        if (const char* l = cmark_node_get_literal(n)) escape_html(out, l);
        break;
      case CMARK_NODE_LINEBREAK:
      case CMARK_NODE_SOFTBREAK:
        out += ' ';
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  return out;
}

// The HTML writer's safe mode empties every data:image/svg+xml source; an SVG in <img> runs
// no script, so such an image is written as a finished tag of its own.
void write_svg_image(cmark_node* image) {
  std::string tag = "<img src=\"";
  escape_html(tag, cmark_node_get_url(image));
  tag += "\" alt=\"";
  tag += alt_text(image);
  if (const char* title = cmark_node_get_title(image); title != nullptr && *title != '\0') {
    tag += "\" title=\"";
    escape_html(tag, title);
  }
  tag += "\" />";
  cmark_node* replacement = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(replacement, tag.c_str());
  cmark_node_set_on_exit(replacement, "");
  if (cmark_node_replace(image, replacement)) {
    cmark_node_free(image);
  } else {
    cmark_node_free(replacement);
  }
}

// Both "data:image/svg+xml;base64,..." and "data:image/svg+xml,..." match, in any letter case.
bool is_svg_data_url(std::string_view url) {
  return starts_with_nocase(url, "data:image/svg+xml;") ||
         starts_with_nocase(url, "data:image/svg+xml,");
}

// The SVG test looks at the rewritten source. This covers inlined .svg files as well as SVG data
// URLs written in the document itself.
void rewrite_tree(cmark_node* root, const fs::path& image_base) {
  std::vector<cmark_node*> headings, svgs;
  cmark_iter* iter = cmark_iter_new(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_HEADING:
        headings.push_back(n);
        break;
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(n);
        std::string src = url != nullptr ? url : "";
        std::string replaced = embed_markdown_image(src, image_base);
        if (replaced != src) cmark_node_set_url(n, replaced.c_str());
        if (is_svg_data_url(replaced)) svgs.push_back(n);
        break;
      }
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  // The headings and SVG images are changed only after the iterator has been freed.
  for (auto* h : headings) apply_heading_attributes(h);
  for (auto* image : svgs) write_svg_image(image);
}

// The extensions are registered once per process, because renders may run at the same time on
// several blocking threads.
void register_extensions_once() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

std::string embed_markdown_image(std::string_view src, const fs::path& base) {
  const std::string source(src);
  // Sources with these prefixes are kept as given; the comparison is case-sensitive.
  for (std::string_view keep : {"http://", "https://", "data:", "asset://"}) {
    if (src.substr(0, keep.size()) == keep) return source;
  }
  if (source.find('\0') != std::string::npos) return source;
  // Appending an absolute source replaces the base: "/etc/x.png" stays "/etc/x.png" and then fails
  // the inside test. realpath resolves links, so a link leading out of the folder fails that test
  // as well.
  auto image = canonical((base / source).string());
  if (!image) return source;
  auto folder = canonical(base.string());
  // If the base itself cannot be resolved, the unresolved base serves as the root for the test.
  const std::string root = folder ? *folder : base.string();
  if (!inside(*image, root)) return source;
  auto mime = image_mime(*image);
  if (!mime) return source;
  // The image is read beneath the root, up to kMaxInlinedImageBytes. Any failure keeps the
  // original source.
  auto bytes = read_regular_file_beneath(root, *image, kMaxInlinedImageBytes);
  if (!bytes) return source;
  return fmt::format("data:{};base64,{}", *mime, text::base64_encode(*bytes));
}

std::string render_markdown(std::string_view text, const fs::path& image_base) {
  register_extensions_once();
  // Without CMARK_OPT_UNSAFE, the HTML writer replaces raw HTML with a comment and empties
  // dangerous link and image destinations.
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES;
  cmark_parser* parser = cmark_parser_new(options);
  // An extension that is not found is skipped; the same extension list is passed to the HTML
  // writer so that its nodes render.
  for (const char* name : {"table", "strikethrough", "tasklist", "tagfilter"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  // The root is freed before the parser, and the writer's string is freed with free after it has
  // been copied.
  cmark_node* root = cmark_parser_finish(parser);
  rewrite_tree(root, image_base);
  char* html = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
  std::string out = html != nullptr ? html : "";
  std::free(html);
  cmark_node_free(root);
  cmark_parser_free(parser);
  return out;
}

AppResult<std::string> parse_markdown_file(const std::string& file_path,
                                           const MarkdownFolders& folders) {
  // The folders are searched in this order, and the first existing candidate wins.
  const std::array<const std::optional<fs::path>*, 3> bases{&folders.development, &folders.resource,
                                                            &folders.app_data};
  std::optional<std::string> found;
  if (file_path.find('\0') == std::string::npos) {
    // Only web addresses count as given; "httpdocs/x.md" is looked up like any relative path.
    const bool given = file_path.starts_with("/") || file_path.starts_with("http://") ||
                       file_path.starts_with("https://");
    if (given) {
      found = file_path;
    } else {
      for (const auto* base : bases) {
        if (!*base) continue;
        const std::string candidate = (**base / file_path).string();
        if (exists(candidate)) {
          found = candidate;
          break;
        }
      }
    }
  }
  if (!found) return fail(AppError::Kind::NotFound, fmt::format("无法找到文件: {}", file_path));

  // The path that was found is resolved with realpath, so the confinement test below sees the real
  // target of any links.
  auto resolved = canonical(*found);
  if (!resolved)
    return Err(resolved.error().with_prefix(fmt::format("无法解析文件路径 {}", *found)));

  std::optional<std::string> admitted_root;
  // The admitting folder is the first one that contains the resolved path; it need not be the
  // folder the path was found in. An absolute path outside every folder gets InvalidArgument.
  for (const auto* base : bases) {
    if (!*base) continue;
    auto root = canonical((*base)->string());
    if (root && inside(*resolved, *root)) {
      admitted_root = *root;
      break;
    }
  }
  if (!admitted_root) {
    return fail(AppError::Kind::InvalidArgument, fmt::format("拒绝访问越界文件路径: {}", *found));
  }

  // Read through the path that passed the check, opened beneath the folder that admitted it, so
  // a link swapped in meanwhile is not followed out of it.
  auto content = read_regular_file_beneath(*admitted_root, *resolved);
  // Content that is not UTF-8 becomes an error here, so that it shares the prefix added below.
  if (content && !text::is_utf8(*content))
    content = fail(AppError::Kind::Decode, std::string(kNotUtf8));
  if (!content) return Err(content.error().with_prefix(fmt::format("无法读取文件 {}", *found)));

  // Images resolve against the folder of the path as found, not the resolved one. For example,
  // "/app/res/docs/guide.md" gives "/app/res/docs". embed_markdown_image resolves that folder
  // itself.
  fs::path image_base = fs::path(*found).parent_path();
  if (image_base.empty()) image_base = ".";
  return render_markdown(*content, image_base);
}

AppResult<std::string> readme_html(const std::string& language, const MarkdownFolders& folders) {
  // Any language other than "zh", including an empty one, gets the English file.
  const std::string name = language == "zh" ? "README.md" : "README.en.md";
  std::vector<fs::path> candidates;
  if (folders.resource) candidates.push_back(*folders.resource / "docs" / name);
  if (folders.app_data) candidates.push_back(*folders.app_data / "docs" / name);
  if (folders.development) candidates.push_back(*folders.development / name);
  // Any failed read, whether the file is missing, unreadable or not UTF-8, moves on to the next
  // candidate.
  for (const auto& candidate : candidates) {
    auto content = read_text_file(candidate.string());
    if (!content) continue;
    fs::path image_base = candidate.parent_path();
    if (image_base.empty()) image_base = ".";
    return render_markdown(*content, image_base);
  }
  return fail(AppError::Kind::NotFound, fmt::format("无法找到 {} 文件", name));
}

namespace {

Awaitable<CommandResult> parse_markdown(std::string file_path, const CommandContext& ctx) {
  // The folders are built before the blocking call. The lambda's references stay valid because the
  // coroutine frame holds `file_path` and `folders` until the call returns.
  const MarkdownFolders folders = markdown_folders(ctx.app().path());
  auto html = co_await blocking([&] { return parse_markdown_file(file_path, folders); });
  if (!html) co_return Err(html.error().text());
  co_return nlohmann::json(std::move(*html));
}

Awaitable<CommandResult> get_readme_html(std::string language, const CommandContext& ctx) {
  const MarkdownFolders folders = markdown_folders(ctx.app().path());
  auto html = co_await blocking([&] { return readme_html(language, folders); });
  if (!html) co_return Err(html.error().text());
  co_return nlohmann::json(std::move(*html));
}

}  // namespace

void register_markdown_commands(CommandRegistry& registry) {
  // "filePath" and "language" are the argument keys the front end sends with each command.
  registry.add_async<&parse_markdown>(command_name::parse_markdown, arg<std::string, "filePath">);
  registry.add_async<&get_readme_html>(command_name::get_readme_html, arg<std::string, "language">);
}

}  // namespace zephyn::command
