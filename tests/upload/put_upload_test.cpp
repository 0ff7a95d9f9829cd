// upload_file_put: the path check and its order of failures, and the PUT itself against an
// HTTPS sink that hashes what it receives.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/async_semaphore.h"
#include "support/put_sink.h"
#include "support/test_cert.h"
#include "upload/upload_fixture.h"

namespace zephyn::command::test {
namespace {

using im_request_client::HeaderList;
using im_request_client::HttpClientOptions;
using Kind = AppError::Kind;
using testing::PutSink;
using testing::SinkReply;

// Drives upload_file_put_from through the fixture's run against sink_, an HTTPS sink that records
// each upload; the client trusts the sink through its CA file.
class PutUpload : public UploadFixture {
 protected:
  HttpClientOptions options() const {
    HttpClientOptions o;
    o.ca_file = sink_.ca_file();
    o.connect_timeout = std::chrono::milliseconds(10000);
    // Long enough for a loaded machine; the stall test shortens it.
    o.stall_timeout = std::chrono::milliseconds(10000);
    return o;
  }
  // Defaults send to the sink's fixed target with base AppCache. An empty url, a missing opts or
  // an empty progress falls back to the sink URL, options() and the fixture's recorder, whose
  // messages progress() returns.
  AppResult<> put(std::string path, std::optional<std::string> base_dir = "AppCache",
                  HeaderList headers = {}, std::string url = {},
                  std::optional<HttpClientOptions> opts = std::nullopt,
                  PostProgress progress = {}) {
    PutUploadArgs args;
    args.url = url.empty() ? sink_.base_url() + "/bucket/object?part=1" : std::move(url);
    args.path = std::move(path);
    args.base_dir = std::move(base_dir);
    args.headers = std::move(headers);
    return run(upload_file_put_from(*paths_, std::move(args), opts ? *opts : options(),
                                    progress ? std::move(progress) : recorder(), slots_));
  }
  // "ok" stands for success, so one string comparison checks both the outcome and the message.
  std::string error_of(const AppResult<>& r) { return r ? "ok" : r.error().text(); }
  // What a caller decides on; Wrapped stands in for success, which no failure here is.
  Kind kind_of(const AppResult<>& r) { return r ? Kind::Wrapped : r.error().kind(); }

