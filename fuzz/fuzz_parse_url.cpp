// libFuzzer harness: any text as a broker URL goes through the session's URL
// parser, whose parts (or refusal) are checked against a plain reading of the
// URL rule.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "connection/ws_session.hpp"

using korvane::WsSession;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "URL mismatch: %s\n", what);
  std::abort();
}

bool in(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter_or_digit(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The URL rule, read plainly; nullopt where the URL is refused. `range_only`
// is set when the URL is refused for a port outside 1 to 65535.
std::optional<WsSession::UrlParts> expected_parts(const std::string& url, bool& range_only) {
  range_only = false;
  const std::size_t marker = url.find("://");
  if (marker == std::string::npos) return std::nullopt;
  WsSession::UrlParts parts;
  parts.scheme = url.substr(0, marker);
  if (lower(parts.scheme) != "ws" && lower(parts.scheme) != "wss") return std::nullopt;
  const std::string rest = url.substr(marker + 3);
  // The authority ends at the path, the query or a fragment.
  const std::size_t end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  const std::string after = end == std::string::npos ? "" : rest.substr(end);
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string::npos && authority.find(']') == std::string::npos;
  parts.host = has_port ? authority.substr(0, colon) : authority;
  if (parts.host.empty()) return std::nullopt;
  for (const char c : parts.host) {
    if (!letter_or_digit(c) && !in(c, ".-_")) return std::nullopt;
  }
  parts.port = lower(parts.scheme) == "wss" ? 443 : 80;
  if (has_port) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (!digit(c)) return std::nullopt;
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 100000);
    }
    // A port out of range is refused as such, whatever follows it.
    if (value < 1 || value > 65535) {
      range_only = true;
      return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  // The request target: unreserved and sub-delimiter bytes, ':', '@', '/',
  // '?' and %XX escapes; nothing else (no blank, control or non-ASCII byte,
  // no '#').
  for (std::size_t i = 0; i < after.size(); ++i) {
    const char c = after[i];
    if (c == '%') {
      if (i + 2 >= after.size() || !hex(after[i + 1]) || !hex(after[i + 2])) return std::nullopt;
      i += 2;
    } else if (!letter_or_digit(c) && !in(c, "-._~!$&'()*+,;=:@/?")) {
      return std::nullopt;
    }
  }
  parts.target = after.empty() ? "/" : after[0] == '/' ? after : "/" + after;
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  const std::string url(reinterpret_cast<const char*>(bytes), length);
  bool range_only = false;
  const auto expected = expected_parts(url, range_only);
  WsSession::UrlParts parts;
  try {
    parts = WsSession::parse_url(url);
  } catch (const std::invalid_argument&) {
    if (expected) fail("a valid URL was refused");
    if (range_only) fail("a port outside 1 to 65535 was refused as something else");
    return 0;
  } catch (const std::out_of_range&) {
    if (expected) fail("a valid port was refused");
    if (!range_only) fail("a URL was refused for its port's range, not for its fault");
    return 0;
  }
  if (!expected) fail("a URL that breaks the rule was accepted");
  if (parts.scheme != expected->scheme) fail("scheme");
  if (parts.host != expected->host) fail("host");
  if (parts.target != expected->target) fail("target");
  if (parts.port != expected->port) fail("port");
  return 0;
}
