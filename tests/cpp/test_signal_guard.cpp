// Signal handling and waiter pipes of the blocking waits. Signal actions are
// process-wide, so every case runs in a child process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "engine/merged_feed.hpp"
#include "pybridge/shutdown_wait.hpp"
#include "pybridge/signal_guard.hpp"
#include "pybridge/waiter.hpp"

using namespace korvane::pybridge;
using namespace std::chrono_literals;

namespace {

// In a child: report the failed condition and end the case with its line.
#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

struct Case {
  const char* name;
  std::function<int()> body;  // 0 on success, in the child
};

// So that test listings show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs `body` in a forked child with a time limit; returns its wait status.
int run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);  // a hang ends the child with SIGALRM
    const int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::atomic<int> plain_calls{0};
std::atomic<int> siginfo_calls{0};
std::atomic<int> siginfo_signo{0};
std::atomic<bool> siginfo_had_info{false};

void plain_handler(int) { plain_calls.fetch_add(1); }
void siginfo_handler(int signo, siginfo_t* info, void*) {
  siginfo_calls.fetch_add(1);
  siginfo_signo.store(signo);
  siginfo_had_info.store(info != nullptr && info->si_signo == signo);
}

void set_plain(int signo, void (*handler)(int), int flags = 0) {
  struct sigaction a {};
  a.sa_handler = handler;
  a.sa_flags = flags;
  sigemptyset(&a.sa_mask);
  ::sigaction(signo, &a, nullptr);
}

void set_siginfo(int signo) {
  struct sigaction a {};
  a.sa_sigaction = siginfo_handler;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  ::sigaction(signo, &a, nullptr);
}

struct sigaction current_action(int signo) {
  struct sigaction a {};
  ::sigaction(signo, nullptr, &a);
  return a;
}

// The flags a handler was installed with (the C library adds its own).
int installed_flags(int signo) {
  return current_action(signo).sa_flags & (SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK);
}

bool is_trampoline(int signo) {
  const auto a = current_action(signo);
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == signal_trampoline;
}

// Bytes waiting in the signal pipe, emptied.
int signal_pipe_bytes() {
  const SignalPipe* pipe = signal_pipe();
  if (!pipe) return -1;
  int n = 0;
  char c;
  while (::read(pipe->read_fd, &c, 1) == 1) ++n;
  return n;
}

