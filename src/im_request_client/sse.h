// SseParser: turns the bytes of a server-sent-event body, as the network delivers them,
// into events and their data payloads. Pure: no I/O and no logging; the caller logs what
// the parser reports.
//
// - A UTF-8 character split between two network chunks is kept back and completed by the
//   next chunk; a chunk that holds bytes which can never be UTF-8 is dropped whole.
// - Lines end with LF or CR LF; an empty line ends an event.
// - finish() hands out a last event that the stream ended without an empty line.
// - One event may hold at most max_event_bytes of text: a larger one ends the stream's parse
//   (too_large) as soon as it is passed, whether or not the event's end has arrived, so a
//   peer cannot fill the memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::im_request_client {

struct SseLine {
  enum class Kind {
    DataSpaced,  // "data: <payload>"
    Data,        // "data:<payload>"
    Other,       // event names, ids, retry values, comments, empty lines
  };
  std::string text;  // the line without its line end
  Kind kind = Kind::Other;
  std::string payload;  // set for the two data kinds; may be empty
};

struct SseEvent {
  std::string text;  // the event's text before the empty line that ended it
  std::vector<SseLine> lines;
};

struct SseFeed {
  // False when the chunk (together with any bytes kept back from the chunk before) is not
  // UTF-8; nothing of it was used.
  bool decoded = true;
  std::string text;  // the text this chunk added, without bytes kept back for the next one
  std::vector<SseEvent> events;
  // An event grew past the parser's limit: `events` holds those completed before it, `text`
  // is empty, and the parser takes no more input.
  bool too_large = false;
};

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = std::size_t(-1))
      : max_event_bytes_(max_event_bytes) {}

  SseFeed feed(std::string_view chunk);

  struct Finish {
    // Bytes of an unfinished UTF-8 character were left over at the end of the body.
    bool dangling_bytes = false;
    std::optional<SseEvent> event;  // an event not closed by an empty line
  };
  // The end of the body: whatever is left becomes the last event.
  Finish finish();

  // Text received but not yet part of an event.
  const std::string& buffered() const { return buffer_; }

 private:
  std::string carry_;   // the start of a UTF-8 character whose rest has not arrived
  std::string buffer_;  // decoded text not yet split into events
  // buffer_ before this offset holds no event boundary, so a long event is scanned once.
  std::size_t scanned_ = 0;
  std::size_t max_event_bytes_;
  bool too_large_ = false;
};

// Splits one event's text into lines (LF, with one CR before it removed) and classifies
// each; a line end at the very end yields no extra empty line.
SseEvent parse_sse_event(std::string text);

// How many leading bytes of `s` form complete UTF-8 characters when the rest is the start
// of a character still to come; nullopt when `s` holds a byte sequence that is not UTF-8.
std::optional<std::size_t> utf8_complete_prefix(std::string_view s);

}  // namespace zephyn::im_request_client
