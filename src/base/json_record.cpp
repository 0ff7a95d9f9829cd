/*
 * Builds record descriptions and decodes and writes records through them. The streaming path
 * pushes a RecordFrame (object form) or RecordArrayFrame (array form) onto the Decoder, which
 * feeds it keys, scalars and container starts until its end event checks the fields and pops it.
 * record_value reads an already parsed nlohmann value under the same field rules. Members are
 * reached through each Field's function pointers, with `out` pointing at the record, and a 64-bit
 * mask records which fields were seen.
 */
#include "base/json_record.h"

#include <fmt/format.h>

#include <cassert>

namespace zephyn::json {

RecordInfo record(std::string_view name, std::initializer_list<Field> fields,
                  RecordOptions options) {
  // Field index i is marked by shifting 1 left by i, so 64 fields is the most the masks can hold;
  // the assert only runs in builds that keep assertions.
  assert(fields.size() <= 64 && "the decoder tracks seen fields in one 64-bit mask");
  RecordInfo info;
  info.name = fmt::format("struct {}", name);
  // For name "Foo" and three fields this gives "struct Foo with 3 elements"; a single field gives
  // "element" with no s.
  info.with_elements = fmt::format("struct {} with {} element{}", name, fields.size(),
                                   fields.size() == 1 ? "" : "s");
  info.fields.assign(fields.begin(), fields.end());
  info.array_form = options.array_form;
  return info;
}

namespace {

// Values of pending_ besides a field index: kNone when no key awaits its value, kSkip when the
// last key is not a described field.
constexpr int kNone = -1;
constexpr int kSkip = -2;

// The object form: members by key, a repeated key refused, required fields checked at the end.
class RecordFrame final : public Frame {
 public:
  RecordFrame(const RecordInfo& info, void* out) : info_(info), out_(out) {}

  // An unknown key is accepted and its value skipped. A key seen twice returns whatever
  // duplicate_field returns; otherwise its index waits in pending_ for the value event that
  // follows.
  bool key(Decoder& d, std::string& k) override {
    const int i = info_.find(k);
    if (i < 0) {
      pending_ = kSkip;
      return true;
    }
    if (seen_ & (std::uint64_t{1} << i)) return d.duplicate_field(info_.fields[i].key);
    seen_ |= std::uint64_t{1} << i;
    pending_ = i;
    return true;
  }
  // take() resets pending_ so each key pairs with exactly one value; the scalar of an unknown key
  // is simply dropped.
  bool scalar(Decoder& d, Scalar& s) override {
    const int i = take();
    return i == kSkip || info_.fields[i].scalar(d, out_, s);
  }
  bool start_object(Decoder& d) override {
    const int i = take();
    // A container under an unknown key is consumed by a pushed SkipFrame instead of a field.
    if (i == kSkip) return skip(d);
    return info_.fields[i].object(d, out_);
  }
  bool start_array(Decoder& d) override {
    const int i = take();
    if (i == kSkip) return skip(d);
    return info_.fields[i].array(d, out_);
  }
  // Only fields marked Required are checked; unseen Optional and Defaulted fields keep what the
  // record already held. The frame is popped only when every required field was seen.
  bool end_object(Decoder& d) override {
    for (std::size_t i = 0; i < info_.fields.size(); ++i)
      if (!(seen_ & (std::uint64_t{1} << i)) && info_.fields[i].presence == Presence::Required)
        return d.missing_field(info_.fields[i].key);
    d.pop();
    return true;
  }

 private:
  int take() {
    const int i = pending_;
    pending_ = kNone;
    return i;
  }
  static bool skip(Decoder& d) {
    d.push(std::make_unique<SkipFrame>());
    return true;
  }

  const RecordInfo& info_;
  void* out_;
  std::uint64_t seen_ = 0;
  int pending_ = kNone;
};

// The array form: the field values in declared order.
class RecordArrayFrame final : public Frame {
 public:
  RecordArrayFrame(const RecordInfo& info, void* out) : info_(info), out_(out) {}

