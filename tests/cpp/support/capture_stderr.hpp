// Captures what a block of code writes to file descriptor 2.
#pragma once

#include <string>

namespace korvane::test {

class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Stops capturing (idempotent) and returns everything written so far.
  std::string finish();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  std::string text_;
};

}  // namespace korvane::test
