// get_files_meta: name, extension, MIME type and presence of each path the page lists.
// Reads file-system metadata only, never contents, and never looks up a web address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "context/command_registry.h"

namespace zephyn::common {

struct FileMeta {
  std::string name;
  std::string path;
  std::string file_type;
  std::string mime_type;
  bool exists = false;
};
const json::RecordInfo& describe(json::Tag<FileMeta>);

// The last component of `path` split on "/" only, with empty and "." components skipped;
// empty for a root, an empty path or a final "..".
std::string_view final_component(std::string_view path);
// The text after the last "." of a name; empty when there is none or the only dot leads.
std::string_view extension_of(std::string_view name);
// The MIME type of an extension, by letter case alone; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view extension);

FileMeta describe_path(const std::string& path);
std::vector<FileMeta> describe_paths(const std::vector<std::string>& paths);

void register_common_commands(CommandRegistry& registry);

}  // namespace zephyn::common
