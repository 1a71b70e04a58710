// The broker URL: how it is split for the connection, which URLs a session
// can use at all, and how the session token joins the endpoint. Free of
// Asio, so the Python layer can check an endpoint when a feed is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

struct WsUrlParts {
  std::string scheme;
  std::string host;
  std::string target;
  std::uint16_t port = 443;
};

// Splits a whole connection URL (endpoint and token). Throws
// std::invalid_argument for a URL no session could use: no "://", a scheme
// other than ws or wss, an empty host or one holding anything but letters,
// digits, '.', '-' and '_', a port that is not plain digits, or a byte the
// request target of the upgrade cannot hold (a control character, a blank,
// a non-ASCII byte, '#', or a '%' that does not start a %XX escape);
// std::out_of_range for a port outside 1..65535. No message holds the URL
// (it ends with the token).
WsUrlParts parse_ws_url(std::string_view url);

// Empty when `endpoint` (without the token) can be used; otherwise what is
// wrong with it, for a message that names the broker. The text never holds
// the endpoint itself, only the one byte at fault. Besides parse_ws_url's
// rules, the endpoint must end its host with '/' or '?': the token is
// appended to it and must not become part of the host or the port.
std::string ws_endpoint_problem(std::string_view endpoint);

// The token as it goes into the request target: every byte but ASCII
// letters, digits, '-', '.', '_' and '~' as %XX. The broker decodes it back
// to the same text; nothing in it can end the path, start a query or a
// fragment, or add a query parameter.
std::string encode_url_token(std::string_view token);

}  // namespace korvane
