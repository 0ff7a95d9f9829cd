// The "fs" module: file reads and writes for the page, each path checked against the
// file-system scope of the calling command plus what the program allows at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/safe_open.h"
#include "manifest/permissions.h"
#include "manifest/scope.h"
#include "shell/core_modules.h"

namespace zephyn::plugins::fs_detail {
struct CallScope;
}

namespace zephyn {

// The refusal of read_file and read_text_file for a file larger than one reply may be:
// "file is <size> bytes, more than the 67108864 bytes a whole read returns; read it in parts
// with open and read".
std::string whole_read_too_large_text(std::uint64_t size);
// The refusal of read_text_file for a file whose text, written as the reply's JSON string
// (quotes and escapes included), would be `written` bytes, more than a reply of text holds:
// "file text is <written> bytes as written, more than the 67108864 bytes a reply holds; read it
// in parts with open and read".
std::string text_reply_too_large_text(std::uint64_t written);

class FsModule : public shell::Module {
 public:
  explicit FsModule(const manifest::PermissionTable& table);
  std::string_view name() const override { return "fs"; }
  Result<void, std::string> init(shell::ModuleContext& ctx) override;
  void invoke(shell::App& app, shell::Invocation& inv, std::string_view command) override;
  bool provides(std::string_view command) const override { return commands_.provides(command); }

  // The run-time scope; exists once the module has started.
  manifest::FsScope& scope() { return *scope_; }

  // For another module reading a file the page names (image|from_path): the path is admitted
  // as fs|read_file's would be, opened once, and refused when it is a link or no regular file.
  // It touches the disk: call it on the blocking pool. It may outlive the module.
  using FileOpener = std::function<Result<FileDescriptor, std::string>(
      const shell::Invocation& inv, const std::filesystem::path& path)>;
  FileOpener opener_for_reading() const;

 private:
  // The scope of this call's command and window, with the module's run-time one.
  plugins::fs_detail::CallScope call_scope(const shell::Invocation& inv) const;

  const manifest::PermissionTable& table_;
  // Shared with the work still running on the blocking pool, which may outlive the module.
  std::shared_ptr<manifest::FsScope> scope_;
  shell::TableModule commands_{"fs"};
};

}  // namespace zephyn
