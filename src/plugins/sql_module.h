// The "sql" module: the page's own SQLite databases, files under the program's config folder.
// One connection per database; its statements run on the blocking pool one after another,
// in the order the page sent them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/core_modules.h"

namespace zephyn {

class SqlModule : public shell::Module {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kTimeLimit{10};
  static constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

  // `clock`: what a running statement reads to learn whether its ten seconds are over; the
  // steady clock unless a test drives it.
  explicit SqlModule(Clock clock = {});
  ~SqlModule() override;

  std::string_view name() const override { return "sql"; }
  Result<void, std::string> init(shell::ModuleContext& ctx) override;
  void invoke(shell::App& app, shell::Invocation& inv, std::string_view command) override;
  bool provides(std::string_view command) const override { return commands_.provides(command); }

  // Databases loaded now.
  std::size_t loaded_count() const;

 private:
  struct Database;
  // The commands; each answers from the database's queue.
  void load(std::string db, shell::Call& call);
  void run(bool read_only, std::string db, std::string query, shell::Call& call);
  void close(shell::Call& call);

  // Loaded databases by their "sqlite:..." text; shared with the jobs still queued, which may
  // outlive the module.
  struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Database>, std::less<>> databases;
  };

  Clock clock_;
  std::filesystem::path folder_;  // the config folder, where every database lives
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  shell::TableModule commands_{"sql"};
};

}  // namespace zephyn
