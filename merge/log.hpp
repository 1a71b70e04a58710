// The one function every component writes its log lines through.
#pragma once

#include <functional>
#include <string_view>

namespace korvane {

enum LogLevelValue : int { kLogDebug = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

using LogCallback = std::function<void(int level, std::string_view text)>;

// Drops the line below `min_level`; otherwise hands it unchanged to `callback`
// or, without one, writes "[korvane][LEVEL] text\n" to standard error.
void write_log(int level, int min_level, const LogCallback& callback, std::string_view text);

}  // namespace korvane