  PutSink sink_;
};

TEST_F(PutUpload, PathChecksFailInOrderBeforeAnyRequest) {
  write(cache_ / "a.txt", "a");
  write(data_ / "d.txt", "d");
  write(root_ / "cache/sibling.txt", "s");
  write(root_ / "cache/com.zephyn.pc-other/f.txt", "f");
  write(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", cache_ / "link_out");
  fs::create_symlink(outside_, cache_ / "linkdir");
  fs::create_directories(cache_ / "inner");
  ASSERT_EQ(mkfifo((cache_ / "fifo").c_str(), 0600), 0);

  // This plain-http destination means any path that passes every check stops at the scheme check,
  // so no case connects.
  const std::string plain = "http://127.0.0.1:9/x";
  const std::string escape = "Upload path escapes the allowed base directory";
  const std::string absolute = "Absolute paths are not allowed for upload";
  // For cases whose file is absent. Those cases also set url and kind explicitly, because kind
  // follows url in Case.
  const std::string missing = "Failed to canonicalize upload path: No such file or directory";
  const std::string passed = "Upload destination must use https";
  struct Case {
    std::string path;
    std::optional<std::string> base_dir;
    std::string error;
    std::string url = "http://127.0.0.1:9/x";
    Kind kind = Kind::InvalidArgument;  // refused input unless the file is missing
  };
  // The order shown is: platform absolute forms, then the base directory name, then
  // canonicalization (a missing file is NotFound), then containment, then the file type, then the
  // scheme. A POSIX absolute path is not refused as absolute: it is canonicalized and judged by
  // containment, so an existing outside file escapes and a missing one is NotFound. Links are
  // resolved, so a link inside the base that points out escapes. The embedded NUL survives because
  // the string is given its length.
  const std::vector<Case> cases = {
      // Absolute in any platform's sense comes first, even without a base directory.
      {"C:\\Windows\\win.ini", std::nullopt, absolute},
      {"c:/x.txt", "AppCache", absolute},
      {"\\\\server\\share\\f", "AppCache", absolute},
      {"//server/share/f", "AppCache", absolute},
      {"\\/x", "AppCache", absolute},
      {"\\\\?\\C:\\f", "AppCache", absolute},
      {"\\\\.\\device", "AppCache", absolute},
      {"a.txt", std::nullopt, "baseDir (AppCache/AppData) is required for upload"},
      {"missing.txt", "appcache", "Unsupported baseDir: appcache, expected AppCache/AppData"},
      {"a.txt", "APPDATA", "Unsupported baseDir: APPDATA, expected AppCache/AppData"},
      // A drive without a separator is a plain name here.
      {"C:x", "AppCache", missing, plain, Kind::NotFound},
      {"missing.txt", "AppCache", missing, plain, Kind::NotFound},
      {"a.txt", "AppData", missing, plain, Kind::NotFound},
      {std::string("a.txt\0.png", 10), "AppCache",
       "Failed to canonicalize upload path: file name contained an unexpected NUL byte"},
      {"../sibling.txt", "AppCache", escape},
      {"../com.zephyn.pc-other/f.txt", "AppCache", escape},
      {"inner/../../sibling.txt", "AppCache", escape},
      {(outside_ / "secret.txt").string(), "AppCache", escape},
      {(outside_ / "none.txt").string(), "AppCache", missing, plain, Kind::NotFound},
      {"link_out", "AppCache", escape},
      {"linkdir/secret.txt", "AppCache", escape},
      // Inside the base the file checks follow, then the destination's scheme.
      {"", "AppCache", "Failed to open file: Is a directory"},
      {"inner", "AppCache", "Failed to open file: Is a directory"},
      {"fifo", "AppCache", "Failed to open file: not a regular file"},
      {"inner/../a.txt", "AppCache", passed},
      {"a.txt", "AppCache", passed},
      {"a.txt", "AppCache", passed, "HTTPS://127.0.0.1:9/x"},
      {"a.txt", "AppCache", passed, "https:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.base_dir.value_or("(none)"));
    auto r = put(c.path, c.base_dir, {}, c.url);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(kind_of(r), c.kind);
  }
  // No case reached the sink or read the file, so the recorder stayed empty.
  EXPECT_EQ(sink_.connections(), 0u);
  EXPECT_TRUE(progress().empty());
}

// Only these six spellings are accepted; the earlier test shows other capitalizations refused. A
// name containing C or c picks the cache folder.
TEST_F(PutUpload, EachBaseDirectoryNameOpensItsOwnFolder) {
  write(cache_ / "f.txt", "c");
  write(data_ / "f.txt", "d");
  for (const char* name : {"AppCache", "appCache", "app_cache", "AppData", "appData", "app_data"}) {
    auto file = validate_upload_path(*paths_, "f.txt", std::string(name));
    ASSERT_TRUE(file) << name << ": " << file.error().text();
    const bool cache = std::string_view(name).find('C') != std::string_view::npos ||
                       std::string_view(name).find('c') != std::string_view::npos;
    // The result carries both the resolved path and an open handle, and both are checked against
    // the folder that the name picks.
    EXPECT_EQ(file->canonical, fs::canonical((cache ? cache_ : data_) / "f.txt")) << name;
    char byte = 0;
    // Reading one byte through the handle proves it is open on the right file, not just that the
    // path matched.
    EXPECT_EQ(::read(file->file.get(), &byte, 1), 1);
    EXPECT_EQ(byte, cache ? 'c' : 'd') << name;
  }
}

TEST_F(PutUpload, ADirectorySwappedForALinkAfterTheOpenNeverSendsTheOutsideFile) {
  const std::string inside = random_bytes(1000, 1);
  write(cache_ / "sub/f.bin", inside);
  write(outside_ / "f.bin", random_bytes(1000, 2));
  // The hook runs after the file is opened and before it is sent: it moves the real folder aside
  // and puts a link to the outside folder in its place.
  slots_.set_after_open([this] {
    fs::rename(cache_ / "sub", cache_ / "sub.old");
    fs::create_symlink(outside_, cache_ / "sub");
  });
  EXPECT_EQ(error_of(put("sub/f.bin")), "ok");
  // Cleared so that the second put sees the link already in place instead of swapping again.
  slots_.set_after_open(nullptr);
  ASSERT_EQ(sink_.uploads().size(), 1u);
  // The digest of the inside bytes proves the upload read the opened file, not whatever the path
  // named at sending time.
  EXPECT_EQ(sink_.uploads()[0].sha256, text::sha256_hex(inside));

  // The same link in place before the open is refused.
  EXPECT_EQ(error_of(put("sub/f.bin")), "Upload path escapes the allowed base directory");
  EXPECT_EQ(sink_.uploads().size(), 1u);
}

TEST_F(PutUpload, StreamsTheFileWithItsLengthAndTheCallersHeadersOnly) {
  // 10 MiB plus 123 bytes, so reads of at most 4 MiB give three steps: 4194304, 8388608 and
  // 10485883.
  const std::string bytes = random_bytes(10 * 1024 * 1024 + 123);
  write(cache_ / "big.bin", bytes);
  HeaderList headers = {{"Authorization", "AWS4 x"}, {"X-Empty", ""}, {"x-amz-acl", "private"}};
  EXPECT_EQ(error_of(put("big.bin", "AppCache", headers)), "ok");

  const auto uploads = sink_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  EXPECT_TRUE(u.complete);
  EXPECT_EQ(u.method, "PUT");
  EXPECT_EQ(u.target, "/bucket/object?part=1");
  EXPECT_EQ(u.bytes, bytes.size());
  EXPECT_EQ(u.sha256, text::sha256_hex(bytes));
  EXPECT_EQ(u.header("Content-Length"), std::to_string(bytes.size()));
  // The body goes with a fixed length, not chunked, and the client adds none of the listed headers
  // by itself.
  EXPECT_FALSE(u.chunked);
  for (const char* absent : {"Transfer-Encoding", "Content-Type", "Expect", "Accept"})
    EXPECT_EQ(u.header_count(absent), 0u) << absent;
  EXPECT_EQ(u.header("Authorization"), "AWS4 x");
  EXPECT_EQ(u.header("X-Empty"), "");
  EXPECT_EQ(u.header("x-amz-acl"), "private");

  // One message per read of at most 4 MiB, rising to the size, each with the size.
  const auto steps = progress();
  ASSERT_GE(steps.size(), 3u);
  std::uint64_t last = 0;
  for (const auto& m : steps) {
    auto parsed = json::decode<UploadProgress>(m);
    ASSERT_TRUE(parsed) << m;
    // Each message must match the fixture's message format exactly, with total always the file
    // size.
    EXPECT_EQ(m, message(parsed->progress_total, bytes.size()));
    EXPECT_GT(parsed->progress_total, last);
    EXPECT_LE(parsed->progress_total - last, 4u * 1024 * 1024);
    last = parsed->progress_total;
  }
  EXPECT_EQ(steps.back(), message(bytes.size(), bytes.size()));
  // The first read fills a whole 4 MiB buffer: 4194304 of 10485883.
  EXPECT_EQ(steps.front(), R"({"progressTotal":4194304,"total":10485883})");
}

TEST_F(PutUpload, AnEmptyFileIsSentWithLengthZeroAndNoProgress) {
  write(cache_ / "empty", "");
  EXPECT_EQ(error_of(put("empty")), "ok");
  ASSERT_EQ(sink_.uploads().size(), 1u);
  EXPECT_EQ(sink_.uploads()[0].header("Content-Length"), "0");
  EXPECT_EQ(sink_.uploads()[0].bytes, 0u);
  // With no bytes read there is no progress message at all, not even 0 of 0.
  EXPECT_TRUE(progress().empty());
}

TEST_F(PutUpload, StatusDecidesTheReply) {
  write(cache_ / "a.txt", "abc");
  struct Case {
    SinkReply reply;
    std::string result;
  };
  // 2xx answers succeed whatever their body. Failures read "status code reason: body", with a
  // stock reason per code and "<unknown status code>" for codes without one. The body is turned
  // into UTF-8 using the charset in Content-Type, quoted or not; with no charset, bytes that are
  // not UTF-8 are replaced.
  const std::vector<Case> cases = {
      {SinkReply::status_only(200), "ok"},
      {SinkReply::text(201, "ignored", "text/plain"), "ok"},
      {SinkReply::status_only(204), "ok"},
      {SinkReply::text(403, "denied", "text/plain"),
       "Upload failed with status 403 Forbidden: denied"},
      {SinkReply::text(413, "", "text/plain"), "Upload failed with status 413 Content Too Large: "},
      {SinkReply::text(599, "odd", "text/plain"),
       "Upload failed with status 599 <unknown status code>: odd"},
      {SinkReply::text(500, "caf\xe9", "text/plain; charset=ISO-8859-1"),
       "Upload failed with status 500 Internal Server Error: caf\xc3\xa9"},
      {SinkReply::text(500, "\xc4\xe3\xba\xc3", "text/plain; charset=\"GBK\""),
       "Upload failed with status 500 Internal Server Error: \xe4\xbd\xa0\xe5\xa5\xbd"},
      {SinkReply::text(502, "\xff ok", "text/plain"),
       "Upload failed with status 502 Bad Gateway: \xef\xbf\xbd ok"},
  };
  for (const auto& c : cases) {
    // Queued replies answer requests in order, one per request, so each put meets its own case.
    sink_.enqueue(c.reply);
    auto r = put("a.txt");
    EXPECT_EQ(error_of(r), c.result) << c.reply.status;
    // Every refusal by status, the storage's sign-in refusals too, is the storage's answer.
    if (!r) {
      EXPECT_EQ(kind_of(r), Kind::Rejected) << c.reply.status;
    }
  }
}

TEST_F(PutUpload, AnErrorBodyIsReadUpTo64KiBAndSaidToBeCut) {
  write(cache_ / "a.txt", "abc");
  const std::string prefix = "Upload failed with status 500 Internal Server Error: ";
  const std::string cut = " [error body cut at 65536 bytes]";
  // The limit is 65536 bytes of body. Longer bodies get the cut notice; a body of exactly that
  // size does not.
  const std::string a64k(65536, 'a');
  struct Case {
    std::string name;
    std::string body, content_type;
    std::string text;  // after the prefix
  };
  // In the split-character cases the body is 'a' repeated 65535 times plus a two-byte character.
  // Its first byte falls at offset 65535, inside the limit, and its second falls outside, so the
  // character is dropped. With 65534 'a' the character ends at byte 65536 and stays. Under GBK the
  // lone first byte is still decoded rather than left out.
  const std::vector<Case> cases = {
      {"exactly the limit", a64k, "text/plain", a64k},
      {"one byte more", a64k + "b", "text/plain", a64k + cut},
      {"many megabytes", std::string(std::size_t{8} << 20, 'a'), "text/plain", a64k + cut},
      {"a character across the cut is left out", std::string(65535, 'a') + "\xc3\xa9z",
       "text/plain; charset=UTF-8", std::string(65535, 'a') + cut},
      {"a whole character at the cut stays", std::string(65534, 'a') + "\xc3\xa9z", "text/plain",
       std::string(65534, 'a') + "\xc3\xa9" + cut},
      {"another charset is decoded as it comes", std::string(65535, 'a') + "\xc4\xe3",
       "text/plain; charset=GBK", std::string(65535, 'a') + "\xef\xbf\xbd" + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.enqueue(SinkReply::text(500, c.body, c.content_type));
    const std::string got = error_of(put("a.txt"));
    // The size is compared first, and a failure prints only the head and tail, because bodies here
    // run to 64 KiB.
    EXPECT_EQ(got.size(), prefix.size() + c.text.size());
    EXPECT_TRUE(got == prefix + c.text)
        << got.substr(0, 80) << "..." << got.substr(got.size() - 40);
  }
}

// Whether pred holds before the deadline, looked at again and again meanwhile.
bool eventually(const std::function<bool()>& pred) {
  // Thirty seconds covers a loaded machine. The final pred() means a condition that turns true at
  // the deadline still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return pred();
}

TEST_F(PutUpload, AtMostTheSlotCountRunAndTheOthersWaitInTheirOrder) {
  write(cache_ / "a.bin", random_bytes(256 * 1024));
  // In arrival order: "first" stalls, "a" is dropped once its head is read, the rest stall.
  sink_.enqueue(SinkReply::stall());
  sink_.enqueue(SinkReply::drop());
  sink_.set_standing(SinkReply::stall());
  // Two slots: "first" takes one and the test takes the other, so "a" and "b" must wait.
  UploadSlots slots(2);
  // The stalled uploads end when the sink stops, never at their stall limit: a limit reached
  // on a loaded machine would free a slot early and let the waiting ones in out of turn.
  HttpClientOptions patient = options();
  patient.stall_timeout = std::chrono::minutes(5);
  auto start = [&](const std::string& name) {
    PutUploadArgs args;
    args.url = sink_.base_url() + "/o?n=" + name;
    args.path = "a.bin";
    args.base_dir = "AppCache";
    return testing::start_on(runtime_.executor(),
                             upload_file_put_from(*paths_, std::move(args), patient, {}, slots));
  };
  auto first = start("first");
  // Waiting for first's upload to reach the sink ensures it holds its slot before the test takes
  // the other one.
  ASSERT_TRUE(sink_.wait_for_uploads(1));
  // The test holds the other slot itself, so when it frees up is the test's choice, not a timer's.
  std::optional<SemaphorePermit> held = testing::start_on(runtime_.executor(), slots.take()).get();
  auto a = start("a");
  // Each upload starts only after the previous one is seen waiting, which fixes their order in
  // line.
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  auto b = start("b");
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 2; }));
  EXPECT_EQ(sink_.uploads().size(), 1u) << "both slots are taken: neither waiting one ran";
  // Freeing the test's slot lets a, first in line, run; the sink drops it, as queued.
  held.reset();
  // The first in line runs; it fails, and its slot goes to the next one.
  const std::string failed = error_of(a.get());
  EXPECT_TRUE(failed.starts_with("Upload request failed: error sending request: ")) << failed;
  ASSERT_TRUE(sink_.wait_for_uploads(3));
  // The sink sees a before b, the order in which they joined the line.
  EXPECT_EQ(sink_.uploads()[1].target, "/o?n=a");
  EXPECT_EQ(sink_.uploads()[2].target, "/o?n=b");
  EXPECT_EQ(slots.waiting(), 0u);
  sink_.stop();  // the running uploads fail
  for (auto* f : {&first, &b}) EXPECT_FALSE(f->get().ok());
}

TEST_F(PutUpload, TransportFailuresNameNoUrl) {
  write(cache_ / "a.txt", random_bytes(64 * 1024));
  const std::string prefix = "Upload request failed: error sending request: ";

  // A stall reply plus a 300 ms stall limit makes the upload fail with the stall message instead
  // of waiting.
  sink_.enqueue(SinkReply::stall());
  HttpClientOptions impatient = options();
  impatient.stall_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of(put("a.txt", "AppCache", {}, {}, impatient)),
            prefix + "no data moved within the stall time-out");

