#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "merge/frame_reader.hpp"

using namespace korvane::merge;

namespace {

// A read's outcome as text: whether it succeeded, the root kind and every
// member with its value, so two reads compare with one EXPECT_EQ.
std::string outcome(FrameReader& reader, const std::string& frame, FrameReader::Path path) {
  // An exactly sized copy: neither reader may read past the length.
  const std::vector<char> bytes(frame.begin(), frame.end());
  std::ostringstream out;
  if (!reader.read(bytes.data(), bytes.size(), path)) return "refused";
  out << (reader.root_object() ? "object" : "other");
  for (const RawMember& m : reader.members()) {
    out << " [" << reader.name(m) << "]=" << static_cast<int>(m.value.kind);
    switch (m.value.kind) {
      case RawValue::Kind::Integer: out << ":" << m.value.integer; break;
      case RawValue::Kind::Real: out << ":" << m.value.real; break;
      case RawValue::Kind::Text: out << ":'" << reader.text(m.value.offset, m.value.length) << "'"; break;
      default: break;
    }
  }
  return out.str();
}

// Frames the plain scan takes itself; it must deliver what the general reader does.
const std::vector<std::string> kPlain = {
    R"({"t":"tf","e":"NSE","tk":"22","lp":"1234.50","v":"1000","ft":"1700000000"})",
    " \t\r\n{ \"t\" : \"tf\" ,\n\"e\":\"NSE\" } \n",
    "{}",
    "{ }",
    R"({"lp":1234,"v":-5,"z":0,"big":999999999999999999,"neg":-999999999999999999})",
    R"({"a":null,"b":true,"c":false,"d":""})",
    R"({"t":"tf","t":"tk","t":null})",  // repeated names stay in document order
    "{\"name\":\"caf\xc3\xa9 \x7f \xff\"}",  // bytes from 0x20 up, not checked as UTF-8
    "\xEF\xBB\xBF{\"t\":\"tf\"}",            // byte-order mark
    "\xEF\xBB{\"t\":\"tf\"}",                // part of one is skipped too
};

// Texts the scan leaves to the general reader, which accepts some and
// refuses others.
const std::vector<std::string> kGeneral = {
    R"({"t":"t\"f"})",                 // escape in a value
    R"({"t\u0066":"tf"})",             // escape in a name
    "{\"t\":\"t\x01\"}",               // control byte
    std::string("{\"t\":\"tf\"}\0junk", 15),  // NUL ends the text for the general reader
    std::string("{\"t\":\"t\0f\"}", 11),
    R"({"lp":1.5})",
    R"({"lp":1e3})",
    R"({"lp":-1E-3})",
    R"({"v":1234567890123456789})",    // 19 digits
    R"({"v":18446744073709551615})",   // unsigned only
    R"({"v":-0})",
    R"({"v":01})",
    R"({"v":-})",
    R"({"v":- 1})",
    R"({"o":{"x":1},"a":[1,2]})",
    R"(["t","tf"])",
    R"("tf")",
    "12",
    "",
    "   ",
    R"({"t":"tf",})",
    R"({"t":"tf"})" "x",
    R"({"t":"tf"}{})",
    R"({"t" "tf"})",
    R"({"t":"tf")",
    R"({"t":"tf)",
    R"({"t":nul})",
    R"({"t":nullx})",
    R"({"t":tru})",
    R"({"t":falsey})",
    R"({t:"tf"})",
    R"({"t":/*c*/"tf"})",
};

TEST(FrameReader, PlainScanTakesBrokerFramesAndAgreesWithTheGeneralReader) {
  FrameReader reader;
  for (const std::string& frame : kPlain) {
    const std::string plain = outcome(reader, frame, FrameReader::Path::Plain);
    EXPECT_NE(plain, "refused") << frame;
    EXPECT_EQ(plain, outcome(reader, frame, FrameReader::Path::General)) << frame;
  }
}

TEST(FrameReader, EverythingElseGoesToTheGeneralReader) {
  FrameReader reader;
  for (const std::string& frame : kGeneral) {
    EXPECT_EQ(outcome(reader, frame, FrameReader::Path::Plain), "refused") << frame;
    EXPECT_EQ(outcome(reader, frame, FrameReader::Path::Any), outcome(reader, frame, FrameReader::Path::General))
        << frame;
  }
}

TEST(FrameReader, DeepNestingIsReadWithoutRecursion) {
  FrameReader reader;
  const std::string deep = "{\"t\":\"tf\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(outcome(reader, deep, FrameReader::Path::Any), "object [t]=6:'tf' [x]=7");
  EXPECT_EQ(outcome(reader, std::string(100000, '['), FrameReader::Path::Any), "refused");
}

}  // namespace
