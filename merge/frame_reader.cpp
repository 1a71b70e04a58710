#include "merge/frame_reader.hpp"

#include <array>
#include <cstring>

#include <rapidjson/reader.h>

namespace korvane::merge {

namespace {

// Bytes a string may hold as they are: anything from 0x20 up but the quote
// and the backslash (escapes and control bytes go to the general reader).
constexpr std::array<bool, 256> kPlainTextByte = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0x20; c < table.size(); ++c) table[c] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

constexpr bool is_json_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

struct FrameReader::General {
  rapidjson::Reader reader;
  std::vector<char> buffer;  // the terminated copy read in place
};

FrameReader::FrameReader() : general_(std::make_unique<General>()) {}
FrameReader::~FrameReader() = default;

void FrameReader::reset(const char* base, int max_depth) {
  base_ = base;
  members_.clear();
  depth_ = 0;
  max_depth_ = max_depth;
  root_object_ = false;
  too_deep_ = false;
}

bool FrameReader::Uint64(std::uint64_t u) {
  // Only 2^63 .. 2^64-1 is unsigned alone; the rest is an ordinary integer.
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return scalar(RawValue::Kind::BigUnsigned);
  return integer(static_cast<std::int64_t>(u));
}

bool FrameReader::Double(double d) {
  if (at_root_member()) {
    members_.back().value.kind = RawValue::Kind::Real;
    members_.back().value.real = d;
  }
  return true;
}

bool FrameReader::open() {
  if (at_root_member()) members_.back().value.kind = RawValue::Kind::Composite;
  if (++depth_ == max_depth_) {
    too_deep_ = true;
    return false;
  }
  return true;
}

// Reads the frame brokers send: one flat object whose values are strings
// without escapes, integers of up to 18 digits, true, false or null.
// Delivers exactly the events the general reader would, with texts
// pointing into [p, end); returns false, having delivered any part, on
// anything else (which the general reader then takes, rejects or reports).
bool FrameReader::scan_plain(const char* p, const char* end) {
  reset(p, 0);
  auto skip_space = [&] {
    // Every JSON space is at most ' ': one comparison for the usual byte.
    while (p != end && static_cast<unsigned char>(*p) <= ' ' && is_json_space(*p)) ++p;
  };
  // A string's text after its opening quote; p ends on the closing quote.
  auto scan_text = [&]() -> bool {
    while (p != end && kPlainTextByte[static_cast<unsigned char>(*p)]) ++p;
    return p != end && *p == '"';
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  };
  skip_space();
  if (p == end || *p != '{') return false;
  ++p;
  // The members are written directly: the root object's events only ever
  // do this (a plain frame has nothing nested).
  root_object_ = true;
  skip_space();
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p == end || *p != '"') return false;
      const char* name = ++p;
      if (!scan_text()) return false;
      RawMember& m = members_.emplace_back();
      m.name_offset = offset_of(name);
      m.name_length = static_cast<std::uint32_t>(p - name);
      ++p;
      skip_space();
      if (p == end || *p != ':') return false;
      ++p;
      skip_space();
      if (p == end) return false;
      RawValue& v = m.value;
      switch (*p) {
        case '"': {
          const char* text = ++p;
          if (!scan_text()) return false;
          v.kind = RawValue::Kind::Text;
          v.offset = offset_of(text);
          v.length = static_cast<std::uint32_t>(p - text);
          ++p;
          break;
        }
        case 'n':
          if (!literal("null")) return false;
          v.kind = RawValue::Kind::Null;
          break;
        case 't':
          if (!literal("true")) return false;
          v.kind = RawValue::Kind::True;
          break;
        case 'f':
          if (!literal("false")) return false;
          v.kind = RawValue::Kind::False;
          break;
        default: {
          // "0" or a nonzero digit and at most 17 more, after an optional
          // minus (not "-0", which the general reader may keep apart).
          const bool negative = *p == '-';
          if (negative) ++p;
          if (p == end || *p < '0' || *p > '9' || (*p == '0' && negative)) return false;
          const char* digits = p;
          std::int64_t value = 0;
          while (p != end && *p >= '0' && *p <= '9') {
            if (p - digits == 18) return false;
            value = value * 10 + (*p++ - '0');
          }
          if (*digits == '0' && p - digits > 1) return false;
          if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
          v.kind = RawValue::Kind::Integer;
          v.integer = negative ? -value : value;
        }
      }
      skip_space();
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
      skip_space();
    }
  }
  skip_space();
  return p == end;
}


bool FrameReader::read(const char* data, std::size_t length, Path path) {
  // A leading byte-order mark is skipped the way RapidJSON's UTF-8 memory
  // stream does it: EF if it comes first, then BB if it comes next, then BF.
  std::size_t skip = 0;
  for (const unsigned char mark : {0xEF, 0xBB, 0xBF}) {
    if (skip < length && static_cast<unsigned char>(data[skip]) == mark) ++skip;
  }
  if (path != Path::General && scan_plain(data + skip, data + length)) return true;
  if (path == Path::Plain) return false;
  // The general reader reads in place from a terminated copy (texts are
  // then views into it, never copied). Its recursive form is the faster
  // one, but a deeply nested hostile frame must not overflow the thread's
  // stack: past kMaxRecursiveDepth the events stop it, and the frame is
  // read again by the iterative form (same grammar, same events, no
  // recursion).
  constexpr int kMaxRecursiveDepth = 64;
  auto parse = [&]<unsigned flags>(int max_depth) {
    std::vector<char>& buffer = general_->buffer;
    buffer.assign(data + skip, data + length);
    buffer.push_back('\0');
    reset(buffer.data(), max_depth);
    rapidjson::InsituStringStream stream(buffer.data());
    return !general_->reader.Parse<flags | rapidjson::kParseInsituFlag>(stream, *this).IsError();
  };
  bool ok = parse.template operator()<rapidjson::kParseDefaultFlags>(kMaxRecursiveDepth);
  if (!ok && too_deep_) ok = parse.template operator()<rapidjson::kParseIterativeFlag>(0);
  return ok;
}

}  // namespace korvane::merge
