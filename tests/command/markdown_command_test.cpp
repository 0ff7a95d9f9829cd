// Markdown documents: what each construct renders to, which paths are found and admitted,
// the README order, which images are inlined, and that no raw HTML or unsafe address reaches
// the page.
#include "command/markdown_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"

namespace zephyn::command {
namespace {

namespace fs = std::filesystem;

// Creates parent folders first; binary mode keeps bytes such as "\r\n" and "\0" as written.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds the expected inlined form "data:<mime>;base64,<bytes>" to compare with what
// embed_markdown_image returns.
std::string data_url(std::string_view mime, std::string_view bytes) {
  return std::string("data:") + std::string(mime) + ";base64," + text::base64_encode(bytes);
}

// Three of the four folders become the development, resource and app-data roots; "outside" belongs
// to none and serves the confinement cases.
class MarkdownTest : public ::testing::Test {
 protected:
  MarkdownTest() {
    for (const char* d : {"dev", "res", "data", "outside"}) fs::create_directories(root_ / d);
    folders_.development = root_ / "dev";
    folders_.resource = root_ / "res";
    folders_.app_data = root_ / "data";
  }

  // Reads folders_ on every call, so changing it later in a test changes the result of later
  // calls.
  AppResult<std::string> parse(const std::string& path) {
    return parse_markdown_file(path, folders_);
  }

  testing::TempDir tmp_{"zephyn-markdown-test"};
  fs::path root_ = tmp_.path();
  MarkdownFolders folders_;
};

// --- Rendering -------------------------------------------------------------------------------

TEST_F(MarkdownTest, Constructs) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string html;
  };
  // Rendering cases: a trailing "{#id .class}" set off by a space becomes attributes, with quotes
  // and "<" escaped, even when "_" splits the heading text. Other braces, or braces glued to a
  // word, stay text. Strikethrough, task lists and tables are on; autolinks and smart punctuation
  // are off.
  const std::vector<Case> cases = {
      {"heading attributes", "# Title {#intro .lead .wide}\n",
       "<h1 id=\"intro\" class=\"lead wide\">Title</h1>\n"},
      {"heading attributes are escaped", "## A *b* {#x\"y .c<d}\n",
       "<h2 id=\"x&quot;y\" class=\"c&lt;d\">A <em>b</em></h2>\n"},
      {"attributes across split text", "### a_b {#a_b}\n", "<h3 id=\"a_b\">a_b</h3>\n"},
      {"other braces stay text", "# Title {width=3}\n", "<h1>Title {width=3}</h1>\n"},
      {"braces glued to a word stay", "# Title{#x}\n", "<h1>Title{#x}</h1>\n"},
      {"strikethrough", "~~gone~~\n", "<p><del>gone</del></p>\n"},
      {"task list", "- [x] done\n- [ ] open\n",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"no autolinks", "see www.example.com\n", "<p>see www.example.com</p>\n"},
      {"no smart punctuation", "\"quoted\" -- text...\n", "<p>&quot;quoted&quot; -- text...</p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_markdown(c.markdown, root_), c.html);
  }

  // Footnote output is checked only by fragments (reference, section, note text), so the rest of
  // its markup is not pinned.
  const std::string footnote = render_markdown("Text[^n].\n\n[^n]: The note.\n", root_);
  EXPECT_NE(footnote.find("<sup class=\"footnote-ref\"><a href=\"#fn-n\""), std::string::npos)
      << footnote;
  EXPECT_NE(footnote.find("<section class=\"footnotes\""), std::string::npos) << footnote;
  EXPECT_NE(footnote.find("The note."), std::string::npos) << footnote;
}

TEST_F(MarkdownTest, NoRawHtmlOrUnsafeAddresses) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string html;
  };
  // Raw HTML becomes an "omitted" comment. javascript: (in any letter case), vbscript:, file: and
  // data:text/html targets leave an empty href or src. data:image addresses are kept, including a
  // hand-written SVG one, and "&" in a web link is escaped to "&amp;".
  const std::vector<Case> cases = {
      {"script block", "<script>alert(1)</script>\n", "<!-- raw HTML omitted -->\n"},
      {"inline tag", "a <img src=x onerror=alert(1)> b\n",
       "<p>a <!-- raw HTML omitted --> b</p>\n"},
      {"javascript link", "[x](javascript:alert(1))\n", "<p><a href=\"\">x</a></p>\n"},
      {"mixed-case scheme", "[x](JaVaScRiPt:alert(1))\n", "<p><a href=\"\">x</a></p>\n"},
      {"vbscript link", "[x](vbscript:msgbox)\n", "<p><a href=\"\">x</a></p>\n"},
      {"file link", "[x](file:///etc/passwd)\n", "<p><a href=\"\">x</a></p>\n"},
      {"data page link", "[x](data:text/html,hi)\n", "<p><a href=\"\">x</a></p>\n"},
      {"javascript image", "![x](javascript:alert(1))\n", "<p><img src=\"\" alt=\"x\" /></p>\n"},
      {"data svg written by hand keeps its way through",
       "![s](data:image/svg+xml;base64,PHN2Zy8+)\n",
       "<p><img src=\"data:image/svg+xml;base64,PHN2Zy8+\" alt=\"s\" /></p>\n"},
      {"data png image kept", "![p](data:image/png;base64,AAAA)\n",
       "<p><img src=\"data:image/png;base64,AAAA\" alt=\"p\" /></p>\n"},
      {"web link kept", "[x](https://example.com/a?b=1&c=2)\n",
       "<p><a href=\"https://example.com/a?b=1&amp;c=2\">x</a></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_markdown(c.markdown, root_), c.html);
  }
}