  sink_.enqueue(SinkReply::drop());
  auto dropped = error_of(put("a.txt"));
  EXPECT_TRUE(dropped.starts_with(prefix)) << dropped;
  // Transport errors keep the destination out of the text.
  EXPECT_EQ(dropped.find("127.0.0.1"), std::string::npos) << dropped;

  // A certificate nobody trusts: refused during the handshake, before any byte of the file.
  const auto before = sink_.uploads().size();
  // A fresh self-signed certificate, unrelated to the sink's, serves as the only trusted CA.
  auto other = testing::make_test_certificate();
  write(root_ / "other-ca.pem", other.cert_pem);
  HttpClientOptions untrusted = options();
  untrusted.ca_file = root_ / "other-ca.pem";
  auto refused = error_of(put("a.txt", "AppCache", {}, {}, untrusted));
  EXPECT_TRUE(refused.starts_with(prefix)) << refused;
  EXPECT_EQ(refused.find("127.0.0.1"), std::string::npos) << refused;
  EXPECT_EQ(sink_.uploads().size(), before);

  // Port 1 on loopback is expected to refuse connections, giving a Network error.
  auto closed = put("a.txt", "AppCache", {}, "https://127.0.0.1:1/x");
  EXPECT_EQ(error_of(closed), prefix + "Connection refused");
  EXPECT_EQ(kind_of(closed), Kind::Network);
}

TEST_F(PutUpload, HeadersThatBreakFramingAreRefusedBeforeConnecting) {
  write(cache_ / "a.txt", "abc");
  const std::string prefix = "Upload request failed: builder error: ";
  // Names with a space or empty names, values with CR/LF or NUL, and the three framing headers in
  // any letter case are refused. The error quotes the name as the caller spelled it.
  const std::vector<std::pair<HeaderList, std::string>> cases = {
      {{{"X Y", "v"}}, "invalid header name \"X Y\""},
      {{{"", "v"}}, "invalid header name \"\""},
      {{{"X-Ok", "a"}, {"X-Bad", "a\r\nInjected: 1"}}, "invalid value for header X-Bad"},
      {{{"X-Nul", std::string("a\0b", 3)}}, "invalid value for header X-Nul"},
      {{{"content-length", "3"}}, "header content-length is set by the upload itself"},
      {{{"HOST", "elsewhere"}}, "header HOST is set by the upload itself"},
      {{{"Transfer-Encoding", "chunked"}}, "header Transfer-Encoding is set by the upload itself"},
  };
  for (const auto& [headers, why] : cases) {
    auto r = put("a.txt", "AppCache", headers);
    EXPECT_EQ(error_of(r), prefix + why);
    EXPECT_EQ(kind_of(r), Kind::InvalidArgument);
  }
  // All are refused while the request is built, so the sink never sees a connection.
  EXPECT_EQ(sink_.connections(), 0u);
}

TEST_F(PutUpload, AFileThatChangesSizeIsNeverSentWhole) {
  // 6 MiB: the first read takes 4 MiB, and the callback it triggers changes the file before the
  // rest is read.
  const std::string bytes = random_bytes(6 * 1024 * 1024);
  const std::string prefix = "Upload request failed: error sending request: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // after the first read
    std::string error;
  };
  const std::vector<Case> cases = {
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 5 * 1024 * 1024); },
       prefix + "the file ended before its size while it was being sent"},
      {"grows",
       [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; },
       prefix + "the file grew past its size while it was being sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = cache_ / c.name;
    write(file, bytes);
    bool changed = false;
    // Runs on the first progress message only, that is, after the first read.
    PostProgress change = [&](const UploadProgress&) {
      if (!changed) c.change(file);
      changed = true;
    };
    const auto before = sink_.uploads().size();
    auto r = put(c.name, "AppCache", {}, {}, std::nullopt, change);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(kind_of(r), Kind::Io);
    // The sink may record the broken upload after the client has returned, so the test waits for
    // it.
    ASSERT_TRUE(sink_.wait_for_uploads(before + 1));
    const auto last = sink_.uploads().back();
    EXPECT_FALSE(last.complete);
    // The sink got an incomplete body, shorter than the file.
    EXPECT_LT(last.bytes, bytes.size());
  }
}

}  // namespace
}  // namespace zephyn::command::test
