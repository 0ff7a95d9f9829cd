// docs/commands.md is the front end's reference: every command of the dispatcher's table has
// its entry, each entry names the keys its registration declares, and every event the program
// emits is listed. Names come from the program itself, so a new command, key or event fails
// here until it is documented.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "lib/dispatcher.h"
#include "websocket/fanout.h"

namespace zephyn {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Doc {
  std::map<std::string, std::string> entries;  // "### `name`" -> its text up to the next heading
  std::string events;                          // the "## Events" section
};

Doc read_doc(const std::string& text) {
  Doc doc;
  static const std::regex entry(R"(^### `([a-z_]+)`\s*$)");
  static const std::regex heading(R"(^##? .*$)");
  std::istringstream lines(text);
  std::string line, current;
  bool in_events = false;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      current = m[1];
      doc.entries[current];
      in_events = false;
    } else if (line.rfind("## ", 0) == 0) {
      current.clear();
      in_events = line == "## Events";
    } else if (!current.empty()) {
      doc.entries[current] += line + "\n";
    } else if (in_events) {
      doc.events += line + "\n";
    }
  }
  return doc;
}

const Doc& doc() {
  static const Doc d = read_doc(read_file(ZEPHYN_SOURCE_DIR "/docs/commands.md"));
  return d;
}

// Event names as the sources write them: emit("name", ...), emit_to(label, "name", ...) and
// the k...Event constants the emitters use; the real-time fan-out comes from its own table.
std::set<std::string> emitted_events() {
  std::set<std::string> out;
  static const std::regex patterns[] = {
      std::regex(R"re(\bemit\(\s*"([^"]+)"\s*,)re"),
      std::regex(R"re(\bemit_to\(\s*[^,()]+,\s*"([^"]+)"\s*,)re"),
      std::regex(R"re(\bk\w*Event\s*=\s*"([^"]+)")re"),
  };
  for (const auto& file : std::filesystem::recursive_directory_iterator(ZEPHYN_SOURCE_DIR "/src")) {
    const auto ext = file.path().extension();
    if (!file.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string text = read_file(file.path());
    for (const auto& re : patterns) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.insert((*it)[1]);
    }
  }
  for (const auto& row : websocket::fan_out_table()) out.insert(std::string(row.event));
  return out;
}

TEST(CommandsDoc, EveryCommandHasAnEntryNamingEachDeclaredKey) {
  const auto table = command_table();
  ASSERT_GT(table.size(), 50u);
  std::set<std::string> names;
  for (const auto& command : table) {
    const std::string name(command.name);
    names.insert(name);
    auto found = doc().entries.find(name);
    if (found == doc().entries.end()) {
      ADD_FAILURE() << "docs/commands.md has no entry \"### `" << name << "`\"";
      continue;
    }
    for (std::string_view key : command.keys) {
      if (key.empty()) continue;  // the AppData lookup, not a value the page sends
      EXPECT_NE(found->second.find("`" + std::string(key) + "`"), std::string::npos)
          << name << ": the entry does not name its key `" << key << "`";
    }
  }
  for (const auto& [name, text] : doc().entries)
    EXPECT_TRUE(names.contains(name))
        << "docs/commands.md documents `" << name << "`, which is no command";
}

TEST(CommandsDoc, EveryEmittedEventIsListed) {
  const auto events = emitted_events();
  // The scan must see the emitters it was written for, or it checks nothing.
  for (const char* known : {"app-state-ready", "relogin", "websocket-event",
                            "directory-scan-progress", "oauth-token", "ws-receive-message"})
    EXPECT_TRUE(events.contains(known)) << "the source scan no longer finds " << known;
  for (const auto& event : events)
    EXPECT_NE(doc().events.find("`" + event + "`"), std::string::npos)
        << "the Events section of docs/commands.md does not list `" << event << "`";
}

}  // namespace
}  // namespace zephyn
