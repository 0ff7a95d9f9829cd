#include "im_request_client/sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zephyn::im_request_client {
namespace {

// Every payload in arrival order: those of complete events, then those of the event the
// body ended without an empty line.
struct Outcome {
  std::vector<std::string> payloads;
  std::vector<std::string> trailing;
  bool all_decoded = true;
};

Outcome run(const std::vector<std::string>& chunks) {
  SseParser p;
  Outcome out;
  for (const auto& c : chunks) {
    SseFeed f = p.feed(c);
    out.all_decoded = out.all_decoded && f.decoded;
    for (const auto& e : f.events)
      for (const auto& l : e.lines)
        if (l.kind != SseLine::Kind::Other) out.payloads.push_back(l.payload);
  }
  auto fin = p.finish();
  if (fin.event)
    for (const auto& l : fin.event->lines)
      if (l.kind != SseLine::Kind::Other) out.trailing.push_back(l.payload);
  return out;
}

struct StreamCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> payloads;
  std::vector<std::string> trailing;
};

TEST(SseParser, PayloadsOfStreams) {
  const std::vector<StreamCase> cases = {
      {"two events in one chunk", {"data: a\n\ndata: b\n\n"}, {"a", "b"}, {}},
      {"two data lines in one event", {"data: a\ndata: b\n\n"}, {"a", "b"}, {}},
      {"no space, two spaces, empty",
       {"data:x\ndata:  y\ndata:\ndata: \n\n"},
       {"x", " y", "", ""},
       {}},
      {"other fields ignored", {"event: delta\nid: 7\n: note\nretry: 10\ndata: z\n\n"}, {"z"}, {}},
      {"match is case-sensitive", {"Data: no\nDATA:no\n data: no\n\n"}, {}, {}},
      {"payload kept untrimmed", {"data: {\"a\": 1} \t\n\n"}, {"{\"a\": 1} \t"}, {}},
      {"CRLF events", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}, {}},
      {"CR removed inside LF event", {"data: a\r\ndata: b\r\n\n"}, {"a", "b"}, {}},
      {"mixed line ends", {"data: a\n\r\ndata: b\r\n\n"}, {"a", "b"}, {}},
      {"split between the two LFs", {"data: a\n", "\n"}, {"a"}, {}},
      {"split inside CRLF CRLF", {"data: a\r\n\r", "\n"}, {"a"}, {}},
      {"split inside the field name", {"da", "ta: a", "\n\n"}, {"a"}, {}},
      {"empty events in between", {"\n\ndata: a\n\n\n\n"}, {"a"}, {}},
      {"last event without empty line", {"data: a\n\ndata: b"}, {"a"}, {"b"}},
      {"last event ends with one line end", {"data: a\r\n"}, {}, {"a"}},
      {"no events at all", {""}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.chunks);
    EXPECT_TRUE(o.all_decoded);
    EXPECT_EQ(o.payloads, c.payloads);
    EXPECT_EQ(o.trailing, c.trailing);
  }
}

TEST(SseParser, EventTextAndLinesAreReported) {
  SseParser p;
  SseFeed f = p.feed("event: x\r\ndata: 1\r\n\r\nda");
  EXPECT_EQ(f.text, "event: x\r\ndata: 1\r\n\r\nda");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].text, "event: x\r\ndata: 1");
  ASSERT_EQ(f.events[0].lines.size(), 2u);
  EXPECT_EQ(f.events[0].lines[0].text, "event: x");
  EXPECT_EQ(f.events[0].lines[0].kind, SseLine::Kind::Other);
  EXPECT_EQ(f.events[0].lines[1].kind, SseLine::Kind::DataSpaced);
  EXPECT_EQ(p.buffered(), "da");
}

// Chinese answers split characters across network chunks all the time; every split point
// must give the whole text back.
TEST(SseParser, MultiByteCharactersSurviveEverySplit) {
  const std::string body = "data: 你好😀é\n\n";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    Outcome o = run({body.substr(0, cut), body.substr(cut)});
    EXPECT_TRUE(o.all_decoded);
    EXPECT_EQ(o.payloads, std::vector<std::string>{"你好😀é"});
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  Outcome o = run(bytes);
  EXPECT_TRUE(o.all_decoded);
  EXPECT_EQ(o.payloads, std::vector<std::string>{"你好😀é"});
}

TEST(SseParser, HeldBackBytesAreNotReportedAsText) {
  SseParser p;
  const std::string ni = "你";  // e4 bd a0
  SseFeed a = p.feed("data: " + ni.substr(0, 2));
  EXPECT_TRUE(a.decoded);
  EXPECT_EQ(a.text, "data: ");
  SseFeed b = p.feed(ni.substr(2) + "\n\n");
  EXPECT_EQ(b.text, ni + "\n\n");
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].lines[0].payload, ni);
}