  bool scalar(Decoder& d, Scalar& s) override {
    const Field* f = next(d);
    return f && f->scalar(d, out_, s);
  }
  bool start_object(Decoder& d) override {
    const Field* f = next(d);
    return f && f->object(d, out_);
  }
  bool start_array(Decoder& d) override {
    const Field* f = next(d);
    return f && f->array(d, out_);
  }
  // Every field past the last element read must be Defaulted. With three fields and a required
  // third, a two-element array calls invalid_length(2, "struct Foo with 3 elements").
  bool end_array(Decoder& d) override {
    for (std::size_t i = index_; i < info_.fields.size(); ++i)
      if (info_.fields[i].presence != Presence::Defaulted)
        return d.invalid_length(i, info_.with_elements);
    d.pop();
    return true;
  }

 private:
  // An element beyond the described fields fails with "trailing characters".
  const Field* next(Decoder& d) {
    if (index_ >= info_.fields.size()) {
      d.fail("trailing characters");
      return nullptr;
    }
    return &info_.fields[index_++];
  }

  const RecordInfo& info_;
  void* out_;
  std::size_t index_ = 0;
};

}  // namespace

// A record never comes from a bare scalar: the failure names the scalar's description and the
// record's name.
bool record_scalar(Decoder& d, const RecordInfo& info, Scalar& s) {
  return d.invalid_type(describe(s), info.name);
}

bool record_object(Decoder& d, const RecordInfo& info, void* out) {
  d.push(std::make_unique<RecordFrame>(info, out));
  return true;
}

bool record_array(Decoder& d, const RecordInfo& info, void* out) {
  if (!info.array_form) return d.invalid_type(kFoundSequence, info.name);
  d.push(std::make_unique<RecordArrayFrame>(info, out));
  return true;
}

// Keys of an nlohmann object are already unique, so no duplicate check is needed here; unknown
// keys are ignored. leave is reached only on success.
bool record_value(Decoder& d, const RecordInfo& info, void* out, const nlohmann::json& v) {
  if (v.is_object()) {
    if (!d.enter()) return false;
    std::uint64_t seen = 0;
    for (const auto& [k, item] : v.items()) {
      const int i = info.find(k);
      if (i < 0) continue;
      seen |= std::uint64_t{1} << i;
      if (!info.fields[i].value(d, out, item)) return false;
    }
    for (std::size_t i = 0; i < info.fields.size(); ++i)
      if (!(seen & (std::uint64_t{1} << i)) && info.fields[i].presence == Presence::Required)
        return d.missing_field(info.fields[i].key);
    d.leave();
    return true;
  }
  if (v.is_array()) {
    if (!info.array_form) return d.invalid_type(kFoundSequence, info.name);
    if (!d.enter()) return false;
    const std::size_t n = info.fields.size();
    // Elements are read up to the shorter of the two lengths. Missing trailing fields are checked
    // before extra elements, so a short array names the first missing index and a long one its
    // element count.
    for (std::size_t i = 0; i < n && i < v.size(); ++i)
      if (!info.fields[i].value(d, out, v[i])) return false;
    for (std::size_t i = v.size(); i < n; ++i)
      if (info.fields[i].presence != Presence::Defaulted)
        return d.invalid_length(i, info.with_elements);
    if (v.size() > n) return d.invalid_length(v.size(), "fewer elements in array");
    d.leave();
    return true;
  }
  Scalar s = scalar_of(v);
  return record_scalar(d, info, s);
}

// Writes every described field in declared order as its prepared "key": text followed by the
// member's own writer, separated by commas.
void record_write(std::string& out, const RecordInfo& info, const void* in) {
  out.push_back('{');
  bool first = true;
  for (const Field& f : info.fields) {
    if (!first) out.push_back(',');
    first = false;
    out.append(f.quoted_key);
    f.write(out, in);
  }
  out.push_back('}');
}

}  // namespace zephyn::json
