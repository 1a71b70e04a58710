#include "merge/log.hpp"

#include <cstdint>
#include <cstdio>

namespace korvane {

void write_log(int level, int min_level, const LogCallback& callback, std::string_view text) {
  if (level < min_level) return;
  if (callback) {
    callback(level, text);
    return;
  }
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  const unsigned index = static_cast<unsigned>(level);
  const char* name = index < 4 ? kNames[index] : "LOG";
  // One formatted call per line, so lines of different threads never interleave.
  std::fprintf(stderr, "[korvane][%s] %.*s\n", name, static_cast<int>(text.size()), text.data());
}

namespace {

// Length of the valid UTF-8 sequence at the start of `text` (the rules of
// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), and
// its code point; 0 when the first byte starts none.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i) & 0x3Fu);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

bool shown_as_is(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // C0, DEL, C1 (U+0085 among them)
  if (c == 0x2028 || c == 0x2029) return false;             // line and paragraph separators
  // Direction marks, embeddings, overrides and isolates.
  if (c == 0x061C || c == 0x200E || c == 0x200F) return false;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
  return true;
}

}  // namespace

std::string printable_peer_text(std::string_view text, std::size_t limit) {
  const bool cut = text.size() > limit;
  if (cut) text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text.substr(i), code_point);
    if (length == 0) {
      // A sequence the cut split is shown as '?' too: never half a character.
      out += '?';
      ++i;
    } else {
      if (shown_as_is(code_point)) {
        out.append(text.data() + i, length);
      } else {
        out += '?';
      }
      i += length;
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace korvane
