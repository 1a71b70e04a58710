/*
 * Sends file descriptor 2 into an unlinked temporary file from construction until finish. finish
 * puts the saved descriptor back and reads the captured text. The destructor calls finish, so the
 * real stderr comes back even when a test never asks for the text.
 */
#include "support/capture_stderr.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace korvane::test {

CaptureStderr::CaptureStderr() {
  // Flushed first so that text buffered earlier reaches the real stderr, not the capture.
  std::fflush(stderr);
  // Unlinked at once: the open descriptor is all that is needed.
  std::string path = (std::filesystem::temp_directory_path() / "korvane-stderr-XXXXXX").string();
  file_fd_ = mkstemp(path.data());
  if (file_fd_ < 0) throw std::runtime_error("mkstemp");
  unlink(path.c_str());
  saved_fd_ = dup(2);
  dup2(file_fd_, 2);
}

std::string CaptureStderr::finish() {
  if (saved_fd_ >= 0) {
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    saved_fd_ = -1;
    // The writes left the shared file offset at the end, so it is rewound before reading.
    lseek(file_fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    close(file_fd_);
    file_fd_ = -1;
  }
  return text_;
}

CaptureStderr::~CaptureStderr() { finish(); }

}  // namespace korvane::test
