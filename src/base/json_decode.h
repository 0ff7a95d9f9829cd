// The strict decoder's engine: nlohmann's SAX parser reads the text and hands its events
// to a stack of frames, one per open object or array, that fill records in place.
// Record descriptions (json_record.h) and value kinds (json_kind.h) build on this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn::json {

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int kMaxDepth = 128;

// One scalar as the reader saw it. `s` may be moved from when `movable` is set.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String };
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string* s = nullptr;
  bool movable = false;
};

// How a found value reads in failure texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x".
std::string describe(const Scalar& s);
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

class Decoder;

// Receives the events of one open object or array (or of the single root value).
class Frame {
 public:
  virtual ~Frame() = default;
  virtual bool scalar(Decoder& d, Scalar& s) = 0;
  virtual bool start_object(Decoder& d) = 0;
  virtual bool start_array(Decoder& d) = 0;
  virtual bool key(Decoder& d, std::string& k);
  virtual bool end_object(Decoder& d);
  virtual bool end_array(Decoder& d);
};

// Decoding state shared by both sources: JSON text (events through frames, failures with
// a position) and an already parsed value (plain recursion, failures without one).
class Decoder {
 public:
  Decoder() = default;  // for parsed values
  explicit Decoder(std::string_view text) : text_(text), from_text_(true) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  bool from_text() const { return from_text_; }

  // Records the failure (the first one wins) and returns false so callers can
  // `return d.fail(...)`.
  bool fail(std::string message);
  bool invalid_type(std::string_view found, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(std::size_t len, std::string_view expected);
  bool missing_field(std::string_view key);
  bool duplicate_field(std::string_view key);

  // Frame stack (text only). pop() takes effect once the current event is handled.
  void push(std::unique_ptr<Frame> frame);
  void pop() { ++pending_pops_; }

  // Depth guard for parsed values; the text path counts nesting itself.
  bool enter();
  void leave() { --depth_; }
  int depth() const { return depth_; }

  // Runs the SAX parser over the text with `root` as the bottom frame.
  bool run(std::unique_ptr<Frame> root);

  std::string take_error() { return std::move(error_); }

 private:
  friend class SaxHandler;
  std::size_t error_offset() const;

  std::string_view text_;
  bool from_text_ = false;
  std::vector<std::unique_ptr<Frame>> frames_;
  int pending_pops_ = 0;
  int depth_ = 0;
  const char* cursor_ = nullptr;  // one past the last character the parser consumed
  bool in_number_ = false;        // number tokens consume one character of look-ahead
  bool failed_ = false;
  std::string error_;
};

// Swallows one value whatever it holds; pushed for keys that match no field.
class SkipFrame final : public Frame {
 public:
  bool scalar(Decoder&, Scalar&) override { return true; }
  bool start_object(Decoder&) override {
    ++depth_;
    return true;
  }
  bool start_array(Decoder&) override {
    ++depth_;
    return true;
  }
  bool key(Decoder&, std::string&) override { return true; }
  bool end_object(Decoder& d) override { return close(d); }
  bool end_array(Decoder& d) override { return close(d); }

 private:
  bool close(Decoder& d) {
    if (--depth_ == 0) d.pop();
    return true;
  }
  int depth_ = 1;
};

}  // namespace zephyn::json
