// The one function every component writes its log lines through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

enum LogLevelValue : int { kLogDebug = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

using LogCallback = std::function<void(int level, std::string_view text)>;

// Drops the line below `min_level`; otherwise hands it unchanged to `callback`
// or, without one, writes "[korvane][LEVEL] text\n" to standard error.
void write_log(int level, int min_level, const LogCallback& callback, std::string_view text);

// Text a peer chose (a broker's close reason or frame members, a database's
// error), made safe to quote in a log line: every character that could end
// the line, drive a terminal or reorder what is shown (C0 and C1 controls,
// DEL, U+2028, U+2029 and the direction controls) becomes '?', and so does
// each byte that is not part of valid UTF-8. At most `limit` bytes of `text`
// are shown; a longer text ends with "...".
std::string printable_peer_text(std::string_view text, std::size_t limit = std::string_view::npos);

}  // namespace korvane
