#include "connection/ws_url.hpp"

#include <cstddef>
#include <stdexcept>

namespace korvane {

namespace {

// The first check that failed; only none leaves parts filled.
enum class Fault { none, no_scheme, scheme, empty_host, host_byte, port_text, port_range, target_byte, bad_escape };

struct Split {
  Fault fault = Fault::none;
  std::size_t at = 0;  // the byte at fault, for host_byte, target_byte and bad_escape
  WsUrlParts parts;
  std::size_t authority_end = 0;  // where the target begins in the URL
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// What a path or query may hold besides %XX escapes.
bool is_target_byte(unsigned char c) {
  if (is_unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

// A DNS name or an IPv4 address: the lookup, the Host header and the TLS
// server name take it as it is.
bool is_host_byte(unsigned char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }

// `lower` must already be lowercase; only ASCII A-Z are folded, so "WsS" matches "wss".
bool is_scheme(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

Split split(std::string_view url) {
  Split out;
  // The scheme is everything before the first "://"; "wss:/h" has none and fails as no_scheme.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    out.fault = Fault::no_scheme;
    return out;
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  if (!is_scheme(scheme, "wss") && !is_scheme(scheme, "ws")) {
    out.fault = Fault::scheme;
    return out;
  }
  const std::size_t begin = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(begin, end - begin);

  std::string_view host = authority;
  std::string_view digits;
  bool has_port = false;
  const std::size_t colon = authority.rfind(':');
  // The last colon splits off the port, unless a ']' appears. A bracketed IPv6 host keeps its
  // colons in the host and fails there on '['. "a:b:443" gives host "a:b", which fails on ':'.
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    digits = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) {
    out.fault = Fault::empty_host;
    return out;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (!is_host_byte(static_cast<unsigned char>(host[i]))) {
      out.fault = Fault::host_byte;
      out.at = begin + i;
      return out;
    }
  }
  // The scheme is case-insensitive, like the check above: "WSS" gets the
  // TLS port as "wss" does. The session runs TLS whatever the scheme.
  std::uint16_t port = is_scheme(scheme, "wss") ? 443 : 80;
  if (has_port) {
    unsigned long value = 0;
    for (const char d : digits) {
      if (!is_digit(static_cast<unsigned char>(d))) {
        out.fault = Fault::port_text;
        return out;
      }
      // The value stops growing once past 65535, so a long digit run cannot overflow: "70000"
      // reaches 70000, stays there and fails the range check.
      if (value <= 65535) value = value * 10 + static_cast<unsigned long>(d - '0');
    }
    if (digits.empty()) {
      out.fault = Fault::port_text;
      return out;
    }
    // Port "0" lands here, as does anything above 65535.
    if (value < 1 || value > 65535) {
      out.fault = Fault::port_range;
      return out;
    }
    port = static_cast<std::uint16_t>(value);
  }
  for (std::size_t i = end; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '%') {
      // An escape cut short by the end of the URL ("...%4") fails here as well as one with a
      // non-hex digit.
      if (i + 2 >= url.size() || !is_hex(static_cast<unsigned char>(url[i + 1])) ||
          !is_hex(static_cast<unsigned char>(url[i + 2]))) {
        out.fault = Fault::bad_escape;
        out.at = i;
        return out;
      }
      // The two hex digits are skipped, not decoded: the target keeps the escape as written.
      i += 2;
    } else if (!is_target_byte(c)) {
      out.fault = Fault::target_byte;
      out.at = i;
      return out;
    }
  }
  out.parts.scheme = std::string(scheme);
  out.parts.host = std::string(host);
  out.parts.port = port;
  if (end == url.size()) {
    out.parts.target = "/";
  } else if (url[end] == '/') {
    out.parts.target = std::string(url.substr(end));
  } else {
    out.parts.target = "/" + std::string(url.substr(end));  // a query right after the host
  }
  // Lets ws_endpoint_problem tell whether anything follows the host.
  out.authority_end = end;
  return out;
}

// The byte at fault, named without showing anything around it.
std::string describe(unsigned char c) {
  // Only the kind of byte is named, so a message never echoes a blank, control or non-ASCII byte
  // of the URL.
  if (c == ' ') return "a blank";
  if (c < 0x20 || c == 0x7f) return "a control character";
  if (c >= 0x80) return "a non-ASCII byte";
  // A single quote is shown in double quotes, since the others use single ones.
  if (c == '\'') return "\"'\"";
  return std::string("'") + static_cast<char>(c) + "'";
}

std::string problem_text(const Split& s, std::string_view url) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(url[i]); };
  switch (s.fault) {
    case Fault::none:
      return {};
    case Fault::no_scheme:
      return "it does not start with wss:// (or ws://)";
    case Fault::scheme:
      return "its scheme is neither wss nor ws";
    case Fault::empty_host:
      return "its host is empty";
    case Fault::host_byte:
      return "its host holds " + describe(byte_at(s.at)) + " at byte " + std::to_string(s.at) +
             " (a host is a name or an IPv4 address)";
    case Fault::port_text:
      return "its port is not a number";
    case Fault::port_range:
      return "its port is outside 1 to 65535";
    case Fault::target_byte:
      return describe(byte_at(s.at)) + " at byte " + std::to_string(s.at) + " cannot be part of a URL";
    case Fault::bad_escape:
      return "'%' at byte " + std::to_string(s.at) + " does not start a %XX escape (a '%' itself is %25)";
  }
  // Reached only by a Fault value outside the listed ones.
  return {};
}

}  // namespace

WsUrlParts parse_ws_url(std::string_view url) {
  Split s = split(url);
  if (s.fault == Fault::none) return std::move(s.parts);
  const std::string text = "korvane::WsSession: unusable URL: " + problem_text(s, url);
  // Only a port outside 1..65535 gives std::out_of_range; every other fault gives
  // std::invalid_argument.
  if (s.fault == Fault::port_range) throw std::out_of_range(text);
  throw std::invalid_argument(text);
}

std::string ws_endpoint_problem(std::string_view endpoint) {
  const Split s = split(endpoint);
  if (s.fault != Fault::none) return problem_text(s, endpoint);
  if (s.authority_end == endpoint.size()) {
    return "nothing follows its host: the token would become part of the host or the port (end it with '/')";
  }
  return {};
}

std::string encode_url_token(std::string_view token) {
  // Uppercase digits, as in the escapes written below.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(token.size());
  for (const char ch : token) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a blank (0x20) becomes "%20" and '/' becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace korvane
