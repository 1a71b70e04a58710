// libFuzzer harness: wherever the plain scan accepts a text, the general
// JSON reader must accept it too and deliver the same members.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "merge/frame_reader.hpp"

using korvane::merge::FrameReader;
using korvane::merge::RawMember;
using korvane::merge::RawValue;

namespace {

// One reader member reduced to what both paths must agree on; integer stays 0 and text stays empty
// for kinds that do not carry them, so those fields compare equal.
struct Member {
  std::string_view name;
  RawValue::Kind kind;
  std::int64_t integer;
  std::string_view text;
};

// Walks the members in the reader's order, so the comparison also requires both paths to list
// members in the same order.
std::vector<Member> collect(const FrameReader& r) {
  std::vector<Member> out;
  for (const RawMember& m : r.members()) {
    const bool text = m.value.kind == RawValue::Kind::Text;
    out.push_back({r.name(m), m.value.kind, m.value.kind == RawValue::Kind::Integer ? m.value.integer : 0,
                   text ? r.text(m.value.offset, m.value.length) : std::string_view()});
  }
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame reader mismatch: %s\n", what);
  std::abort();
}

}  // namespace

// Both readers are static and reused for every input. Only texts the plain scan accepts are
// checked, because the general reader may accept more than the scan does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FrameReader plain;
  static FrameReader general;
  const char* text = reinterpret_cast<const char*>(data);
  if (!plain.read(text, size, FrameReader::Path::Plain)) return 0;
  if (!general.read(text, size, FrameReader::Path::General)) fail("the general reader refused what the scan took");
  // Roots must agree before members are compared, whether or not any members were found.
  if (plain.root_object() != general.root_object()) fail("root kind");
  const std::vector<Member> a = collect(plain);
  const std::vector<Member> b = collect(general);
  if (a.size() != b.size()) fail("member count");
  // Counts already match here, so a[i] and b[i] pair the same position in each reader.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name) fail("member name");
    if (a[i].kind != b[i].kind) fail("value kind");
    if (a[i].integer != b[i].integer) fail("integer value");
    if (a[i].text != b[i].text) fail("text value");
  }
  return 0;
}
