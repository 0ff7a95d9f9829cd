/*
 * Checks how file paths and URLs are admitted against scope patterns. The fixture builds a real
 * directory tree under a temporary root, including a symbolic link that leads out of one folder,
 * and maps base-directory variables onto it. That lets the path tests exercise '..' segments and
 * links on disk. FsScope combines a command's resolved patterns with folders and files added at
 * run time, each with read or write access, and a deny pattern of the command still wins. The URL
 * tests cover the http and opener schemes, the opener's refusal of a named program, and mailto
 * links that attach files.
 */
#include "manifest/scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zephyn::manifest {
namespace {
namespace fs = std::filesystem;

// A home with the user's folders, the application's folders and a folder outside all of them.
class ScopeDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"data/com.zephyn.pc/logs", "Downloads/deep/er", "Music", "Public",
                          "secret", "Downloads-evil", "res/configuration/nested"})
      fs::create_directories(root_ / d);
    std::ofstream(root_ / "secret/key.txt") << "x";
    std::ofstream(root_ / "Downloads/file.txt") << "x";
    // The link sits inside Downloads but points at secret, so a path through it resolves outside
    // the allowed folder.
    fs::create_directory_symlink(root_ / "secret", root_ / "Downloads/link");
    // Maps each variable to a directory under the temporary root; the scope functions substitute
    // these when a pattern names the variable.
    dirs_ = {
        {"$APPDATA", root_ / "data/com.zephyn.pc"},
        {"$APPLOG", root_ / "data/com.zephyn.pc/logs"},
        {"$DOWNLOAD", root_ / "Downloads"},
        {"$AUDIO", root_ / "Music"},
        // "$MUSIC" is no base-directory variable: a pattern naming it stays literal, whatever
        // the caller lists here.
        {"$MUSIC", root_ / "Music"},
        {"$RESOURCE", root_ / "res"},
    };
  }

  testing::TempDir tmp_{"zephyn-scope"};
  // Members initialize in declaration order, so tmp_ must stay declared above root_, which reads
  // its path.
  fs::path root_ = tmp_.path();
  // Left empty here and filled in SetUp once the directories exist.
  BaseDirectories dirs_;
};

TEST_F(ScopeDirs, PathsInsideThePatterns) {
  struct Case {
    std::string path;  // relative to the temporary root unless absolute
    bool allowed;
  };
  const Case cases[] = {
      {"Downloads/file.txt", true},
      {"Downloads/deep/er/not-yet-there.bin", true},
      {"Downloads/deep/", true},
      {"data/com.zephyn.pc/db.sqlite", true},
      {"data/com.zephyn.pc/logs/logs.log", true},
      {"res/configuration/base.yaml", true},
      {"Downloads", false},                // the base directory is not below itself
      {"Downloads-evil/file.txt", false},  // a shared name prefix is not a parent folder
      {"Downloads/../secret/key.txt", false},
      {"Downloads/deep/../../secret/key.txt", false},
      {"Downloads/link/key.txt", false},  // a link out of the folder is followed
      {"Music/song.mp3", false},          // "$MUSIC/**" names no folder
      {"Public/shared.txt", false},       // no resolved "$PUBLIC"
      {"secret/key.txt", false},
  };
  for (const auto& c : cases) {
    fs::path p = root_ / c.path;
    // Each relative case is joined onto the temporary root so that every path passed is absolute.
    EXPECT_EQ(fs_scope_allows(p, dirs_), c.allowed) << p;
  }
  EXPECT_FALSE(fs_scope_allows("Downloads/file.txt", dirs_)) << "relative paths are never admitted";
  EXPECT_FALSE(fs_scope_allows("", dirs_));
  // An empty directory map resolves no variable, so no pattern can match.
  EXPECT_FALSE(fs_scope_allows(root_ / "Downloads/file.txt", {})) << "no directories, no admission";
}

TEST_F(ScopeDirs, PatternsBeyondTheTable) {
  EXPECT_TRUE(path_pattern_matches("$DOWNLOAD/*.txt", root_ / "Downloads/file.txt", dirs_));
  // '*' stays inside one path segment, so it cannot reach the file inside 'deep'.
  EXPECT_FALSE(path_pattern_matches("$DOWNLOAD/*.txt", root_ / "Downloads/deep/file.txt", dirs_));
  // Here '**' stands for the single 'deep' segment between Downloads and 'er'.
  EXPECT_TRUE(path_pattern_matches("$DOWNLOAD/**/er/*", root_ / "Downloads/deep/er/x", dirs_));
  EXPECT_TRUE(path_pattern_matches("/**", root_ / "anything", dirs_));
  // Variables may be listed with or without the "$".
  EXPECT_TRUE(path_pattern_matches("$APPCACHE/**", "/c/com.zephyn.pc/x",
                                   {{"APPCACHE", "/c/com.zephyn.pc"}}));
}

TEST_F(ScopeDirs, FsModuleScopeAndItsRefusal) {
  ResolvedScope read = resolve_scope(permission_table(), "plugin:fs|read_file", "home", true);
  FsScope scope(dirs_);
  EXPECT_TRUE(scope.check(read, root_ / "Downloads/file.txt").ok());
  auto refused = scope.check(read, root_ / "secret/key.txt");
  ASSERT_FALSE(refused.ok());
  // The refusal text ends with the full path that was refused.
  EXPECT_EQ(refused.error(), "forbidden path: " + (root_ / "secret/key.txt").string());

  // The folder added at run time: itself and its direct entries only.
  fs::path config = root_ / "secret";
  // The second argument is false, so the folder is added without its subfolders.
  ASSERT_TRUE(scope.allow_directory(config, false, ScopeAccess::Write).ok());
  EXPECT_TRUE(scope.is_allowed(read, config));
  EXPECT_TRUE(scope.is_allowed(read, config / "key.txt"));
  EXPECT_FALSE(scope.is_allowed(read, config / "sub/key.txt"));
  // A folder whose name only starts with the added folder's name is not inside it.
  EXPECT_FALSE(scope.is_allowed(read, root_ / "secret-other/key.txt"));

  // true adds the folder together with everything below it, at any depth.
  ASSERT_TRUE(scope.allow_directory(root_ / "Public", true, ScopeAccess::Write).ok());
  EXPECT_TRUE(scope.is_allowed(read, root_ / "Public/a/b/c.txt"));

  // A file entry admits that single file and none of its siblings.
  ASSERT_TRUE(scope.allow_file(root_ / "Music/one.mp3", ScopeAccess::Write).ok());
  EXPECT_TRUE(scope.is_allowed(read, root_ / "Music/one.mp3"));
  EXPECT_FALSE(scope.is_allowed(read, root_ / "Music/two.mp3"));

  // A deny entry of the command's scope wins over the run-time additions.
  ResolvedScope denying = read;
  denying.deny.push_back({{"path", "$DOWNLOAD/**"}});
  ASSERT_TRUE(scope.allow_directory(root_ / "Downloads", true, ScopeAccess::Write).ok());
  // The Downloads folder was just added at run time, yet the deny pattern still refuses a file
  // inside it.
  EXPECT_FALSE(scope.is_allowed(denying, root_ / "Downloads/file.txt"));
}

TEST_F(ScopeDirs, RelativeRuntimeFolderIsTakenFromTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // A relative folder is resolved against the working directory at the moment it is added, so the
  // directory is changed first.
  fs::current_path(root_ / "res");
  FsScope scope(dirs_);
  auto added = scope.allow_directory("configuration", false, ScopeAccess::Write);
  // Restored before any assertion, so a failing ASSERT cannot leave later tests running in the
  // wrong directory.
  fs::current_path(previous);
  ASSERT_TRUE(added.ok()) << added.error();
  // An empty resolved scope has no patterns, so only the run-time entry can admit anything.
  const ResolvedScope none;
  EXPECT_TRUE(scope.is_allowed(none, root_ / "res/configuration"));
  EXPECT_TRUE(scope.is_allowed(none, root_ / "res/configuration/base.yaml"));
  EXPECT_FALSE(scope.is_allowed(none, root_ / "res/configuration/nested/local.yaml"));
  EXPECT_FALSE(scope.is_allowed(none, root_ / "res/other.yaml"));
  // An empty path is refused instead of being taken as the working directory.
  EXPECT_FALSE(scope.allow_directory("", false, ScopeAccess::Write).ok());
}

// A read-only entry admits reads of what it covers and no change there; a writable one both.
// The command's own scope is not narrowed by either.
TEST_F(ScopeDirs, RuntimeEntriesAdmitChangesOnlyWhenWritable) {
  FsScope scope(dirs_);
  ASSERT_TRUE(scope.allow_directory(root_ / "Public", true, ScopeAccess::Read).ok());
  ASSERT_TRUE(scope.allow_file(root_ / "Music/read.mp3", ScopeAccess::Read).ok());
  ASSERT_TRUE(scope.allow_file(root_ / "Music/saved.mp3", ScopeAccess::Write).ok());
  ASSERT_TRUE(scope.allow_file(root_ / "secret/both.txt", ScopeAccess::Read).ok());
  ASSERT_TRUE(scope.allow_file(root_ / "secret/both.txt", ScopeAccess::Write).ok());
  ResolvedScope downloads;
  // Gives the command's own scope a pattern; the run-time entries below are tested on top of it.
  downloads.allow.push_back({{"path", "$DOWNLOAD/**"}});
  struct Case {
    const char* path;
    bool read, write;
  };
  const Case cases[] = {
      {"Public", true, false},
      {"Public/a/b.txt", true, false},
      {"Music/read.mp3", true, false},
      {"Music/saved.mp3", true, true},
      {"Music/other.mp3", false, false},  // a writable file entry is that file alone
      {"secret/both.txt", true, true},    // picked to open, then to save
      {"Downloads/file.txt", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path p = root_ / c.path;
    EXPECT_EQ(scope.is_allowed(downloads, p, ScopeAccess::Read), c.read);
    EXPECT_EQ(scope.is_allowed(downloads, p, ScopeAccess::Write), c.write);
    // locate and check with write access must reach the same verdict as is_allowed for writing.
    EXPECT_EQ(scope.locate(downloads, p, true, ScopeAccess::Write).ok(), c.write);
    auto checked = scope.check(downloads, p, ScopeAccess::Write);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(),
              c.write ? std::string() : "forbidden path: " + p.string());
  }
}

TEST(UrlScopes, HttpModule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Only http and https pass, regardless of letter case. A missing scheme, or a scheme merely
  // starting with "http", fails.
  const Case cases[] = {
      {"http://example.com", true},
      {"https://example.com/a/b?c=d#e", true},
      {"https://example.com:8443/x", true},
      {"http://127.0.0.1:6130/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"ws://example.com/socket", false},
      {"javascript:alert(1)", false},
      {"httpx://example.com", false},
      {"example.com", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_scope_allows(c.url), c.allowed) << c.url;
    // Checking against fetch's resolved scope must agree with http_scope_allows on every case.
    auto r =
        check_http_url(resolve_scope(permission_table(), "plugin:http|fetch", "home", true), c.url);
    EXPECT_EQ(r.ok(), c.allowed) << c.url;
    if (!r.ok()) {
      // The refused URL is appended to the text exactly as given.
      EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(UrlScopes, Opener) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // "ms-settingsx" fails because the scheme has to equal the listed one, not merely start with it.
  const Case cases[] = {
      {"mailto:someone@example.com", true},
      {"tel:+4930123456", true},
      {"http://example.com/page", true},
      {"https://example.com/page?q=1", true},
      {"ms-settings:display", true},
      {"x-apple.systempreferences:com.apple.preference.security", true},
      {"MAILTO:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"smb://host/share", false},
      {"ms-settingsx:display", false},
      {"", false},
  };
  // Resolved once: scope 1 plus the opener's global scope, six URL patterns in total.
  auto scope = resolve_scope(permission_table(), "plugin:opener|open_url", "home", true);
  for (const auto& c : cases) {
    EXPECT_EQ(opener_scope_allows(c.url), c.allowed) << c.url;
    EXPECT_EQ(check_open_url(scope, c.url).ok(), c.allowed) << c.url;
  }
  auto plain = check_open_url(scope, "file:///etc/passwd");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Not allowed to open url file:///etc/passwd");
  auto with = check_open_url(scope, "smb://host/share", "nautilus");
  ASSERT_FALSE(with.ok());
  // When a program is named, its name follows " with " in the refusal text.
  EXPECT_EQ(with.error(), "Not allowed to open url smb://host/share with nautilus");
  // An allowed URL still may not name the program that opens it: no entry names one.
  for (const char* program : {"/bin/sh", "firefox"}) {
    auto r = check_open_url(scope, "https://example.com/page", program);
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error(),
              std::string("Not allowed to open url https://example.com/page with ") + program);
  }
}

// A mail address may carry a subject or body, never a file for the mail program to attach.
TEST(OpenerScope, MailtoWithAnAttachmentIsRefused) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:a@b.c", true},
      {"mailto:a@b.c?subject=hi&body=attach%20this", true},
      {"mailto:a@b.c?attachments-note=x", true},
      {"mailto:a@b.c?attach=/home/u/.ssh/id_rsa", false},
      {"mailto:a@b.c?subject=x&attachment=file:///home/u/.ssh/id_rsa", false},
      {"MAILTO:a@b.c?ATTACH=~/.gnupg/secring.gpg", false},
      {"mailto:a@b.c?%61ttach=/etc/shadow", false},
      {"mailto:a@b.c?subject=x&Attachment", false},
      {"https://example.com/?attach=x", true},  // only the mail program attaches
  };
  auto scope = resolve_scope(permission_table(), "plugin:opener|open_url", "home", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // mailto_attaches_file answers true exactly for the cases that must be refused.
    EXPECT_EQ(mailto_attaches_file(c.url), !c.allowed);
    auto r = check_open_url(scope, c.url);
    EXPECT_EQ(r.ok(), c.allowed);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST_F(ScopeDirs, OpenerHasNoPathScope) {
  auto scope = resolve_scope(permission_table(), "plugin:opener|open_path", "home", true);
  // The resolved scope for open_path holds only URL entries, so no path qualifies, even one inside
  // a mapped folder.
  auto r = check_open_path(scope, root_ / "Downloads/file.txt", dirs_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not allowed to open path " + (root_ / "Downloads/file.txt").string());
  // As with URLs, a named program is added after " with " in the refusal text.
  EXPECT_EQ(check_open_path(scope, "/x", dirs_, "gimp").error(),
            "Not allowed to open path /x with gimp");
}

}  // namespace
}  // namespace zephyn::manifest
