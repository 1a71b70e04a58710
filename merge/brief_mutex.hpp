// A mutex for short critical sections that several threads hit at a high rate.

#pragma once

#include <mutex>

namespace korvane::merge {

// Retries for a moment before it lets the thread sleep, because a sleep and
// wake-up costs far more than the few instructions the holder needs.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < 200; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace korvane::merge