// --- Images ----------------------------------------------------------------------------------

TEST_F(MarkdownTest, ImagesInsideTheDocumentFolderAreInlined) {
  const fs::path doc = root_ / "res" / "doc";
  // The length 10 is given because the bytes hold "\0"; building from the bare literal would stop
  // at that byte.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\x01", 10);
  write_file(doc / "img/logo.png", png);
  write_file(doc / "photo.JPG", "jpg-bytes");
  write_file(doc / "pic.webp", "webp");
  // A file named only ".png" has no stem and must not be inlined.
  write_file(doc / ".png", "hidden");
  write_file(doc / "notes.txt", "text");
  // Same name one folder up, to show that "../logo.png" is not inlined.
  write_file(root_ / "res" / "logo.png", "outside the document folder");
  write_file(root_ / "outside" / "secret.png", "secret");
  // The link lies inside the document folder but points outside it; the case below expects it left
  // as written.
  fs::create_symlink(root_ / "outside" / "secret.png", doc / "link.png");
  // Opening this pipe for reading would block with no writer, so its case also requires the path
  // to be rejected without reading it.
  ASSERT_EQ(mkfifo((doc / "pipe.png").c_str(), 0600), 0);
  {
    std::ofstream big(doc / "big.gif", std::ios::binary);
    // Seeking to the cap and writing one byte makes the file exactly kMaxInlinedImageBytes + 1
    // bytes long.
    big.seekp(static_cast<std::streamoff>(kMaxInlinedImageBytes));
    big.put('x');  // one byte over the cap
  }
  write_file(doc / "exact.gif", std::string(16, 'g'));

  struct Case {
    const char* src;
    std::string result;
  };
  // Only files inside the document folder with an image extension are inlined, matched without
  // regard to case ("photo.JPG" gives image/jpeg). "./img/../img" resolves back inside the folder.
  // A query suffix, a URL with a scheme, a data address or an empty source comes back unchanged.
  const std::vector<Case> cases = {
      {"img/logo.png", data_url("image/png", png)},
      {"./img/../img/logo.png", data_url("image/png", png)},
      {"photo.JPG", data_url("image/jpeg", "jpg-bytes")},
      {"pic.webp", data_url("image/webp", "webp")},
      {"exact.gif", data_url("image/gif", std::string(16, 'g'))},
      {"../logo.png", "../logo.png"},
      {"link.png", "link.png"},
      {".png", ".png"},
      {"notes.txt", "notes.txt"},
      {"pipe.png", "pipe.png"},
      {"big.gif", "big.gif"},
      {"missing.png", "missing.png"},
      {"img/logo.png?v=1", "img/logo.png?v=1"},
      {"https://example.com/a.png", "https://example.com/a.png"},
      {"http://example.com/a.png", "http://example.com/a.png"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"asset://localhost/a.png", "asset://localhost/a.png"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(embed_markdown_image(c.src, doc), c.result);
  }
  // An absolute path inside the folder is inlined, one outside it is not.
  EXPECT_EQ(embed_markdown_image((doc / "img/logo.png").string(), doc), data_url("image/png", png));
  EXPECT_EQ(embed_markdown_image((root_ / "outside/secret.png").string(), doc),
            (root_ / "outside/secret.png").string());

  // Through the renderer: reference images too, SVG as its own tag, links never.
  write_file(doc / "d.svg", "<svg/>");
  write_file(doc / "page.md",
             "![logo](img/logo.png \"Logo\") ![ref][r] ![*vec* `g`](d.svg)\n"
             "[file](img/logo.png)\n\n[r]: img/logo.png\n");
  // "doc/page.md" is found under res, since dev has no doc folder. Inline and reference images are
  // inlined; the plain link keeps its href.
  auto html = parse("doc/page.md");
  ASSERT_TRUE(html.ok()) << html.error();
  const std::string inlined = data_url("image/png", png);
  EXPECT_EQ(*html, "<p><img src=\"" + inlined + "\" alt=\"logo\" title=\"Logo\" /> <img src=\"" +
                       inlined + "\" alt=\"ref\" /> <img src=\"" +
                       data_url("image/svg+xml", "<svg/>") +
                       "\" alt=\"vec g\" />\n<a href=\"img/logo.png\">file</a></p>\n");
}

// --- Finding and confinement -----------------------------------------------------------------

TEST_F(MarkdownTest, FindsAndConfinesDocuments) {
  // The fixtures cover several traps. both.md exists in dev and res, and dev wins. "httpdocs"
  // starts like a scheme. res2 shares a prefix with res but lies outside it. A symlink leaves res,
  // and the Latin-1 byte 0xE9 is invalid UTF-8. A pipe is not a regular file.
  write_file(root_ / "res/docs/guide.md", "# Resource guide\n");
  write_file(root_ / "res/both.md", "resource\n");
  write_file(root_ / "dev/both.md", "development\n");
  write_file(root_ / "res/httpdocs/x.md", "httpdocs\n");
  write_file(root_ / "data/notes/a.md", "*data*\n");
  write_file(root_ / "outside.md", "next to the folders\n");
  write_file(root_ / "outside/a.md", "outside\n");
  write_file(root_ / "res2/a.md", "sibling with a longer name\n");
  write_file(root_ / "res/latin1.md", "caf\xe9\n");
  fs::create_symlink(root_ / "outside/a.md", root_ / "res/escape.md");
  ASSERT_EQ(mkfifo((root_ / "res/pipe.md").c_str(), 0600), 0);

  // Error texts for relative paths are built on the development folder and left unnormalised, as
  // "../outside.md" shows.
  const std::string dev = (root_ / "dev").string();
  using Kind = AppError::Kind;
  struct Case {
    std::string path;
    Result<std::string, std::string> reply;
    // Read only for failure cases; the default is never compared on success.
    Kind kind = Kind::Wrapped;  // of a failure
  };
  // The empty path names the development folder itself, hence "Is a directory". A URL is resolved
  // as a path and is NotFound. An embedded NUL appears in the not-found message as given.
  const std::vector<Case> cases = {
      {"docs/guide.md", std::string("<h1>Resource guide</h1>\n")},
      {"both.md", std::string("<p>development</p>\n")},
      {"httpdocs/x.md", std::string("<p>httpdocs</p>\n")},
      {(root_ / "data/notes/a.md").string(), std::string("<p><em>data</em></p>\n")},
      {"../outside.md", Err("拒绝访问越界文件路径: " + dev + "/../outside.md"),
       Kind::InvalidArgument},
      {(root_ / "outside/a.md").string(),
       Err("拒绝访问越界文件路径: " + (root_ / "outside/a.md").string()), Kind::InvalidArgument},
      {(root_ / "res2/a.md").string(),
       Err("拒绝访问越界文件路径: " + (root_ / "res2/a.md").string()), Kind::InvalidArgument},
      {"escape.md", Err("拒绝访问越界文件路径: " + (root_ / "res/escape.md").string()),
       Kind::InvalidArgument},
      {"http://example.com/a.md",
       Err(std::string("无法解析文件路径 http://example.com/a.md: No such file or directory")),
       Kind::NotFound},
      {"docs", Err("无法读取文件 " + (root_ / "res/docs").string() + ": Is a directory"),
       Kind::InvalidArgument},
      {"", Err("无法读取文件 " + dev + "/: Is a directory"), Kind::InvalidArgument},
      {"latin1.md",
       Err("无法读取文件 " + (root_ / "res/latin1.md").string() +
           ": stream did not contain valid UTF-8"),
       Kind::Decode},
      {"pipe.md", Err("无法读取文件 " + (root_ / "res/pipe.md").string() + ": not a regular file"),
       Kind::InvalidArgument},
      {"missing.md", Err(std::string("无法找到文件: missing.md")), Kind::NotFound},
      {std::string("guide\0.md", 9), Err("无法找到文件: " + std::string("guide\0.md", 9)),
       Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = parse(c.path);
    // Success is compared first, so the value or the error is read only when the variant really
    // holds it.
    ASSERT_EQ(r.ok(), c.reply.ok()) << (r.ok() ? *r : r.error().text());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.reply);
    } else {
      EXPECT_EQ(r.error().text(), c.reply.error());
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }

  // A folder that does not exist takes no part.
  folders_.development = root_ / "gone";
  EXPECT_EQ(*parse("both.md"), "<p>resource</p>\n");
}

TEST_F(MarkdownTest, ReadmeByLanguageInFolderOrder) {
  write_file(root_ / "dev/README.md", "dev zh\n");
  write_file(root_ / "dev/README.en.md", "dev en\n");
  write_file(root_ / "data/docs/README.en.md", "data en\n");
  // From the cases, the search goes res/docs, then data/docs, then the dev root. For "zh",
  // res/docs/README.md fails to decode, no data/docs copy exists, and dev wins. For others,
  // data/docs/README.en.md comes before dev/README.en.md.
  write_file(root_ / "res/docs/README.md", "res zh \xff\n");  // unreadable: the next one counts

  struct Case {
    const char* language;
    const char* html;
  };
  // Only exactly "zh" selects README.md; "zh-CN", "ZH" and "" all fall back to README.en.md.
  for (const auto& c : std::vector<Case>{{"zh", "<p>dev zh</p>\n"},
                                         {"zh-CN", "<p>data en</p>\n"},
                                         {"ZH", "<p>data en</p>\n"},
                                         {"", "<p>data en</p>\n"}}) {
    SCOPED_TRACE(c.language);
    auto r = readme_html(c.language, folders_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.html);
  }
  // Once res/docs holds README.en.md, it comes before the data/docs copy.
  write_file(root_ / "res/docs/README.en.md", "res en\n");
  EXPECT_EQ(*readme_html("en", folders_), "<p>res en</p>\n");

  // No folder here exists or is set, so the search ends in NotFound, naming README.en.md for "en".
  MarkdownFolders none{root_ / "x", std::nullopt, root_ / "y"};
  auto missing = readme_html("en", none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "无法找到 README.en.md 文件");
  EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
}

}  // namespace
}  // namespace zephyn::command
