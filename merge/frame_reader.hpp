// Reads one market-data frame's JSON text into its root object's members,
// flat and in document order, each value typed as the text had it (no DOM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::merge {

// One member value of a frame's root object, as read.
struct RawValue {
  enum class Kind : std::uint8_t { Null, False, True, Integer, BigUnsigned, Real, Text, Composite };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;  // Integer
  double real = 0;           // Real
  std::uint32_t offset = 0;  // Text: where it starts in the text read
  std::uint32_t length = 0;
};

struct RawMember {
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  RawValue value;
};

// Values nested inside a member count only as "an object or array".
//
// Frames as brokers send them (one flat object of plain strings, integers
// and literals) are read by a dedicated scan straight from the caller's
// text; anything else by the general JSON reader from a terminated copy.
// Both deliver the same members for any text the scan accepts.
class FrameReader {
 public:
  enum class Path : std::uint8_t {
    Any,      // the scan, else the general reader
    Plain,    // the scan only: read() fails where the scan gives up
    General,  // the general reader only
  };

  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads `length` bytes at `data` (need not be terminated; a leading UTF-8
  // byte-order mark is skipped). True when they are one valid JSON value.
  // The texts may point into `data`: they are valid while it is, and until
  // the next read.
  bool read(const char* data, std::size_t length, Path path = Path::Any);

  bool root_object() const noexcept { return root_object_; }
  std::span<const RawMember> members() const noexcept { return members_; }
  std::string_view text(std::uint32_t offset, std::uint32_t length) const noexcept { return {base_ + offset, length}; }
  std::string_view name(const RawMember& m) const noexcept { return text(m.name_offset, m.name_length); }

  // The reader's events (the general reader calls these; so does the scan).
  bool Null() { return scalar(RawValue::Kind::Null); }
  bool Bool(bool b) { return scalar(b ? RawValue::Kind::True : RawValue::Kind::False); }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Int64(std::int64_t i) { return integer(i); }
  bool Uint64(std::uint64_t u);
  bool Double(double d);
  bool RawNumber(const char* str, unsigned length, bool copy) { return String(str, length, copy); }
  bool String(const char* str, unsigned length, bool) {
    if (at_root_member()) {
      RawValue& v = members_.back().value;
      v.kind = RawValue::Kind::Text;
      v.offset = offset_of(str);
      v.length = length;
    }
    return true;
  }
  bool Key(const char* str, unsigned length, bool) {
    if (at_root_member()) {
      RawMember& m = members_.emplace_back();
      m.name_offset = offset_of(str);
      m.name_length = length;
    }
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) root_object_ = true;
    return open();
  }
  bool EndObject(unsigned) { return close(); }
  bool StartArray() { return open(); }
  bool EndArray(unsigned) { return close(); }

 private:
  struct General;

  // `max_depth`: nesting at which the events stop the reader (0: none).
  void reset(const char* base, int max_depth);
  bool scan_plain(const char* p, const char* end);
  // A value or key directly inside the root object (a root array's elements are not members).
  bool at_root_member() const noexcept { return depth_ == 1 && root_object_; }
  bool scalar(RawValue::Kind kind) {
    if (at_root_member()) members_.back().value.kind = kind;
    return true;
  }
  bool integer(std::int64_t i) {
    if (at_root_member()) {
      members_.back().value.kind = RawValue::Kind::Integer;
      members_.back().value.integer = i;
    }
    return true;
  }
  bool open();
  bool close() {
    --depth_;
    return true;
  }
  std::uint32_t offset_of(const char* str) const noexcept { return static_cast<std::uint32_t>(str - base_); }

  const char* base_ = nullptr;
  std::vector<RawMember> members_;
  int depth_ = 0;
  int max_depth_ = 0;
  bool root_object_ = false;
  bool too_deep_ = false;
  std::unique_ptr<General> general_;
};

}  // namespace korvane::merge