TEST(SseParser, UndecodableChunkIsDroppedAndStreamGoesOn) {
  const std::vector<std::string> bad = {
      "\xff",
      "\xc0\xaf",          // never a lead byte; overlong "/"
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe4\x41",          // lead byte followed by ASCII
      "\x80",              // continuation without a lead
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    SseParser p;
    EXPECT_TRUE(p.feed("data: a\n").decoded);
    SseFeed f = p.feed("data: lost" + b + "\n\n");
    EXPECT_FALSE(f.decoded);
    EXPECT_TRUE(f.events.empty());
    SseFeed g = p.feed("\n");
    ASSERT_EQ(g.events.size(), 1u);
    ASSERT_EQ(g.events[0].lines.size(), 1u);
    EXPECT_EQ(g.events[0].lines[0].payload, "a");
  }
  // A kept-back start that the next chunk does not complete goes with that chunk.
  SseParser p;
  EXPECT_TRUE(p.feed("data: x\xe4").decoded);
  EXPECT_FALSE(p.feed("A").decoded);
  SseFeed f = p.feed("\n\n");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].lines[0].payload, "x");
}

TEST(SseParser, FinishReportsDanglingBytes) {
  SseParser p;
  p.feed("data: a\xe4\xbd");
  auto fin = p.finish();
  EXPECT_TRUE(fin.dangling_bytes);
  ASSERT_TRUE(fin.event);
  EXPECT_EQ(fin.event->lines[0].payload, "a");
  // The parser is empty afterwards.
  auto again = p.finish();
  EXPECT_FALSE(again.dangling_bytes);
  EXPECT_FALSE(again.event);
}

// Events up to the limit pass, whatever the chunking; one byte more ends the parse, on the
// chunk that passes the limit even before the event's end has arrived.
TEST(SseParser, EventSizeLimit) {
  const std::string at_limit = "data: " + std::string(10, 'x');  // 16 bytes of event text
  const std::string over = at_limit + "y";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t too_large_at;  // index of the first chunk reported too large; npos: none
    std::size_t events;        // events handed out, all before the oversized one
  };
  constexpr auto npos = std::string::npos;
  const std::vector<Case> cases = {
      {"at the limit, one chunk", {at_limit + "\n\n" + at_limit + "\r\n\r\n"}, npos, 2},
      {"at the limit, CRLF split", {at_limit + "\r\n\r", "\n"}, npos, 1},
      {"at the limit, byte by byte", {}, npos, 1},
      {"over, complete in one chunk", {"data: a\n\n" + over + "\n\ndata: b\n\n"}, 0, 1},
      {"over, never ended", {"data: a\n\n", over, "more"}, 1, 1},
      {"over, growing in small chunks", {"data: ", "xxxxx", "xxxxx", "xxxxx"}, 3, 0},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chunks.empty())
      for (char ch : at_limit + "\n\n") c.chunks.emplace_back(1, ch);
    SseParser p(16);
    std::size_t events = 0;
    std::size_t first_too_large = npos;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      SseFeed f = p.feed(c.chunks[i]);
      if (first_too_large != npos) {
        EXPECT_TRUE(f.too_large);
        EXPECT_TRUE(f.events.empty()) << "input taken after the limit was passed";
      }
      if (f.too_large && first_too_large == npos) first_too_large = i;
      if (f.too_large) {
        EXPECT_TRUE(f.text.empty());
      }
      events += f.events.size();
    }
    EXPECT_EQ(first_too_large, c.too_large_at);
    EXPECT_EQ(events, c.events);
    if (first_too_large != npos) {
      EXPECT_TRUE(p.feed("data: late\n\n").too_large);
      EXPECT_FALSE(p.finish().event);  // nothing of the oversized event is handed out
    }
  }
}

// A long event arriving in many chunks is scanned for its end once, not once per chunk.
TEST(SseParser, LongEventInSmallChunksKeepsItsText) {
  SseParser p;
  std::string payload;
  std::size_t events = 0;
  EXPECT_TRUE(p.feed("data: ").events.empty());
  for (int i = 0; i < 1000; ++i) {
    std::string piece(100, static_cast<char>('a' + i % 26));
    payload += piece;
    events += p.feed(piece).events.size();
  }
  SseFeed last = p.feed("\r\n\r\n");
  EXPECT_EQ(events, 0u);
  ASSERT_EQ(last.events.size(), 1u);
  EXPECT_EQ(last.events[0].lines[0].payload, payload);
}

TEST(Utf8CompletePrefix, Table) {
  struct Case {
    std::string in;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"a\xc3\xa9", 3},
      {"a\xc3", 1},
      {"\xe4\xbd", 0},
      {"\xf0\x9f\x98", 0},
      {"\xf0\x9f\x98\x80", 4},
      {"\xe0\x80", std::nullopt},
      {"\xc3\xc3", std::nullopt},
      {"\xf5", std::nullopt},
      {"\xc3\xa9\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8_complete_prefix(c.in), c.want);
  }
}

}  // namespace
}  // namespace zephyn::im_request_client
