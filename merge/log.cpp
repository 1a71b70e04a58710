#include "merge/log.hpp"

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

}  // namespace korvane
