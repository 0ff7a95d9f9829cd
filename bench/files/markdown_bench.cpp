// A 1 MB document with every construct rendered by render_markdown, beside the cmark-gfm
// program with the same extensions (`cmark-gfm -e footnotes -e table -e strikethrough
// -e tasklist`, process start included) and the same library called directly, in one run.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "command/markdown_command.h"

namespace {

namespace fs = std::filesystem;

// Builds the input once. Each pass of the loop appends one block: a heading with attributes,
// inline marks, a link with a footnote reference, a task list, an aligned table, a fenced code
// block, a quote, an image and the footnote's definition. The text is written to dir/doc.md so the
// program baseline reads the same bytes, and dir is what render_markdown gets.
struct Document {
  fs::path dir;
  std::string text;
  Document() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-markdown-bench-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX inside tmpl's own buffer, which is why data() is passed
    // rather than a copy.
    dir = ::mkdtemp(tmpl.data());
    // The size is checked only before a block is added, so the text ends at 1,000,000 bytes or
    // more, past that mark by less than one block.
    for (int i = 0; text.size() < 1'000'000; ++i) {
      const std::string n = std::to_string(i);
      text += "## Section " + n + " {#s" + n + " .part}\n\n";
      text +=
          "Some *emphasis*, **strong** text, `code`, ~~struck~~ and a [link](https://example.com/" +
          n + ") with a note[^" + n + "].\n\n";
      text += "- [x] done " + n + "\n- [ ] open\n- plain item\n\n";
      text += "| a | b | c |\n|---|:-:|--:|\n| " + n + " | two | three |\n| x | y | z |\n\n";
      text += "```\ncode block " + n + "\n```\n\n> quoted line " + n + "\n\n";
      // The image points at img/<n>.png under dir, and nothing here ever creates that file.
      text += "![missing image](img/" + n + ".png)\n\n";
      text += "[^" + n + "]: Footnote " + n + ".\n\n";
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any benchmark reads it.
    std::ofstream(dir / "doc.md") << text;
  }
  ~Document() {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    fs::remove_all(dir, ec);
  }
};

Document& doc() {
  // The document is built by whichever benchmark runs first and shared by all three.
  static Document d;
  return d;
}

void BM_RenderMarkdown(benchmark::State& state) {
  auto& d = doc();
  for (auto _ : state) benchmark::DoNotOptimize(zephyn::command::render_markdown(d.text, d.dir));
  // Throughput is iterations times input size, so all three benchmarks report against the same
  // byte count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}

void BM_CmarkGfmProgramBaseline(benchmark::State& state) {
  auto& d = doc();
  // The path is quoted for the shell, and output is discarded so only parsing and rendering are
  // measured.
  const std::string line = "cmark-gfm -e footnotes -e table -e strikethrough -e tasklist '" +
                           (d.dir / "doc.md").string() + "' > /dev/null";
  for (auto _ : state) {
    // A nonzero status marks the run as failed, but the loop keeps going.
    if (std::system(line.c_str()) != 0) state.SkipWithError("cmark-gfm failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}

void BM_CmarkGfmLibraryBaseline(benchmark::State& state) {
  auto& d = doc();
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    // A new parser on every iteration puts its setup and the attaching of extensions inside the
    // timing, just as each program run pays for it.
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
    for (const char* name : {"table", "strikethrough", "tasklist", "tagfilter"})
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, d.text.data(), d.text.size());
    cmark_node* root = cmark_parser_finish(parser);
    // The parser's extension list is passed in so table, strikethrough and task-list nodes render.
    // The returned string is heap memory freed with free below.
    char* html =
        cmark_render_html(root, CMARK_OPT_FOOTNOTES, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}

// UseRealTime because the work happens in child processes, which this process's CPU time would not
// count.
BENCHMARK(BM_CmarkGfmProgramBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CmarkGfmLibraryBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace
