// qiniu_upload_resumable against a block peer over TLS: block and finish requests, object
// keys, progress, and a failure at each step.
#include <atomic>

#include "support/fake_backend.h"
#include "upload/upload_fixture.h"

namespace zephyn::command::test {
namespace {

using Kind = AppError::Kind;

using im_request_client::HttpClientOptions;
using nlohmann::json;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::ScriptedReply;

// A fixed clock value in milliseconds. Keys built without a digest start with it and an
// underscore, as in 1700000000123_big.bin.
constexpr std::int64_t kNow = 1'700'000'000'123;
// 4 MiB, the block size the tests pass and at which they expect the upload to cut files.
constexpr std::uint64_t kBlock = 4194304;

// Runs upload_resumable_blocks against peer_, which answers /mkblk/ block posts and /mkfile/
// finish posts, with a manual clock so keys come out the same every run.
class ResumableUpload : public UploadFixture {
 protected:
  ResumableUpload() : peer_(FakeBackend::Options{true}), clock_(kNow) {
    // Each block answers with a context naming its length and its place.
    peer_.on_prefix("POST", "/mkblk/", [this](const RecordedRequest& r) {
      // The context is "ctx", the block's number counted from 1 within this fixture, a dash and
      // the body length. The finish body therefore shows which blocks went in and in which order.
      return ScriptedReply::json(
          {{"ctx", "ctx" + std::to_string(++blocks_) + "-" + std::to_string(r.body.size())},
           {"crc32", 1}});
    });
    set_route("/mkfile/", ScriptedReply::json({{"hash", "h"}}));
  }
  HttpClientOptions options() const {
    HttpClientOptions o;
    o.ca_file = peer_.ca_file();
    o.stall_timeout = std::chrono::milliseconds(10000);
    return o;
  }
  ResumableArgs args(std::string path) const {
    ResumableArgs a;
    a.path = std::move(path);
    a.base_dir = "AppCache";
    a.token = "tok";
    a.domain = peer_.base_url();
    return a;
  }
  // Returns "key:" and the object key on success, or else the error text. The failure kind is kept
  // in last_kind_ for the caller to check.
  std::string upload(ResumableArgs a, PostProgress progress = {}) {
    auto r = run(upload_resumable_blocks(*paths_, std::move(a), options(), clock_,
                                         progress ? std::move(progress) : recorder(), slots_));
    last_kind_ = r ? Kind::Wrapped : r.error().kind();
    return r ? "key:" + *r : r.error().text();
  }
  std::vector<RecordedRequest> to(std::string_view prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : peer_.requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // The object key carried by a finish request's path.
  static std::string key_of(const RecordedRequest& finish) {
    // Precondition: the path holds "/key/". The rest is URL-safe base64, turned back to the
    // standard alphabet before decoding; "?" marks a key that doesn't decode.
    const auto at = finish.path.find("/key/");
    std::string encoded = finish.path.substr(at + 5);
    for (char& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return text::base64_decode(encoded).value_or("?");
  }
  // The reply is captured by value, so the handler gives the same reply to every matching request.
  void set_route(const std::string& prefix, ScriptedReply reply) {
    peer_.on_prefix("POST", prefix, [reply](const RecordedRequest&) { return reply; });
  }

  FakeBackend peer_;
  ManualClock clock_;
  // Atomic because the peer's handler increments it; it is never reset within a test.
  std::atomic<int> blocks_{0};
  Kind last_kind_ = Kind::Wrapped;  // of the last upload's failure; Wrapped after a success
};

TEST_F(ResumableUpload, LargeFileGoesInBlocksThenOneFinish) {
  const std::string bytes = random_bytes(kBlock + 1);
  write(cache_ / "big.bin", bytes);
  auto a = args("big.bin");
  a.domain += "//";  // trailing slashes are dropped
  a.storage_prefix = "files";
  a.deduplicate = true;
  a.account = "acc";
  // Dedup is asked for but the file exceeds one block, so the key uses the storage prefix, the
  // clock and the name.
  EXPECT_EQ(upload(a), "key:files/1700000000123_big.bin");

  auto blocks = to("/mkblk/");
  ASSERT_EQ(blocks.size(), 2u);
  // 4194305 bytes make one full block and a 1-byte block, and each target carries its block's
  // length.
  EXPECT_EQ(blocks[0].target, "/mkblk/4194304");
  EXPECT_EQ(blocks[1].target, "/mkblk/1");
  EXPECT_EQ(blocks[0].body, bytes.substr(0, kBlock));
  EXPECT_EQ(blocks[1].body, bytes.substr(kBlock));
  for (const auto& b : blocks) {
    EXPECT_EQ(b.header("Authorization"), "UpToken tok");
    EXPECT_EQ(b.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(b.header_count("token"), 0u);
  }
  auto finish = to("/mkfile/");
  ASSERT_EQ(finish.size(), 1u);
  // The finish names the total size, 4194305, then the encoded key.
  EXPECT_TRUE(finish[0].target.starts_with("/mkfile/4194305/key/")) << finish[0].target;
  EXPECT_EQ(key_of(finish[0]), "files/1700000000123_big.bin");
  // The contexts are joined by commas in block order.
  EXPECT_EQ(finish[0].body, "ctx1-4194304,ctx2-1");
  EXPECT_EQ(finish[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(finish[0].header("Authorization"), "UpToken tok");
  // One progress message per block, each with the running total.
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"progressTotal":4194304,"total":4194305})",
                                                  R"({"progressTotal":4194305,"total":4194305})"}));
}

TEST_F(ResumableUpload, OneFullBlockIsSmallAndKeyedByItsDigest) {
  const std::string bytes = random_bytes(kBlock);
  write(cache_ / "photo.JPG", bytes);
  auto a = args("photo.JPG");
  a.deduplicate = true;
  a.account = "acc";
  a.scene = "avatar";
  a.storage_prefix = "ignored";
  // A file of exactly one block, with dedup and an account, is keyed by scene, account and the MD5
  // of its bytes, keeping the name's extension as written; the storage prefix plays no part.
  const std::string expected = "avatar/acc/" + text::md5_hex(bytes) + ".JPG";
  EXPECT_EQ(upload(a), "key:" + expected);
  ASSERT_EQ(to("/mkfile/").size(), 1u);
  EXPECT_EQ(key_of(to("/mkfile/")[0]), expected);
  EXPECT_EQ(progress(), (std::vector<std::string>{message(kBlock, kBlock)}));

  // The storage's own key wins when it names one.
  set_route("/mkfile/", ScriptedReply::json({{"key", "stored/elsewhere"}}));
  EXPECT_EQ(upload(a), "key:stored/elsewhere");
  // A null key in the finish reply counts as none, so the built key is used.
  set_route("/mkfile/", ScriptedReply::json({{"key", nullptr}}));
  EXPECT_EQ(upload(a), "key:" + expected);
}

TEST_F(ResumableUpload, AnEmptyFileIsOnlyAFinish) {
  write(cache_ / "empty.txt", "");
  auto a = args("empty.txt");
  // With only the fixture's defaults, the key is chat/ followed by the clock and the name.
  EXPECT_EQ(upload(a), "key:chat/1700000000123_empty.txt");
  // An empty file sends no blocks. The finish names size 0 with an empty body, and no progress is
  // reported.
  EXPECT_TRUE(to("/mkblk/").empty());
  ASSERT_EQ(to("/mkfile/").size(), 1u);
  EXPECT_TRUE(to("/mkfile/")[0].target.starts_with("/mkfile/0/key/"));
  EXPECT_EQ(to("/mkfile/")[0].body, "");
  EXPECT_TRUE(progress().empty());
}

TEST_F(ResumableUpload, KeysUseTheUrlSafeAlphabet) {
  // This key's standard encoding holds both "+" and "/".
  const std::string name = "~~~??\\?>>>.bin";
  write(cache_ / name, "x");
  const std::string key = "chat/1700000000123_" + name;
  const std::string standard = text::base64_encode(key);
  ASSERT_NE(standard.find('+'), std::string::npos);
  ASSERT_NE(standard.find('/'), std::string::npos);
  EXPECT_EQ(upload(args(name)), "key:" + key);
  ASSERT_EQ(to("/mkfile/").size(), 1u);
  // The key in the target must use the URL-safe alphabet, so no "+" or "/" reaches the path.
  EXPECT_EQ(to("/mkfile/")[0].target,
            "/mkfile/1/key/" + text::base64_encode(key, true, text::Base64Alphabet::UrlSafe));
  EXPECT_EQ(key_of(to("/mkfile/")[0]), key);
}

TEST(UploadObjectKey, FormsByDeduplicationAccountAndSize) {
  struct Case {
    std::string name;
    std::optional<std::string> account, prefix, digest;
    std::uint64_t size;
    bool dedup;
    std::string key;
  };
  const std::string d = "0123456789abcdef0123456789abcdef";
  // The digest form (scene/account/digest.extension) needs dedup, an account, a digest and a size
  // of at most one block. The extension is what follows the last dot, or the whole name when there
  // is no dot. In the other cases shown, a non-empty prefix replaces the scene, giving
  // prefix/42_name; an empty or missing prefix gives chat/42_name.
  const std::vector<Case> cases = {
      {"a.png", "acc", "p", d, kBlock, true, "chat/acc/" + d + ".png"},
      {"archive.tar.gz", "acc", std::nullopt, d, 10, true, "chat/acc/" + d + ".gz"},
      {"README", "acc", std::nullopt, d, 10, true, "chat/acc/" + d + ".README"},
      {"a.", "acc", std::nullopt, d, 10, true, "chat/acc/" + d + "."},
      {"a.png", std::nullopt, std::nullopt, std::nullopt, 10, true, "chat/42_a.png"},
      {"a.png", "acc", std::nullopt, d, 10, false, "chat/42_a.png"},
      {"a.png", "acc", "p", std::nullopt, kBlock + 1, true, "p/42_a.png"},
      {"a.png", "acc", "", std::nullopt, kBlock + 1, true, "chat/42_a.png"},
      {"a.png", std::nullopt, std::nullopt, std::nullopt, kBlock + 1, false, "chat/42_a.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_upload_object_key("chat", c.name, c.account, c.prefix, 42, c.digest, c.size,
                                      kBlock, c.dedup),
              c.key)
        << c.name << " " << c.size;
  // Also pins hex_digest against the well-known MD5 of empty input.
  EXPECT_EQ(hex_digest(text::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ResumableUpload, PathAndSchemeChecksComeBeforeAnyRequest) {
  write(cache_ / "a.txt", "abc");
  struct Case {
    std::string path, domain, error;
    Kind kind;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(peer_.port());
  const std::string missing = "Failed to canonicalize upload path: No such file or directory";
  // Canonicalization runs first, so "../x", which doesn't exist, is NotFound rather than an
  // escape. The scheme check then refuses plain http and upper-case HTTPS, and an empty path opens
  // the base folder itself.
  const std::vector<Case> cases = {
      {"missing.txt", plain, missing, Kind::NotFound},
      {"../x", plain, missing, Kind::NotFound},
      {"a.txt", plain, "Upload destination must use https", Kind::InvalidArgument},
      {"a.txt", "HTTPS://127.0.0.1:1", "Upload destination must use https", Kind::InvalidArgument},
      {"", peer_.base_url(), "Failed to open file: Is a directory", Kind::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto a = args(c.path);
    a.domain = c.domain;
    EXPECT_EQ(upload(a), c.error) << c.path << " " << c.domain;
    EXPECT_EQ(last_kind_, c.kind) << c.path << " " << c.domain;
  }
  auto a = args("a.txt");
  // CR/LF in the token would split the Authorization header, so the request is refused while it is
  // built.
  a.token = "tok\r\nX-Injected: 1";
  EXPECT_EQ(upload(a),
            "Upload request failed: builder error: invalid value for header Authorization");
  EXPECT_EQ(last_kind_, Kind::InvalidArgument);
  // None of the cases reached the peer.
  EXPECT_EQ(peer_.request_count(), 0u);
}

TEST_F(ResumableUpload, AFailureAtAnyStepStopsBeforeTheFinish) {
  // kBlock + 10 bytes: the first block goes to the standing /mkblk/ handler and the second, 10
  // bytes, to /mkblk/10, which each case scripts.
  write(cache_ / "two.bin", random_bytes(kBlock + 10));
  struct Case {
    const char* name;
    std::string route;
    ScriptedReply reply;
    std::string error;
    int finishes;  // whether the finish is reached
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"block status", "/mkblk/10", ScriptedReply::text("boom", 500, "text/plain"),
       "mkblk failed with status 500 Internal Server Error: boom", 0, Kind::Rejected},
      {"block not json", "/mkblk/10", ScriptedReply::text("nope", 200, "text/plain"),
       "Failed to parse mkblk response: expected ident at line 1 column 2", 0, Kind::Decode},
      {"block without ctx", "/mkblk/10", ScriptedReply::json({{"crc32", 1}}),
       "Failed to parse mkblk response: missing field `ctx` at line 1 column 11", 0, Kind::Decode},
      {"block dropped", "/mkblk/10", ScriptedReply::drop(), "", 0, Kind::Network},
      {"finish status", "/mkfile/", ScriptedReply::text("no", 403, "text/plain"),
       "mkfile failed with status 403 Forbidden: no", 1, Kind::Rejected},
      {"finish not a record", "/mkfile/", ScriptedReply::json(json::array()),
       "Failed to parse mkfile response: ", 1, Kind::Decode},
      {"finish dropped", "/mkfile/", ScriptedReply::drop(), "", 1, Kind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.clear_requests();
    set_route(c.route, c.reply);
    std::string r = upload(args("two.bin"));
    EXPECT_EQ(last_kind_, c.kind);
    // Dropped connections give no fixed text, so only the prefix is checked, since it tells a
    // block from the finish, along with the absence of the URL.
    if (c.reply.action == ScriptedReply::Action::Drop) {
      const std::string prefix = c.finishes ? "Finalize request failed: error sending request: "
                                            : "Upload request failed: error sending request: ";
      EXPECT_TRUE(r.starts_with(prefix)) << r;
      EXPECT_EQ(r.find("127.0.0.1"), std::string::npos) << r;
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.starts_with(c.error)) << r;
    } else {
      EXPECT_EQ(r, c.error);
    }
    // A dropped finish may be sent twice: libcurl sends again once when a reused
    // connection turns out closed before any reply byte.
    EXPECT_EQ(to("/mkfile/").empty(), c.finishes == 0);
    // Restore the peer's standing answers.
    peer_.on_prefix("POST", "/mkblk/10", [](const RecordedRequest& req) {
      return ScriptedReply::json({{"ctx", "c" + std::to_string(req.body.size())}});
    });
    set_route("/mkfile/", ScriptedReply::json({{"hash", "h"}}));
  }
}

TEST_F(ResumableUpload, AFileThatChangesSizeIsNeverFinished) {
  // kBlock + 100 bytes make two blocks; the change runs on the first progress message, after the
  // first block is sent.
  const std::string bytes = random_bytes(kBlock + 100);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // after the first block
    std::string error;
  };
  const std::vector<Case> cases = {
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, kBlock + 50); },
       "Failed to read file: early eof"},
      {"grows",
       [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; },
       "Failed to read file: the file grew past its size during the upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.clear_requests();
    const fs::path file = cache_ / c.name;
    write(file, bytes);
    bool changed = false;
    PostProgress change = [&](const UploadProgress&) {
      if (!changed) c.change(file);
      changed = true;
    };
    // A shrunken file ends early on the second read, and a grown one shows more bytes than its
    // size; either way the upload stops with an Io failure.
    EXPECT_EQ(upload(args(c.name), change), c.error);
    EXPECT_EQ(last_kind_, Kind::Io);
    // The finish is not sent in either case.
    EXPECT_TRUE(to("/mkfile/").empty());
  }
}

}  // namespace
}  // namespace zephyn::command::test
