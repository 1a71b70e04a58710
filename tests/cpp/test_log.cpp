/*
 * Tests write_log and printable_peer_text. write_log drops a line whose level is below the
 * minimum; a passing line goes to the callback with its full view, or, without a callback, to
 * stderr as "[korvane][NAME] text" with a newline, where levels 0 to 3 get their names, any other
 * level prints LOG, and the text stops at the first NUL. printable_peer_text turns control
 * characters, separators, direction controls and invalid UTF-8 bytes into '?' and cuts at a byte
 * limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "merge/log.hpp"
#include "support/capture_stderr.hpp"

using korvane::LogCallback;
using korvane::write_log;
using korvane::test::CaptureStderr;

TEST(WriteLog, WritesToStderrWithLevelNameWithoutCallback) {
  struct Case {
    int level, min_level;
    std::string text, expected;
  };
  // {3, 2} passes because 3 is at least 2, while {-3, -2} is dropped because -3 is below -2; the
  // NUL case prints only "cut".
  const Case cases[] = {
      {0, 0, "debug line", "[korvane][DEBUG] debug line\n"},
      {1, 1, "at the minimum", "[korvane][INFO] at the minimum\n"},
      {2, 0, "warn", "[korvane][WARN] warn\n"},
      {3, 2, "error", "[korvane][ERROR] error\n"},
      {7, 0, "odd level", "[korvane][LOG] odd level\n"},
      {-1, -5, "negative level", "[korvane][LOG] negative level\n"},
      {1, 0, "", "[korvane][INFO] \n"},
      {1, 0, std::string("cut\0here", 8), "[korvane][INFO] cut\n"},
      {0, 1, "below the minimum", ""},
      {-3, -2, "below a negative minimum", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureStderr capture;
    write_log(c.level, c.min_level, LogCallback{}, c.text);
    EXPECT_EQ(capture.finish(), c.expected);
  }
}

TEST(WriteLog, CallbackGetsTheWholeViewAndStderrNothing) {
  std::vector<std::pair<int, std::string>> got;
  LogCallback cb = [&](int level, std::string_view text) { got.emplace_back(level, std::string(text)); };
  CaptureStderr capture;
  write_log(9, 0, cb, std::string_view("a\0b", 3));
  write_log(1, 1, cb, "equal to minimum");
  write_log(0, 1, cb, "dropped");
  EXPECT_EQ(capture.finish(), "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(9, std::string("a\0b", 3)));
  EXPECT_EQ(got[1], std::make_pair(1, std::string("equal to minimum")));
}

// write_log does not catch what its callback throws.
TEST(WriteLog, CallbackExceptionReachesCaller) {
  LogCallback cb = [](int, std::string_view) { throw std::runtime_error("boom"); };
  EXPECT_THROW(write_log(1, 0, cb, "x"), std::runtime_error);
}

TEST(PrintablePeerText, ShowsWhatCouldForgeALineOrDriveATerminalAsQuestionMarks) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // A limit of npos never cuts.
  const std::size_t all = std::string_view::npos;
  const Case cases[] = {
      {"plain text and printable UTF-8", "bad token caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", all,
       "bad token caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C0 controls and DEL", std::string("a\nb\rc\td\0e\x1b]0;x\x07\x7f", 16), all, "a?b?c?d?e?]0;x??"},
      {"C1 controls, U+0085 among them", "x\xc2\x80y\xc2\x85z\xc2\x9f", all, "x?y?z?"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", all, "a?b?c"},
      {"direction controls",
       "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
       "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9|",
       all, "????????????|"},
      {"neighbours of the direction controls stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", all,
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"invalid UTF-8 byte by byte", "a\xff" "b\xc0\xaf" "c\xed\xa0\x80" "d\xf4\x90\x80\x80" "e\xe2\x82", all,
       "a?b??c???d????e??"},
      {"cut at the limit, never inside a character", "ab\xc3\xa9" "cd", 3, "ab?..."},
      {"exactly the limit is not cut", "abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(korvane::printable_peer_text(c.text, c.limit), c.expected);
  }
}
