// libFuzzer harness: any text as a broker URL goes through the session's URL
// parser, whose parts (or refusal) are checked against a plain reading of the
// URL rule.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The port text as a signed decimal: leading white space and a sign allowed,
// digits up to the first other character; none, or outside 0 to 65535 (the
// parser refuses ports that do not fit 16 bits), is a refusal.
std::optional<std::uint16_t> port_of(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (value <= 65535) value = value * 10 + (text[i] - '0');  // past 65535 it is refused anyway
  }
  if (digits == 0) return std::nullopt;
  if (negative) value = -value;
  if (value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The URL rule, step by step; nullopt where the URL is refused.
std::optional<WsSession::UrlParts> expected_parts(const std::string& url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string::npos) return std::nullopt;
  WsSession::UrlParts parts;
  parts.scheme = url.substr(0, marker);
  const std::string rest = url.substr(marker + 3);
  const std::size_t slash = rest.find('/');
  const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  parts.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    parts.host = authority.substr(0, colon);
    const auto port = port_of(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    parts.port = *port;
  } else {
    parts.host = authority;
    parts.port = parts.scheme == "wss" ? 443 : 80;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  const std::string url(reinterpret_cast<const char*>(bytes), length);
  const auto expected = expected_parts(url);
  WsSession::UrlParts parts;
  try {
    parts = WsSession::parse_url(url);
  } catch (const std::invalid_argument&) {
    if (expected) fail("a valid URL was refused");
    return 0;
  } catch (const std::out_of_range&) {
    if (expected) fail("a valid port was refused");
    return 0;
  }
  if (!expected) fail("a URL that breaks the rule was accepted");
  if (parts.scheme != expected->scheme) fail("scheme");
  if (parts.host != expected->host) fail("host");
  if (parts.target != expected->target) fail("target");
  if (parts.port != expected->port) fail("port");
  return 0;
}
