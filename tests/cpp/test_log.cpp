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

TEST(WriteLog, CallbackExceptionReachesCaller) {
  LogCallback cb = [](int, std::string_view) { throw std::runtime_error("boom"); };
  EXPECT_THROW(write_log(1, 0, cb, "x"), std::runtime_error);
}
