// Markdown documents: a file the front end names, confined to the program's folders, or the
// program's README, rendered to an HTML fragment with the local images of the document's
// folder inlined as data URLs (`parse_markdown`, `get_readme_html`). No raw HTML reaches the
// page: the fragment lands in a page that can call every command.
//
// Everything here blocks (file reads and rendering): callers on the runtime use blocking().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "context/command_registry.h"
#include "shell/paths.h"

namespace zephyn::command {

// The three folders documents are found in and confined to; an absent one takes no part.
struct MarkdownFolders {
  std::optional<std::filesystem::path> development;  // the project's sources (debug builds)
  std::optional<std::filesystem::path> resource;
  std::optional<std::filesystem::path> app_data;
};

// The folders of this program: the compiled-in development folder (empty in release builds),
// the resource directory and the application-data directory.
MarkdownFolders markdown_folders(const shell::Paths& paths);

// Images larger than this keep their source instead of being inlined.
inline constexpr std::uint64_t kMaxInlinedImageBytes = 10ull * 1024 * 1024;

// The source to use for an image: a data URL of the file when `src` names a regular image
// file (png, jpg, jpeg, gif, svg, webp) inside `base`, else `src` unchanged.
std::string embed_markdown_image(std::string_view src, const std::filesystem::path& base);

// The HTML fragment of a document: tables, footnotes, strikethrough, task lists and heading
// attributes ({#id .class}); raw HTML omitted and unsafe destinations emptied; image sources
// rewritten by embed_markdown_image against `image_base`.
std::string render_markdown(std::string_view text, const std::filesystem::path& image_base);

// parse_markdown: finds `file_path` in the folders (or takes it as given), confines it to
// them, reads it and renders it. The errors' texts are what the page sees: NotFound for a
// file in no folder, InvalidArgument for one outside them or not a regular file, Decode for
// one that is not UTF-8.
AppResult<std::string> parse_markdown_file(const std::string& file_path,
                                           const MarkdownFolders& folders);

// get_readme_html: README.md for "zh", README.en.md otherwise (NotFound when none is readable).
AppResult<std::string> readme_html(const std::string& language, const MarkdownFolders& folders);

void register_markdown_commands(CommandRegistry& registry);

}  // namespace zephyn::command
