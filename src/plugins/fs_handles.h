// Internal to the "fs" module: the commands on open files, which the page holds by rid in its
// webview's resource table until it closes them or the webview goes away.
#pragma once

#include <cstddef>
#include <functional>

#include "plugins/fs_target.h"
#include "shell/core_modules.h"

namespace zephyn::plugins::fs_detail {

// The most one `read` returns, and the longest line `read_text_file_lines_next` holds.
inline constexpr std::size_t kMaxReadBytes = std::size_t{64} << 20;
// The most a reply of file text (read_text_file, read_text_file_lines_next) holds as written,
// quotes and escapes included: a control byte is six bytes written, so 64 MiB of file may be
// 384 MiB of reply.
inline constexpr std::size_t kMaxTextReplyBytes = std::size_t{64} << 20;

// open, create, read, write, seek, fstat, ftruncate, read_text_file_lines and
// read_text_file_lines_next.
void add_handle_commands(shell::TableModule& commands, ScopeOf scope_of);

}  // namespace zephyn::plugins::fs_detail