// From now on no new descriptor can be opened.
void limit_descriptors_to_those_open() {
  const int lowest_free = ::fcntl(2, F_DUPFD, 0);
  ::close(lowest_free);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

const Case kGuardCases[] = {
    {"RecordReplacesDefaultAndRecordsTheSignal",
     [] {
       set_plain(SIGTERM, SIG_DFL);
       SignalGuard guard;
       guard.install(SignalMode::record);
       CHILD_CHECK(guard.active && guard.installed[0] && guard.installed[1]);
       CHILD_CHECK(is_trampoline(SIGTERM));
       CHILD_CHECK((current_action(SIGTERM).sa_flags & SA_RESTART) != 0);
       ::raise(SIGTERM);  // would end the process under the default action
       CHILD_CHECK(recorded_signal.load() == SIGTERM);
       CHILD_CHECK(signal_pipe_bytes() == 1);
       guard.restore();
       CHILD_CHECK(current_action(SIGTERM).sa_handler == SIG_DFL);
       CHILD_CHECK(signals_owned.load() == 0);
       return 0;
     }},
    {"RecordKeepsTheFirstSignal",
     [] {
       SignalGuard guard;
       guard.install(SignalMode::record);
       ::raise(SIGINT);
       ::raise(SIGTERM);
       CHILD_CHECK(recorded_signal.load() == SIGINT);
       CHILD_CHECK(signal_pipe_bytes() == 2);  // both woke the wait
       guard.restore();
       guard.install(SignalMode::record);  // a new record-mode wait starts afresh
       CHILD_CHECK(recorded_signal.load() == 0);
       return 0;
     }},
    {"IgnoredSignalIsLeftAloneInBothModes",
     [] {
       set_plain(SIGINT, SIG_IGN);
       for (SignalMode mode : {SignalMode::record, SignalMode::chain}) {
         SignalGuard guard;
         guard.install(mode);
         CHILD_CHECK(guard.active && !guard.installed[0]);
         CHILD_CHECK(current_action(SIGINT).sa_handler == SIG_IGN);
         ::raise(SIGINT);
         CHILD_CHECK(recorded_signal.load() == 0);
         CHILD_CHECK(signal_pipe_bytes() == 0);
       }
       return 0;
     }},
    {"ChainLeavesDefaultActionAlone",
     [] {
       set_plain(SIGTERM, SIG_DFL);
       set_plain(SIGINT, plain_handler);
       SignalGuard guard;
       guard.install(SignalMode::chain);
       CHILD_CHECK(guard.installed[0] && !guard.installed[1]);
       CHILD_CHECK(current_action(SIGTERM).sa_handler == SIG_DFL);
       CHILD_CHECK(previous_handlers[1].load() == 0);
       // SIGTERM still ends the process as it did before.
       const int status = run_in_child([] {
         ::raise(SIGTERM);
         return 0;
       });
       CHILD_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
       return 0;
     }},
    {"ChainCallsPlainHandlerThenWakes",
     [] {
       set_plain(SIGINT, plain_handler, SA_RESTART | SA_NODEFER);
       SignalGuard guard;
       guard.install(SignalMode::chain);
       CHILD_CHECK(guard.installed[0] && is_trampoline(SIGINT));
       // Only SA_RESTART of the previous flags is kept.
       CHILD_CHECK(installed_flags(SIGINT) == (SA_SIGINFO | SA_RESTART));
       ::raise(SIGINT);
       CHILD_CHECK(plain_calls.load() == 1);
       CHILD_CHECK(recorded_signal.load() == 0);
       CHILD_CHECK(signal_pipe_bytes() == 1);
       guard.restore();
       CHILD_CHECK(current_action(SIGINT).sa_handler == plain_handler);
       CHILD_CHECK(previous_handlers[0].load() == 0);
       CHILD_CHECK(signals_owned.load() == 0);
       return 0;
     }},
    {"ChainDropsRestartWhenThePreviousHadNone",
     [] {
       set_plain(SIGTERM, plain_handler, 0);
       SignalGuard guard;
       guard.install(SignalMode::chain);
       CHILD_CHECK(installed_flags(SIGTERM) == SA_SIGINFO);
       return 0;
     }},
    {"ChainCallsSiginfoHandlerWithItsInformation",
     [] {
       set_siginfo(SIGTERM);
       SignalGuard guard;
       guard.install(SignalMode::chain);
       CHILD_CHECK(guard.installed[1] && previous_takes_siginfo[1].load());
       ::raise(SIGTERM);
       CHILD_CHECK(siginfo_calls.load() == 1 && siginfo_signo.load() == SIGTERM);
       CHILD_CHECK(siginfo_had_info.load());
       CHILD_CHECK(signal_pipe_bytes() == 1);
       guard.restore();
       const auto a = current_action(SIGTERM);
       CHILD_CHECK((a.sa_flags & SA_SIGINFO) && a.sa_sigaction == siginfo_handler);
       return 0;
     }},
    {"SecondInstallFindsTheHandlersTakenAndChangesNothing",
     [] {
       set_plain(SIGINT, plain_handler);
       SignalGuard first;
       first.install(SignalMode::record);
       SignalGuard second;
       second.install(SignalMode::chain);
       CHILD_CHECK(!second.active && !second.installed[0] && !second.installed[1]);
       second.restore();  // gives back nothing it does not hold
       CHILD_CHECK(signals_owned.load() == 1 && is_trampoline(SIGINT));
       first.restore();
       first.restore();
       CHILD_CHECK(signals_owned.load() == 0);
       CHILD_CHECK(current_action(SIGINT).sa_handler == plain_handler);
       return 0;
     }},
    {"SignalWithoutAnOwnerReachesThePreviousHandlerOnly",
     [] {
       set_plain(SIGINT, plain_handler);
       {
         SignalGuard guard;
         guard.install(SignalMode::record);
       }  // the destructor restores
       CHILD_CHECK(signal_pipe() != nullptr);
       ::raise(SIGINT);
       CHILD_CHECK(plain_calls.load() == 1);
       CHILD_CHECK(signal_pipe_bytes() == 0);
       return 0;
     }},
    {"ForkedChildPutsBackWhatTheWaitReplacedAndGetsAPipeOfItsOwn",
     [] {
       set_plain(SIGINT, plain_handler);
       set_plain(SIGTERM, SIG_DFL);
       for (SignalMode mode : {SignalMode::record, SignalMode::chain}) {
         SignalGuard guard;
         guard.install(mode);
         CHILD_CHECK(guard.active && is_trampoline(SIGINT));
         const int status = run_in_child([] {
           // What the module's fork handler does first in a child.
           forget_parent_signal_handling();
           CHILD_CHECK(current_action(SIGINT).sa_handler == plain_handler);
           CHILD_CHECK(current_action(SIGTERM).sa_handler == SIG_DFL);
           CHILD_CHECK(signals_owned.load() == 0 && recorded_signal.load() == 0);
           CHILD_CHECK(previous_handlers[0].load() == 0 && previous_handlers[1].load() == 0);
           SignalGuard own;
           own.install(SignalMode::record);
           CHILD_CHECK(own.active);
           ::raise(SIGINT);
           CHILD_CHECK(recorded_signal.load() == SIGINT && signal_pipe_bytes() == 1);
           return 0;
         });
         CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         // The child's signal went to its own pipe; this wait still holds the handlers.
         CHILD_CHECK(signal_pipe_bytes() == 0);
         CHILD_CHECK(signals_owned.load() == 1 && is_trampoline(SIGINT));
       }
       return 0;
     }},
    {"MissingSignalPipeMeansNoSignalHandling",
     [] {
       // No descriptor is left for the pipe at its first use: it is never made.
       struct rlimit limit {};
       ::getrlimit(RLIMIT_NOFILE, &limit);
       limit_descriptors_to_those_open();
       SignalGuard guard;
       guard.install(SignalMode::record);
       CHILD_CHECK(!guard.active && signals_owned.load() == 0);
       ::setrlimit(RLIMIT_NOFILE, &limit);
       guard.install(SignalMode::chain);  // not tried again
       CHILD_CHECK(!guard.active && signal_pipe() == nullptr && signal_write_fd.load() == -1);
       CHILD_CHECK(!is_trampoline(SIGINT) && !is_trampoline(SIGTERM));
       return 0;
     }},
};

class SignalGuardCase : public ::testing::TestWithParam<Case> {};

TEST_P(SignalGuardCase, InItsOwnProcess) {
  const int status = run_in_child(GetParam().body);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(SignalGuard, SignalGuardCase, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The waiter list as a bridge keeps it.
struct Owner {
  std::mutex waiter_mutex;
  WaiterList waiters;
  void add_waiter(WaiterPipe& fds) { register_waiter(waiter_mutex, waiters, fds); }
  void remove_waiter(WaiterPipe& fds) { unregister_waiter(waiter_mutex, waiters, fds); }
  void wake() { wake_waiter_list(waiter_mutex, waiters); }
};

TEST(Waiter, PipeIsNonBlockingCloseOnExecAndRemovedOnDestruction) {
  Owner owner;
  int read_fd = -1, write_fd = -1;
  {
    BasicWaiter<Owner> waiter(owner);
    read_fd = waiter.read_fd;
    write_fd = waiter.write_fd;
    ASSERT_EQ(owner.waiters.size(), 1u);
    for (int fd : {read_fd, write_fd}) {
      EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    owner.wake();
    EXPECT_TRUE(readable(read_fd, 0));
    // A full pipe drops the byte instead of blocking the broker thread.
    errno = 0;
    for (int i = 0; i < 100000; ++i) owner.wake();
    EXPECT_EQ(errno, 0);
  }
  EXPECT_TRUE(owner.waiters.empty());
  EXPECT_EQ(::fcntl(read_fd, F_GETFD), -1);
  EXPECT_EQ(::fcntl(write_fd, F_GETFD), -1);
  owner.wake();  // with no waiter: nothing to write
}

TEST(Waiter, PollWakesOnAByteAndEmptiesThePipe) {
  // In a child: the first watch of the signal pipe creates it for the process.
  const int status = run_in_child([] {
    Owner owner;
    BasicWaiter<Owner> waiter(owner);
    poll_waiter(waiter, 0, false);  // nothing pending: returns after the timeout
    owner.wake();
    owner.wake();
    poll_waiter(waiter, -1, false);  // returns at once
    CHILD_CHECK(!readable(waiter.read_fd, 0));
    std::thread late([&] {
      std::this_thread::sleep_for(50ms);
      owner.wake();
    });
    poll_waiter(waiter, -1, true);  // woken by the other thread
    late.join();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Waiter, PipeFailureIsASystemErrorAndRegistersNothing) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // UBSan's type check on the error category needs a pipe of its own, which
  // this case has just made impossible; the release build covers it.
  GTEST_SKIP() << "no descriptors left for the sanitizer runtime";
#endif
#endif
  const int status = run_in_child([] {
    limit_descriptors_to_those_open();
    Owner owner;
    try {
      BasicWaiter<Owner> waiter(owner);
    } catch (const std::system_error& e) {
      CHILD_CHECK(std::strncmp(e.what(), "korvane: pipe: ", 15) == 0);
      CHILD_CHECK(e.code().value() == EMFILE);
      CHILD_CHECK(owner.waiters.empty());
      return 0;
    }
    return 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalPipe, BytesLeftByAnEarlierSignalMakeTheNextPollReturnAtOnce) {
  const int status = run_in_child([] {
    Owner owner;
    BasicWaiter<Owner> waiter(owner);
    SignalGuard guard;
    guard.install(SignalMode::record);
    ::raise(SIGINT);
    guard.restore();
    poll_waiter(waiter, -1, true);  // a hang here ends the child by alarm
    CHILD_CHECK(signal_pipe_bytes() == 0);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An engine whose one broker never connects (nothing listens on port 1),
// wired to an owner the way the Python bridge wires it.
struct FeedOwner : Owner {
  std::shared_ptr<korvane::merge::MergedFeed> feed;
  std::atomic<bool> shut_down{false};
  std::function<void()> before_shutdown;  // on the last broker's thread
  std::function<void()> on_shutdown_extra;

  FeedOwner() {
    korvane::merge::BrokerSpec spec;
    spec.name = "a";
    spec.credentials.ws_endpoint = "wss://127.0.0.1:1/";
    spec.credentials.user_id = "U1";
    spec.credentials.token = "tok";
    spec.options.backoff = {0.05, 0.2, 2.0, 0.0};
    spec.options.min_log_level = 3;
    feed = korvane::merge::MergedFeed::create({spec});
    feed->on_state_change = [this] { wake(); };
    feed->on_shutdown = [this] {
      if (before_shutdown) before_shutdown();
      shut_down.store(true);
      wake();
      if (on_shutdown_extra) on_shutdown_extra();
    };
  }
  ~FeedOwner() {
    feed->stop();
    feed->join_with_grace(5000);
    feed->destroy_candles_and_sink();
    feed->clear_callbacks();
  }
  // As MergedFeed.run() waits: with signal handling, the record-mode
  // handlers are in place before the wait begins.
  int wait(bool handle_signals, int grace_ms, const std::function<bool()>& interrupted = {}) {
    BasicWaiter<Owner> waiter(*this);
    SignalGuard guard;
    if (handle_signals) {
      guard.install(SignalMode::record);
      if (!guard.active) return kSignalsTaken;
    }
    return wait_for_feed_shutdown(*feed, shut_down, waiter, handle_signals, interrupted, grace_ms);
  }
};

const Case kShutdownCases[] = {
    {"StopEndsAWaitWithoutSignals",
     [] {
       FeedOwner owner;
       owner.feed->start();
       std::thread stopper([&] {
         std::this_thread::sleep_for(100ms);
         owner.feed->stop();
       });
       const int result = owner.wait(false, 2000);
       stopper.join();
       CHILD_CHECK(result == 0 && owner.shut_down.load());
       CHILD_CHECK(owner.feed->join_with_grace(0));
       return 0;
     }},
    {"SignalStopsTheFeedAndIsReturned",
     [] {
       set_plain(SIGTERM, SIG_DFL);
       FeedOwner owner;
       owner.before_shutdown = [] { std::this_thread::sleep_for(300ms); };  // a slow shutdown
       owner.feed->start();
       std::thread sender([] {
         std::this_thread::sleep_for(100ms);
         ::kill(::getpid(), SIGTERM);
         // During the grace: changes nothing. (Sent together, the lower
         // number would be delivered first.)
         std::this_thread::sleep_for(50ms);
         ::kill(::getpid(), SIGINT);
       });
       const int result = owner.wait(true, 2000);
       sender.join();
       CHILD_CHECK(result == SIGTERM);
       CHILD_CHECK(owner.shut_down.load() && owner.feed->join_with_grace(0));
       CHILD_CHECK(current_action(SIGTERM).sa_handler == SIG_DFL);
       CHILD_CHECK(signals_owned.load() == 0);
       return 0;
     }},
    {"ZeroGraceStopsTwiceAndJoins",
     [] {
       FeedOwner owner;
       owner.before_shutdown = [] { std::this_thread::sleep_for(200ms); };  // the join waits for it
       owner.feed->start();
       std::thread sender([] {
         std::this_thread::sleep_for(100ms);
         ::kill(::getpid(), SIGINT);
       });
       const int result = owner.wait(true, 0);
       sender.join();
       CHILD_CHECK(result == SIGINT);
       CHILD_CHECK(owner.feed->join_with_grace(0));
       return 0;
     }},
    {"SignalDuringTheFinalJoinIsRecorded",
     [] {
       FeedOwner owner;
       owner.on_shutdown_extra = [] {
         std::this_thread::sleep_for(200ms);  // the waiter is joining this thread by now
         ::kill(::getpid(), SIGINT);
       };
       owner.feed->start();
       std::thread stopper([&] {
         std::this_thread::sleep_for(100ms);
         owner.feed->stop();
       });
       const int result = owner.wait(true, 2000);
       stopper.join();
       CHILD_CHECK(result == SIGINT);
       return 0;
     }},
    {"InterruptionBeforeTheFirstSleepStopsTheFeedAndJoins",
     [] {
       // A signal the interpreter took before the wait began.
       FeedOwner owner;
       owner.before_shutdown = [] { std::this_thread::sleep_for(200ms); };  // within the grace
       owner.feed->start();
       int calls = 0;
       const int result = owner.wait(true, 2000, [&calls] { return ++calls > 0; });
       CHILD_CHECK(result == 0 && calls == 1);
       CHILD_CHECK(owner.shut_down.load() && owner.feed->join_with_grace(0));
       CHILD_CHECK(signals_owned.load() == 0);
       return 0;
     }},
    {"InterruptionThatWakesNothingIsSeenByTheRecheck",
     [] {
       // As when another thread was still in the interpreter's handler as
       // the wait's own went in place: nothing writes to a pipe.
       FeedOwner owner;
       owner.feed->start();
       const auto began = std::chrono::steady_clock::now();
       const auto interrupted = [began] { return std::chrono::steady_clock::now() - began > 300ms; };
       const int result = owner.wait(true, 2000, interrupted);
       CHILD_CHECK(result == 0);
       CHILD_CHECK(owner.shut_down.load() && owner.feed->join_with_grace(0));
       // Stopped soon after, not by anything else: a refusing broker runs until stopped.
       CHILD_CHECK(std::chrono::steady_clock::now() - began < 3s);
       return 0;
     }},
};

class ShutdownWaitCase : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownWaitCase, InItsOwnProcess) {
  const int status = run_in_child(GetParam().body);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(ShutdownWait, ShutdownWaitCase, ::testing::ValuesIn(kShutdownCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
